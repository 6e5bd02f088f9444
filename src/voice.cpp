/*
 * Records audio on a thread of its own and turns the samples into text with whisper. Starting a
 * recording launches that thread and waits for its report; the stream's callback then fills a
 * shared buffer, and stopping takes the buffer, loads the model if needed and transcribes. A
 * running flag, one per recording, is the stop signal between callers, thread and callback. The
 * session and the loaded model have separate locks, so loading a model does not hold up a
 * recording; data marked poisoned is refused from then on.
 */
#include "voice.h"

#include "base/text.h"
#include "engine_threads.h"

#include <ggml-backend.h>
#include <whisper.h>

#include <dlfcn.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <thread>

namespace voice {

using base::Error;
using base::Result;

// The whole recording's memory is reserved at once, so the callback can append without
// reallocating. A failed reserve throws, and voice_start turns it into an error.
std::shared_ptr<Samples> make_samples()
{
    auto samples = std::make_shared<Samples>();
    samples->data.reserve(MAX_RECORDING_SAMPLES + buffer_slack);
    return samples;
}

// `n` counts interleaved values, not frames: 960 values on two channels are 480 frames. Events are
// emitted while the samples' lock is held, so a sink must not take that lock.
void capture_callback(CaptureState& st, float const* data, size_t n)
{
    if (!st.running->load(std::memory_order_acquire))
        return;
    std::lock_guard lock(st.samples->lock);
    if (st.samples->poisoned)
        return;
    auto& out = st.samples->data;
    // Clearing the flag makes the capture thread close the stream and later callbacks return
    // early, so the event is sent once. The session stays in place, and stopping still returns
    // what was recorded. The check runs per buffer, so the last one may pass the cap by up to the
    // slack.
    if (out.size() >= MAX_RECORDING_SAMPLES) {
        st.running->store(false, std::memory_order_release);
        if (st.emit)
            st.emit(full_event, nullptr);
        return;
    }
    size_t channels = std::max<size_t>(st.channels, 1);
    size_t frames = n / channels;
    if (frames > 0) {
        // Keeps every step-th frame. With a target of 16000, a 48000 Hz device gives step 3, and
        // 44100 Hz gives 2.75625, which picks frames 0, 2, 5, 8. The floor of 1 keeps a slower
        // device's frames from being taken twice.
        float step = std::max(float(st.sample_rate) / float(target_rate), 1.0f);
        float pos = 0;
        // The reserve holds the cap plus a slack; a buffer larger than the
        // slack loses its tail rather than making the audio thread allocate.
        for (size_t f = 0; f < frames && out.size() < out.capacity(); f = size_t(pos)) {
            float const* frame = data + f * channels;
            float sum = 0;
            for (size_t c = 0; c < channels; ++c)
                sum += frame[c];
            float value = sum / float(channels);
            out.push_back(value);
            st.peak = std::max(st.peak, std::fabs(value));
            pos += step;
        }
    }
    // Counts the device's frames, not the kept samples, while the seconds below come from the kept
    // ones. The peak covers the time since the last level event.
    st.frames_since_level += frames;
    if (st.frames_since_level > LEVEL_INTERVAL_FRAMES) {
        st.frames_since_level = 0;
        float level = std::min(st.peak * level_gain, 1.0f);
        float seconds = float(out.size()) / float(target_rate);
        if (st.emit)
            st.emit(level_event, OrderedJson { { "level", level }, { "seconds", seconds } });
        st.peak = 0;
    }
}

namespace {

// The capture thread's one report to `voice_start`: success or an error
// text, or nothing when the thread ended without one.
struct StartReport {
    std::mutex lock;
    std::condition_variable changed;
    std::optional<Result<void>> report; // guarded by `lock`
    bool ended = false;                 // guarded by `lock`
};

// Takes everything by value because the thread is detached and outlives voice_start; the shared
// pointers keep buffer, flag and report alive. The stream is built, played and destroyed on this
// one thread.
void capture_thread(EventSink emit, StreamBuilder build, std::shared_ptr<StartReport> reply,
    std::shared_ptr<Samples> samples, std::shared_ptr<std::atomic<bool>> running)
{
    // With no report given, an earlier one stays as it is, so ending the thread does not wipe out
    // a success already stored.
    auto finish = [&](std::optional<Result<void>> report) {
        std::lock_guard lock(reply->lock);
        if (report)
            reply->report = std::move(*report);
        reply->ended = true;
        reply->changed.notify_all();
    };
    auto stream = build(emit, samples, running);
    if (!stream) {
        finish(Result<void>(stream.error()));
        return;
    }
    {
        std::lock_guard lock(reply->lock);
        // Success is reported once the stream is built, before it plays. A failure to play
        // therefore reaches the page only as an event, and the session lasts until it is stopped
        // or cancelled.
        reply->report = base::ok();
        reply->changed.notify_all();
    }
    // `voice_start` gave up waiting and cleared the flag: this capture
    // belongs to no recording, so it must not open the microphone.
    if (!running->load(std::memory_order_acquire)) {
        finish(std::nullopt);
        return;
    }
    if (auto r = stream.value()->play(); !r) {
        if (emit)
            emit(error_event, r.error().text());
        finish(std::nullopt);
        return;
    }
    // The flag is polled, so the stream closes up to about one capture_poll after a stop.
    while (running->load(std::memory_order_acquire))
        std::this_thread::sleep_for(capture_poll);
    stream.value().reset();
    finish(std::nullopt);
}

} // namespace

// Holds the session lock during the whole wait, so another start, a stop or a cancel blocks until
// the capture has reported or the wait has run out.
Result<void> voice_start(VoiceState& state, EventSink emit, StartOptions const& options)
{
    std::lock_guard session_lock(state.session_lock);
    if (state.session_poisoned)
        return Error(poisoned_lock_text);
    if (state.session)
        return Error(already_recording_text);
    std::shared_ptr<Samples> samples;
    try {
        samples = make_samples();
    } catch (std::bad_alloc const&) {
        return Error("Could not reserve memory for the recording");
    }
    // A new flag for each recording, so a thread still winding down from the last one cannot be
    // revived. It starts true because thread and callback both quit on false.
    auto running = std::make_shared<std::atomic<bool>>(true);
    auto reply = std::make_shared<StartReport>();
    try {
        std::thread(capture_thread, std::move(emit), options.build, reply, samples, running).detach();
    } catch (std::system_error const& e) {
        return Error(std::string("Could not start the capture thread: ") + e.what());
    }
    std::unique_lock lock(reply->lock);
    // The condition is tested under the lock before waiting, so a report made earlier is not
    // missed.
    reply->changed.wait_for(lock, options.wait, [&] { return reply->report.has_value() || reply->ended; });
    if (!reply->report) {
        // A capture that opens after this gives up would record for nobody
        // and its cap would stop a later recording: tell it to stop.
        running->store(false, std::memory_order_release);
        return Error(no_response_text);
    }
    // The optional says whether a report came, the result inside it whether the stream was built.
    // The session is stored only after both hold, so a failed start leaves the way free for
    // another.
    if (!reply->report->has_value())
        return reply->report->error();
    state.session = Session { samples, running };
    return base::ok();
}

// Cancelling without a recording succeeds. The samples are freed when the capture thread drops the
// last reference to them.
Result<void> voice_cancel(VoiceState& state)
{
    std::lock_guard lock(state.session_lock);
    if (state.session_poisoned)
        return Error(poisoned_lock_text);
    if (state.session) {
        state.session->running->store(false, std::memory_order_release);
        state.session.reset();
    }
    return base::ok();
}

Result<std::vector<float>> take_recording(VoiceState& state)
{
    std::lock_guard lock(state.session_lock);
    if (state.session_poisoned)
        return Error(poisoned_lock_text);
    if (!state.session)
        return Error(not_recording_text);
    // The session is removed before anything below can fail, so a new recording can start even if
    // this one cannot be handed over.
    Session session = std::move(*state.session);
    state.session.reset();
    session.running->store(false, std::memory_order_release);
    // Waits for a callback that is busy appending. One that passed the flag check but gets the
    // lock later adds samples that are not in the returned copy.
    std::lock_guard samples_lock(session.samples->lock);
    if (session.samples->poisoned)
        return Error(poisoned_lock_text);
    try {
        // The copy is only as large as the recording, while the buffer holds the full reserve.
        return std::vector<float>(session.samples->data.begin(), session.samples->data.end());
    } catch (std::bad_alloc const&) {
        session.samples->poisoned = true;
        return Error(poisoned_lock_text);
    }
}

// The recording is taken first, so the capture stops even when the model cannot be loaded; the
// samples are dropped in that case. One that is too short gives an empty text without loading a
// model.
Result<std::string> voice_stop(VoiceState& state, std::filesystem::path const& app_data, std::string const& file)
{
    auto samples = take_recording(state);
    if (!samples)
        return samples.error();
    if (samples.value().size() < MIN_TRANSCRIBE_SAMPLES)
        return std::string();
    auto context = load_model(state, app_data, file);
    if (!context)
        return context.error();
    return transcribe(std::move(context.value()), std::move(samples.value()));
}

namespace {

// The model files the page offers; nothing else is looked up in the
// voice folder.
constexpr std::array<std::string_view, 3> builtin_models {
    "ggml-tiny.en.bin", "ggml-base.en.bin", "ggml-small.en.bin"
};

// Follows symbolic links, and counts any failure of stat as no file.
bool regular_file_at(std::filesystem::path const& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// whisper.cpp writes a page of information for every load and run; keep
// its warnings and errors only.
void quiet_log(ggml_log_level level, char const* text, void*)
{
    if (level == GGML_LOG_LEVEL_WARN || level == GGML_LOG_LEVEL_ERROR)
        std::fputs(text, stderr);
}

std::once_flag init_once;

// The CPU backend is a set of modules beside libwhisper.so, one per x86_64
// feature level; ggml registers the best one this machine runs.
void load_backends()
{
    // The log functions are set first, so the loading of the modules is filtered too.
    whisper_log_set(quiet_log, nullptr);
    ggml_log_set(quiet_log, nullptr);
    Dl_info info {};
    // Asks the dynamic linker which file holds a whisper function; the modules are looked for in
    // that file's folder. If it cannot tell, none are loaded from there, and the once flag means
    // no second try.
    if (::dladdr(reinterpret_cast<void*>(&whisper_init_state), &info) == 0 || !info.dli_fname)
        return;
    auto dir = std::filesystem::path(info.dli_fname).parent_path();
    ggml_backend_load_all_from_path(dir.c_str());
}

} // namespace

Result<std::filesystem::path> model_path(std::filesystem::path const& app_data, std::string const& file)
{
    // Only exact names from the list pass, so a name with a path in it, such as "../x", is refused
    // before it is joined to the folder.
    if (std::find(builtin_models.begin(), builtin_models.end(), file) == builtin_models.end())
        return Error("Unknown voice model: " + base::to_valid_utf8(file));
    if (app_data.empty())
        return Error("The application's data folder is unknown");
    return app_data / "voice" / file;
}

// Keeps the lock during the load, so two callers cannot load the same model twice. The returned
// pointer keeps the model alive even if it is unloaded or replaced meanwhile.
Result<std::shared_ptr<whisper_context>> load_model(
    VoiceState& state, std::filesystem::path const& app_data, std::string const& file)
{
    std::lock_guard lock(state.loaded_lock);
    if (state.loaded_poisoned)
        return Error(poisoned_lock_text);
    // A model already in memory is returned without looking at the disk.
    if (state.loaded && state.loaded->file == file)
        return state.loaded->context;
    auto path = model_path(app_data, file);
    if (!path)
        return path.error();
    if (!regular_file_at(path.value()))
        return Error(not_downloaded_text);
    std::error_code ec;
    auto size = std::filesystem::file_size(path.value(), ec);
    // The size is only shown by voice_loaded, so failing to read it gives 0 and does not stop the
    // load.
    uint64_t bytes = ec ? 0 : uint64_t(size);
    std::string const& text = path.value().native();
    if (base::to_valid_utf8(text) != text)
        return Error("Bad model path");

    // Comes after the file checks, so asking for a missing model does not load the backends.
    std::call_once(init_once, load_backends);
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = true;
    params.flash_attn = false;
    params.gpu_device = 0;
    params.dtw_token_timestamps = false;
    whisper_context* raw = nullptr;
    try {
        // Loads the model without a working state; transcribe makes one per run, so runs do not
        // share it.
        raw = whisper_init_from_file_with_params_no_state(text.c_str(), params);
    } catch (std::exception const& e) {
        // A damaged file can make the library throw; it is a failed load.
        std::fprintf(stderr, "voice model %s: %s\n", text.c_str(), e.what());
    }
    if (!raw)
        return Error("Could not load the voice model: Failed to create a new whisper context.");
    std::shared_ptr<whisper_context> context(raw, whisper_free);
    try {
        // The previous model goes only now, so a failed load keeps it.
        state.loaded = Loaded { file, context, bytes };
    } catch (std::bad_alloc const&) {
        state.loaded_poisoned = true;
        return Error(poisoned_lock_text);
    }
    return context;
}

// transcribe passes -100 for a caught exception, which lands in the default branch and shows up as
// that number.
std::string full_run_error_text(int code)
{
    switch (code) {
    case -1:
        return "Failed to calculate the spectrogram for some reason.";
    case 7:
        return "Failed to run the encoder.";
    case 8:
        return "Failed to run the decoder.";
    default:
        return "Generic whisper error. Varies depending on the function. Error code: " + std::to_string(code);
    }
}

int transcription_threads(engine_threads::CpuFacts const& facts)
{
    // The engine's rule (whole cores of the affinity mask and the cgroup
    // quota, one left for the interface), capped (see voice.h).
    return std::clamp(engine_threads::choose(facts).generation, 1, max_transcription_threads);
}

int transcription_threads()
{
    return transcription_threads(engine_threads::read_cpu_facts());
}

// Owning a share of the context keeps the model in memory until the run ends, even when it is
// unloaded or deleted in between.
Result<std::string> transcribe(std::shared_ptr<whisper_context> context, std::vector<float> samples, int threads)
{
    whisper_state* raw = whisper_init_state(context.get());
    if (!raw)
        return Error("Could not start transcription: Failed to create a new whisper context.");
    // A local, so it is destroyed before the `context` parameter: the state is freed while its
    // model still exists.
    std::unique_ptr<whisper_state, void (*)(whisper_state*)> ws(raw, whisper_free_state);

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.greedy.best_of = 1;
    params.print_special = false;
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.suppress_blank = true;
    params.suppress_nst = true;
    params.language = "en";
    params.translate = false;
    // Each recording is decoded without the text of an earlier one as a prompt.
    params.no_context = true;
    // Decoding starts by taking the likeliest token; when the result misses whisper's quality
    // thresholds, it is tried again at 0.2, 0.4 and so on up to 1.0.
    params.temperature = 0.0f;
    params.temperature_inc = 0.2f;
    params.n_threads = std::max(1, threads);

    int rc;
    try {
        rc = whisper_full_with_state(context.get(), ws.get(), params, samples.data(), int(samples.size()));
    } catch (std::exception const& e) {
        // The library throws on a model whose vocabulary lacks what decoding
        // needs; no exception leaves this module.
        std::fprintf(stderr, "transcription: %s\n", e.what());
        rc = -100;
    }
    if (rc != 0)
        return Error("Transcription failed: " + full_run_error_text(rc));
    std::vector<std::string> pieces;
    int segments = whisper_full_n_segments_from_state(ws.get());
    for (int i = 0; i < segments; ++i)
        if (char const* piece = whisper_full_get_segment_text_from_state(ws.get(), i))
            pieces.emplace_back(piece);
    return join_segments(pieces);
}

// Joins without a separator because whisper's segments usually bring their own leading space: "
// Hello" and " world." become "Hello world.".
std::string join_segments(std::vector<std::string> const& segments)
{
    std::string text;
    for (auto const& s : segments)
        text += base::to_valid_utf8(s);
    auto is_space = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    size_t begin = 0, end = text.size();
    // For text that is all spaces `begin` reaches `end`, the second loop does not run and the
    // result is empty.
    while (begin < end && is_space(text[begin]))
        ++begin;
    while (end > begin && is_space(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// Answers null when no model is loaded. During a load it waits, since the load holds the same
// lock.
Result<OrderedJson> voice_loaded(VoiceState& state)
{
    std::lock_guard lock(state.loaded_lock);
    if (state.loaded_poisoned)
        return Error(poisoned_lock_text);
    if (!state.loaded)
        return OrderedJson(nullptr);
    OrderedJson out = OrderedJson::object();
    out["file"] = base::to_valid_utf8(state.loaded->file);
    out["bytes"] = state.loaded->bytes;
    return out;
}

// Drops this state's reference only; a transcription in progress keeps the memory until it ends.
Result<void> voice_unload(VoiceState& state)
{
    std::lock_guard lock(state.loaded_lock);
    if (state.loaded_poisoned)
        return Error(poisoned_lock_text);
    state.loaded.reset();
    return base::ok();
}

Result<void> voice_delete(VoiceState& state, std::filesystem::path const& app_data, std::string const& file)
{
    {
        // The model is released before its file is removed, and the block frees the lock before
        // the disk is touched.
        std::lock_guard lock(state.loaded_lock);
        if (state.loaded_poisoned)
            return Error(poisoned_lock_text);
        if (state.loaded && state.loaded->file == file)
            state.loaded.reset();
    }
    auto path = model_path(app_data, file);
    if (!path)
        return path.error();
    if (regular_file_at(path.value())) {
        std::error_code ec;
        // remove returns false without an error when the file vanished since the check; that
        // counts as deleted, as does a file that was not there at all.
        if (!std::filesystem::remove(path.value(), ec) && ec)
            return Error("Could not delete the file: " + ec.message());
    }
    return base::ok();
}

// Tells only that a regular file of that name exists; a damaged one is noticed when it is loaded.
Result<bool> voice_model_ready(std::filesystem::path const& app_data, std::string const& file)
{
    auto path = model_path(app_data, file);
    if (!path)
        return path.error();
    return regular_file_at(path.value());
}

} // namespace voice
