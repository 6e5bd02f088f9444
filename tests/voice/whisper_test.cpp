// The voice model cache and transcription on the real whisper.cpp, with a
// tiny model file written by the test.
#include "voice.h"

#include "test_support.h"
#include "tiny_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

namespace {

namespace fs = std::filesystem;

struct Whisper : ::testing::Test {
    test_support::TempDir tmp { "kelo-whisper" };
    voice::VoiceState state;
    fs::path dir = tmp.path / "voice";

    void SetUp() override { fs::create_directories(dir); }
    void tiny(char const* file) { ASSERT_TRUE(voice_test::write_tiny_model(dir / file)); }
    void garbage(char const* file) { std::ofstream(dir / file) << std::string(4096, 'x'); }
    OrderedJson loaded() { return voice::voice_loaded(state).value(); }
};

std::vector<float> tone(size_t count)
{
    std::vector<float> out(count);
    for (size_t i = 0; i < count; ++i)
        out[i] = 0.3f * std::sin(2 * M_PI * 440 * double(i) / 16000);
    return out;
}

TEST_F(Whisper, AFileThatIsNoModelGivesTheLoadError)
{
    garbage("ggml-base.en.bin");
    auto r = voice::load_model(state, tmp.path, "ggml-base.en.bin");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "Could not load the voice model: Failed to create a new whisper context.");
    EXPECT_TRUE(loaded().is_null());
}

// Two threads: the test shares a loaded machine with the other suites,
// where the application's own rule would spin most of its cores.
constexpr int test_threads = 2;

TEST_F(Whisper, ATinyModelRunsAFullTranscription)
{
    tiny("ggml-tiny.en.bin");
    auto context = voice::load_model(state, tmp.path, "ggml-tiny.en.bin");
    ASSERT_TRUE(context.has_value()) << context.error().text();
    auto r = voice::transcribe(context.value(), tone(16000), test_threads);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The library's segment reads " hello world": joined and trimmed.
    EXPECT_EQ(r.value(), voice_test::tiny_model_says);
    auto l = loaded();
    ASSERT_FALSE(l.is_null());
    EXPECT_EQ(l.dump().substr(0, 8), "{\"file\":"); // key order: file, bytes
    EXPECT_EQ(l["file"], "ggml-tiny.en.bin");
    EXPECT_EQ(l["bytes"].get<uint64_t>(), fs::file_size(dir / "ggml-tiny.en.bin"));
}

TEST_F(Whisper, TheCacheKeepsOneModelAndAFailedLoadKeepsTheOldOne)
{
    tiny("ggml-tiny.en.bin");
    garbage("ggml-base.en.bin");
    auto first = voice::load_model(state, tmp.path, "ggml-tiny.en.bin");
    ASSERT_TRUE(first.has_value()) << first.error().text();

    // The same name reuses the context without looking at the file again.
    fs::rename(dir / "ggml-tiny.en.bin", dir / "elsewhere");
    auto again = voice::load_model(state, tmp.path, "ggml-tiny.en.bin");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again.value().get(), first.value().get());
    fs::rename(dir / "elsewhere", dir / "ggml-tiny.en.bin");

    auto failed = voice::load_model(state, tmp.path, "ggml-base.en.bin");
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(loaded()["file"], "ggml-tiny.en.bin");

    // A second good model replaces the first; the first's context lives on
    // while a holder (a running transcription) keeps it.
    fs::copy_file(dir / "ggml-tiny.en.bin", dir / "ggml-small.en.bin");
    auto second = voice::load_model(state, tmp.path, "ggml-small.en.bin");
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(loaded()["file"], "ggml-small.en.bin");
    auto held = voice::transcribe(first.value(), tone(8000), test_threads);
    EXPECT_TRUE(held.has_value()) << held.error().text();

    // Deleting the loaded file unloads it.
    ASSERT_TRUE(voice::voice_delete(state, tmp.path, "ggml-small.en.bin").has_value());
    EXPECT_TRUE(loaded().is_null());
    EXPECT_FALSE(fs::exists(dir / "ggml-small.en.bin"));

    ASSERT_TRUE(voice::load_model(state, tmp.path, "ggml-tiny.en.bin").has_value());
    ASSERT_TRUE(voice::voice_unload(state).has_value());
    EXPECT_TRUE(loaded().is_null());
    EXPECT_TRUE(fs::exists(dir / "ggml-tiny.en.bin"));
}

} // namespace
