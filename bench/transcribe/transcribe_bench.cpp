// Transcription benchmark: the real-time factor of one 30-second recording
// through the application's own path (voice::load_model and
// voice::transcribe, as voice_stop runs them) against whisper.cpp's own
// command-line example, built from the same tree by
// engine/build-whisper --cli, on the same model file and the same samples,
// with the same decoding settings and thread count. One run each; the
// ratio ours / theirs is printed (1.0: the integration costs nothing).
//
// Usage: kelo_transcribe_bench [--threads N] [model.bin] [recording.wav]
//   Without a model, a model in the library's format of a real "tiny"
//   model's width is written (no real weights can be fetched here); without
//   a recording, 30 s of a voiced tone with noise. A recording must be
//   16 kHz mono 16-bit PCM. --threads replaces the application's thread
//   rule, for both sides.
#include "voice.h"

#include "tiny_model.h"

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<int16_t> synth(size_t count)
{
    std::vector<int16_t> out(count);
    uint32_t seed = 7;
    for (size_t i = 0; i < count; ++i) {
        seed = seed * 1664525u + 1013904223u;
        double t = double(i) / 16000;
        double v = 0.3 * std::sin(2 * M_PI * 180 * t) * (0.6 + 0.4 * std::sin(2 * M_PI * 3 * t))
                   + 0.02 * (double(seed >> 8) / double(1u << 24) - 0.5);
        out[i] = int16_t(std::lround(v * 32767));
    }
    return out;
}

bool write_wav(fs::path const& path, std::vector<int16_t> const& pcm)
{
    std::ofstream f(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { f.write(reinterpret_cast<char const*>(&v), 4); };
    auto u16 = [&](uint16_t v) { f.write(reinterpret_cast<char const*>(&v), 2); };
    uint32_t bytes = uint32_t(pcm.size() * 2);
    f.write("RIFF", 4);
    u32(36 + bytes);
    f.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    f.write("data", 4);
    u32(bytes);
    f.write(reinterpret_cast<char const*>(pcm.data()), bytes);
    return bool(f);
}

std::vector<int16_t> read_wav(fs::path const& path)
{
    std::ifstream f(path, std::ios::binary);
    std::vector<char> all((std::istreambuf_iterator<char>(f)), {});
    for (size_t i = 12; i + 8 <= all.size();) {
        uint32_t size;
        std::memcpy(&size, &all[i + 4], 4);
        if (std::memcmp(&all[i], "data", 4) == 0) {
            std::vector<int16_t> pcm(std::min<size_t>(size, all.size() - i - 8) / 2);
            std::memcpy(pcm.data(), &all[i + 8], pcm.size() * 2);
            return pcm;
        }
        i += 8 + size;
    }
    return {};
}

std::string run(std::string const& command)
{
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            out.append(buf, n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    int threads = voice::transcription_threads();
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc)
            threads = std::max(1, std::atoi(argv[++i]));
        else
            files.emplace_back(argv[i]);
    }
    fs::path work = fs::temp_directory_path() / ("kelo-transcribe-bench-" + std::to_string(::getpid()));
    fs::create_directories(work / "voice");
    fs::path model = work / "voice" / "ggml-base.en.bin";
    if (!files.empty())
        fs::copy_file(files[0], model);
    else if (!voice_test::write_tiny_model(model, 0, 384)) {
        std::fprintf(stderr, "could not write the model\n");
        return 1;
    }
    fs::path wav = work / "recording.wav";
    std::vector<int16_t> pcm;
    if (files.size() > 1) {
        pcm = read_wav(files[1]);
        fs::copy_file(files[1], wav);
    } else {
        pcm = synth(30 * 16000);
        write_wav(wav, pcm);
    }
    double seconds = double(pcm.size()) / 16000;
    std::printf("recording: %.1f s; model: %s (%ju bytes)\n", seconds, !files.empty() ? files[0].c_str() : "generated, tiny width",
                uintmax_t(fs::file_size(model)));

    std::string cli = run(std::string(KELO_WHISPER_BUILD) + " --cli 2>/dev/null");
    if (cli.empty() || !fs::exists(cli)) {
        std::fprintf(stderr, "engine/build-whisper --cli did not give the example\n");
        return 1;
    }
    // Ours: the model load and the transcription, as voice_stop runs them.
    std::vector<float> samples(pcm.size());
    for (size_t i = 0; i < pcm.size(); ++i)
        samples[i] = float(pcm[i]) / 32768.0f;
    voice::VoiceState state;
    auto t0 = Clock::now();
    auto context = voice::load_model(state, work, "ggml-base.en.bin");
    if (!context) {
        std::fprintf(stderr, "%s\n", context.error().text().c_str());
        return 1;
    }
    auto text = voice::transcribe(context.value(), samples, threads);
    double ours = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!text) {
        std::fprintf(stderr, "%s\n", text.error().text().c_str());
        return 1;
    }

    // Theirs: the example on the same file and samples with the same
    // decoding (greedy, best of 1, English, timestamps on, non-speech
    // suppressed, no flash attention) and the same threads; -np only keeps
    // it from printing its progress.
    std::string command = "'" + cli + "' -m '" + model.string() + "' -f '" + wav.string() + "' -t "
                          + std::to_string(threads) + " -bo 1 -bs 1 -l en -sns -nfa -np > /dev/null 2>&1";
    auto t1 = Clock::now();
    int status = std::system(command.c_str());
    double theirs = std::chrono::duration<double>(Clock::now() - t1).count();
    if (status != 0) {
        std::fprintf(stderr, "whisper-cli failed (%d)\n", status);
        return 1;
    }

    std::printf("threads: %d\n", threads);
    std::printf("ours:   %.2f s  real-time factor %.3f\n", ours, ours / seconds);
    std::printf("whisper-cli: %.2f s  real-time factor %.3f\n", theirs, theirs / seconds);
    std::printf("ratio ours / whisper-cli: %.2f\n", ours / theirs);
    fs::remove_all(work);
    return 0;
}
