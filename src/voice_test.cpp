/*
 * Exercises recording without a sound server or a real voice model. The reduction, level and cap
 * tests push made-up buffers through `capture_callback` on the test's own thread and look at the
 * stored samples and the events sent. The start tests put a fake device behind
 * `StartOptions::build`, so a real capture thread runs while the test delays or fails the build or
 * the playing. Since that thread closes its stream after the call under test has returned, those
 * tests wait on the device's counters before they check results or leave scope. The stop and file
 * tests use a temporary folder with plain text in place of model weights.
 */
#include "voice.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <thread>

namespace {

namespace fs = std::filesystem;
using json = Json;

// Events as the audio callback sends them.
struct Events {
    // Needed where the sink is called from a capture thread. Tests read `list` directly only when
    // they expect no further event.
    std::mutex lock;
    std::vector<std::pair<std::string, json>> list;
    // The sink keeps a pointer to this object, so the `Events` must outlive every recording it was
    // given to.
    voice::EventSink sink()
    {
        return [this](std::string const& name, json const& payload) {
            std::lock_guard g(lock);
            list.emplace_back(name, payload);
        };
    }
    size_t count(std::string const& name)
    {
        std::lock_guard g(lock);
        size_t n = 0;
        for (auto const& e : list)
            n += e.first == name;
        return n;
    }
};

// One callback state with its own buffer and event list. `feed` runs the callback directly, so
// `samples()` can be read without the lock.
struct Capture {
    Events events;
    voice::CaptureState state;
    Capture(uint16_t channels, uint32_t rate)
    {
        state.emit = events.sink();
        state.samples = voice::make_samples();
        state.running = std::make_shared<std::atomic<bool>>(true);
        state.channels = channels;
        state.sample_rate = rate;
    }
    std::vector<float>& samples() { return state.samples->data; }
    // The length passed is the number of samples, not of frames: 512 stereo frames are 1024.
    void feed(std::vector<float> const& buffer) { voice::capture_callback(state, buffer.data(), buffer.size()); }
};

// Interleaved frames whose channel c of frame i holds value(i, c).
std::vector<float> frames(size_t count, uint16_t channels, float (*value)(size_t, uint16_t))
{
    std::vector<float> out;
    for (size_t i = 0; i < count; ++i)
        for (uint16_t c = 0; c < channels; ++c)
            out.push_back(value(i, c));
    return out;
}

// Every frame has its own value, so a sample taken from the wrong frame shows. Dividing by 1024
// keeps the values exact in a float, and the offset of 0.5 makes a missed channel visible: frame 0
// in stereo must give 0.25, not 0 or 0.5.
float ramp(size_t i, uint16_t c) { return float(i) / 1024.0f + (c == 0 ? 0.0f : 0.5f); }

TEST(VoiceReduction, DecimatesAndMixesEachBufferFromItsFirstFrame)
{
    struct Case {
        char const* label;
        uint16_t channels;
        uint32_t rate;
        size_t frames;
        size_t appended;
    };
    // The step is the rate over 16000, at least 1, and `appended` is the frame count divided by
    // it, rounded up. At 48 kHz the step is 3 and frames 0, 3, … 510 give 171 samples; at 44.1 kHz
    // it is 2.75625, and 512 / 2.75625 = 185.8 gives 186. At 8 kHz the step would be 0.5 and is
    // held at 1, so all 512 frames are taken once.
    Case const cases[] = {
        { "48 kHz stereo", 2, 48000, 512, 171 },
        { "44.1 kHz mono", 1, 44100, 512, 186 },
        { "44.1 kHz stereo", 2, 44100, 512, 186 },
        { "16 kHz mono", 1, 16000, 512, 512 },
        { "8 kHz mono, never interpolated", 1, 8000, 512, 512 },
        { "96 kHz, six channels", 6, 96000, 600, 100 },
        { "one frame", 2, 48000, 1, 1 },
    };
    for (auto const& c : cases) {
        Capture cap(c.channels, c.rate);
        auto buffer = frames(c.frames, c.channels, ramp);
        cap.feed(buffer);
        cap.feed(buffer); // the second buffer starts again at its frame 0
        ASSERT_EQ(cap.samples().size(), 2 * c.appended) << c.label;
        // The expected position is added up in floats and cut down to the earlier frame: at 44.1
        // kHz the first three samples come from 0, 2.76 and 5.51, that is frames 0, 2 and 5.
        float step = std::max(float(c.rate) / 16000.0f, 1.0f);
        float pos = 0;
        for (size_t k = 0; k < c.appended; ++k, pos += step) {
            size_t f = size_t(pos);
            float sum = 0;
            for (uint16_t ch = 0; ch < c.channels; ++ch)
                sum += ramp(f, ch);
            EXPECT_FLOAT_EQ(cap.samples()[k], sum / c.channels) << c.label << " sample " << k;
            // Tells a restart from a carried position: at 48 kHz the first buffer ends at position
            // 513, one past its 512 frames, so carrying on would begin the second buffer at frame
            // 1.
            EXPECT_FLOAT_EQ(cap.samples()[c.appended + k], cap.samples()[k]) << c.label << " sample " << k;
        }
    }
}

// The mean of 0.6 and -0.2 is 0.2, which neither channel holds by itself. The second capture
// stores each frame's index as its value, so the samples read back as the frames they came from:
// 0, 3 and finally 170 × 3 = 510.
TEST(VoiceReduction, FortyEightKilohertzStereoTakesEveryThirdFrameAsTheChannelMean)
{
    Capture cap(2, 48000);
    cap.feed(frames(512, 2, [](size_t i, uint16_t c) { return c == 0 ? 0.6f : -0.2f; }));
    ASSERT_EQ(cap.samples().size(), 171u);
    for (float v : cap.samples())
        EXPECT_FLOAT_EQ(v, 0.2f);
    Capture index(2, 48000);
    index.feed(frames(512, 2, [](size_t i, uint16_t) { return float(i); }));
    EXPECT_EQ(index.samples().front(), 0.0f);
    EXPECT_EQ(index.samples()[1], 3.0f);
    EXPECT_EQ(index.samples().back(), 510.0f);
}

// Three stereo samples make one frame with the mean (0.1 + 0.3) / 2 = 0.2. The leftover 0.5 is not
// kept for the next buffer, or the 0.9 would complete a frame and both the samples and the frame
// count would grow.
TEST(VoiceReduction, PartialFramesAreDroppedAndAShortBufferAppendsNothing)
{
    Capture cap(2, 16000);
    cap.feed({ 0.1f, 0.3f, 0.5f }); // one whole frame and half of another
    ASSERT_EQ(cap.samples().size(), 1u);
    EXPECT_FLOAT_EQ(cap.samples()[0], 0.2f);
    EXPECT_EQ(cap.state.frames_since_level, 1u);
    cap.feed({ 0.9f }); // shorter than a frame
    EXPECT_EQ(cap.samples().size(), 1u);
    EXPECT_EQ(cap.state.frames_since_level, 1u);
}

// The count has to pass 1332, not just reach it: two buffers of 512 make 1024 and stay silent,
// three make 1536 and report. Six buffers report at the third and at the sixth.
TEST(VoiceLevel, ReportsAfterMoreThan1332DeviceFramesWithTheGainAndTheStoredLength)
{
    struct Case {
        char const* label;
        uint16_t channels;
        uint32_t rate;
        size_t buffer_frames;
        int buffers;
        float amplitude;
        size_t events;
        float level;
    };
    // The level is the peak times `level_gain`: 0.1 gives 0.3, and 0.5 would give 1.5 and is held
    // at 1.
    Case const cases[] = {
        { "512-frame buffers: the third one reports", 1, 48000, 512, 3, 0.1f, 1, 0.3f },
        { "two buffers are not enough", 1, 48000, 512, 2, 0.1f, 0, 0 },
        { "exactly 1332 frames do not report", 1, 16000, 1332, 1, 0.1f, 0, 0 },
        { "1333 frames report", 1, 16000, 1333, 1, 0.1f, 1, 0.3f },
        { "the gain is capped at 1", 2, 48000, 1400, 1, 0.5f, 1, 1.0f },
        { "silence reports 0", 1, 16000, 1400, 1, 0.0f, 1, 0.0f },
        { "six buffers report twice", 1, 48000, 512, 6, 0.2f, 2, 0.6f },
    };
    for (auto const& c : cases) {
        Capture cap(c.channels, c.rate);
        float amplitude = c.amplitude;
        std::vector<float> buffer;
        for (size_t i = 0; i < c.buffer_frames; ++i)
            for (uint16_t ch = 0; ch < c.channels; ++ch)
                buffer.push_back(i % 2 ? amplitude : -amplitude); // the peak counts magnitudes
        for (int b = 0; b < c.buffers; ++b)
            cap.feed(buffer);
        ASSERT_EQ(cap.events.count(voice::level_event), c.events) << c.label;
        if (c.events == 0)
            continue;
        auto const& last = cap.events.list.back();
        EXPECT_EQ(last.second.dump().substr(0, 9), "{\"level\":") << c.label; // key order: level, seconds
        EXPECT_NEAR(last.second["level"].get<float>(), c.level, 1e-6) << c.label;
        // The seconds come from the stored 16 kHz samples, not from the device's frames: three 48
        // kHz buffers store 3 × 171 = 513 samples, or about 0.032 s.
        EXPECT_FLOAT_EQ(last.second["seconds"].get<float>(), float(cap.samples().size()) / 16000.0f) << c.label;
    }
}

// The loud buffer comes first on purpose: 0.3 reports 0.9, and a peak that was kept would make the
// quiet buffer report 0.9 again instead of 0.3.
TEST(VoiceLevel, ThePeakStartsAgainAfterEachReport)
{
    Capture cap(1, 16000);
    cap.feed(std::vector<float>(1400, 0.3f));
    cap.feed(std::vector<float>(1400, 0.1f));
    ASSERT_EQ(cap.events.count(voice::level_event), 2u);
    EXPECT_NEAR(cap.events.list[0].second["level"].get<float>(), 0.9f, 1e-6);
    EXPECT_NEAR(cap.events.list[1].second["level"].get<float>(), 0.3f, 1e-6);
}

// The cap is tested before a buffer is appended. With 1,919,999 samples held, all 512 still go in
// and make 1,920,511; the next buffer finds the cap passed, sends the event and clears `running`.
// With exactly 1,920,000 held, the first buffer already does that.
TEST(VoiceCap, TheBufferAfterTheCapSendsFullOnceAndAppendsNothing)
{
    struct Case {
        char const* label;
        size_t held;
        size_t after_first;
    };
    Case const cases[] = {
        { "one sample short: the buffer still goes in", voice::MAX_RECORDING_SAMPLES - 1, voice::MAX_RECORDING_SAMPLES + 511 },
        { "at the cap: nothing goes in", voice::MAX_RECORDING_SAMPLES, voice::MAX_RECORDING_SAMPLES },
    };
    for (auto const& c : cases) {
        Capture cap(1, 16000);
        // Taken while the buffer is still empty but already has its full reserve, so filling it by
        // hand does not move the data, and a different address at the end means that it grew.
        auto* before = cap.samples().data();
        cap.samples().resize(c.held, 0.0f);
        std::vector<float> buffer(512, 0.25f);
        cap.feed(buffer);
        EXPECT_EQ(cap.samples().size(), c.after_first) << c.label;
        // True when the first buffer was not stored, which is when the event must already have
        // been sent.
        bool reached = c.after_first == c.held;
        EXPECT_EQ(cap.events.count(voice::full_event), reached ? 1u : 0u) << c.label;
        // Only the first of these can still send the event in the "one sample short" case. The
        // others find `running` cleared and do nothing, which keeps the count at one.
        for (int i = 0; i < 3; ++i)
            cap.feed(buffer);
        EXPECT_EQ(cap.events.count(voice::full_event), 1u) << c.label;
        EXPECT_FALSE(cap.state.running->load()) << c.label;
        EXPECT_EQ(cap.samples().size(), std::max(c.after_first, c.held)) << c.label;
        EXPECT_EQ(cap.samples().data(), before) << c.label << ": the audio thread reallocated";
        auto full = std::find_if(cap.events.list.begin(), cap.events.list.end(),
                                 [](auto const& e) { return e.first == voice::full_event; });
        EXPECT_TRUE(full->second.is_null()) << c.label;
    }
}

// The 96,000 samples offered are twice the slack, so they cannot fit behind the 1,919,999 already
// held. With a capacity of exactly 1,968,000, the first 48,001 are stored and the rest is lost.
TEST(VoiceCap, AnOversizedBufferIsCutAtTheReserveInsteadOfReallocating)
{
    Capture cap(1, 16000);
    auto capacity = cap.samples().capacity();
    ASSERT_GE(capacity, voice::MAX_RECORDING_SAMPLES + voice::buffer_slack);
    cap.samples().resize(voice::MAX_RECORDING_SAMPLES - 1);
    cap.feed(std::vector<float>(voice::buffer_slack * 2, 0.1f));
    EXPECT_EQ(cap.samples().size(), capacity);
    EXPECT_EQ(cap.samples().capacity(), capacity);
}

// 2000 frames are more than a level report needs, so the empty event list shows that a stopped
// recording sends no levels either.
TEST(VoiceCap, NothingIsTakenOnceRunningIsCleared)
{
    Capture cap(1, 16000);
    cap.state.running->store(false);
    cap.feed(std::vector<float>(2000, 0.5f));
    EXPECT_TRUE(cap.samples().empty());
    EXPECT_TRUE(cap.events.list.empty());
}

// A stream whose build, play and close the test can watch and hold up.
struct FakeDevice {
    std::mutex lock;
    std::condition_variable changed;
    // While false, a build blocks inside the builder, as a microphone that does not answer would.
    bool release_build = true;
    // An unset error means that the step succeeds.
    std::optional<std::string> build_error;
    std::optional<std::string> play_error;
    int plays = 0;
    int builds_done = 0;
    int closed = 0;

    struct Stream final : voice::InputStream {
        FakeDevice* device;
        explicit Stream(FakeDevice* d) : device(d) {}
        // Notifies with the lock still held: a waiting test needs that lock to go on, so it cannot
        // destroy the device before the notify call has returned.
        ~Stream() override
        {
            std::lock_guard g(device->lock);
            ++device->closed;
            device->changed.notify_all();
        }
        base::Result<void> play() override
        {
            std::lock_guard g(device->lock);
            ++device->plays;
            if (device->play_error)
                return base::Error(*device->play_error);
            return base::ok();
        }
    };

    voice::StartOptions options(std::chrono::milliseconds wait = std::chrono::milliseconds(5000))
    {
        voice::StartOptions o;
        o.wait = wait;
        // Runs on the capture thread. The sink, the buffer and the flag are ignored, so no audio
        // ever arrives and a recording made with this device stays empty.
        o.build = [this](voice::EventSink const&, std::shared_ptr<voice::Samples>, std::shared_ptr<std::atomic<bool>>)
            -> base::Result<std::unique_ptr<voice::InputStream>> {
            std::unique_lock g(lock);
            changed.wait(g, [&] { return release_build; });
            ++builds_done;
            changed.notify_all();
            if (build_error)
                return base::Error(*build_error);
            return std::unique_ptr<voice::InputStream>(new Stream(this));
        };
        return o;
    }
    // The predicate runs with the lock held, so it reads the device's fields directly and must not
    // take the lock itself. After the timeout the answer is whatever the predicate then gives.
    template<typename P>
    bool wait_until(P pred, int ms = 5000)
    {
        std::unique_lock g(lock);
        return changed.wait_for(g, std::chrono::milliseconds(ms), pred);
    }
};

TEST(VoiceStart, RecordsUntilCancelledAndRefusesASecondStart)
{
    voice::VoiceState state;
    FakeDevice dev;
    Events events;
    ASSERT_TRUE(voice::voice_start(state, events.sink(), dev.options()).has_value());
    ASSERT_TRUE(state.session.has_value());
    // Read without the buffer's lock, which is fine only because the fake device never sends
    // audio.
    EXPECT_GE(state.session->samples->data.capacity(), voice::MAX_RECORDING_SAMPLES);
    auto again = voice::voice_start(state, events.sink(), dev.options());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "Already recording");
    // `voice_start` returns once the stream is built, so the playing has to be waited for.
    // Cancelling before it could end the recording with no play at all.
    EXPECT_TRUE(dev.wait_until([&] { return dev.plays == 1; }));
    ASSERT_TRUE(voice::voice_cancel(state).has_value());
    EXPECT_FALSE(state.session.has_value());
    // The capture thread lets the stream go within its poll interval.
    EXPECT_TRUE(dev.wait_until([&] { return dev.closed == 1; }));
    EXPECT_TRUE(voice::voice_cancel(state).has_value()); // nothing recording: still null
}

TEST(VoiceStart, ABuildErrorIsTheAnswerAndLeavesNoSession)
{
    voice::VoiceState state;
    FakeDevice dev;
    dev.build_error = "No microphone was found.";
    Events events;
    auto r = voice::voice_start(state, events.sink(), dev.options());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "No microphone was found.");
    EXPECT_FALSE(state.session.has_value());
}

// The start succeeds because it waits only for the build; a failure to play can be told only by an
// event, whose payload is the bare error text. The session stays, so taking the recording gives an
// empty one rather than "Not recording".
TEST(VoiceStart, AStreamThatDoesNotPlaySendsTheErrorEventAndStopGetsNothing)
{
    voice::VoiceState state;
    FakeDevice dev;
    dev.play_error = "Connection terminated";
    Events events;
    ASSERT_TRUE(voice::voice_start(state, events.sink(), dev.options()).has_value());
    // Waiting for the close comes before the events are checked, since the capture thread sends
    // the error while it still has the stream.
    EXPECT_TRUE(dev.wait_until([&] { return dev.closed == 1; }));
    ASSERT_EQ(events.count(voice::error_event), 1u);
    EXPECT_EQ(events.list.back().second, "Connection terminated");
    auto taken = voice::take_recording(state);
    ASSERT_TRUE(taken.has_value());
    EXPECT_TRUE(taken.value().empty());
}

// The start gives up after 100 ms while the build is still blocked. The stream built afterwards
// has to be closed without playing: `closed` reaches 1 and `plays` stays 0.
TEST(VoiceStart, AMicrophoneThatAnswersTooLateIsStoppedAndNeverPlays)
{
    voice::VoiceState state;
    FakeDevice dev;
    dev.release_build = false;
    Events events;
    auto r = voice::voice_start(state, events.sink(), dev.options(std::chrono::milliseconds(100)));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "The microphone did not respond.");
    EXPECT_FALSE(state.session.has_value());
    {
        // Changed under the lock, so the blocked build cannot test the old value and then miss the
        // notification.
        std::lock_guard g(dev.lock);
        dev.release_build = true;
        dev.changed.notify_all();
    }
    EXPECT_TRUE(dev.wait_until([&] { return dev.closed == 1; }));
    EXPECT_EQ(dev.plays, 0);
    // The next recording is not disturbed by the late one.
    ASSERT_TRUE(voice::voice_start(state, events.sink(), dev.options()).has_value());
    EXPECT_TRUE(dev.wait_until([&] { return dev.plays == 1; }));
    // Each recording has its own flag, so stopping the late one must not clear this one's.
    EXPECT_TRUE(state.session->running->load());
    ASSERT_TRUE(voice::voice_cancel(state).has_value());
    // The capture thread closes the stream after the cancel has returned,
    // and the stream tells the device: the device must outlive that.
    EXPECT_TRUE(dev.wait_until([&] { return dev.closed == 2; }));
}

// The limit is 5333 samples: 5332 answer "" and 5333 go on to the model, where the load fails on
// the text file. The session is put together by hand, with no capture thread behind it.
TEST(VoiceStop, TakesTheRecordingOnceAndKeepsShortOnesFromTheModel)
{
    test_support::TempDir tmp("kelo-voice");
    fs::create_directories(tmp.path / "voice");
    // Not a model at all: loading it would fail, so an answer "" proves
    // that nothing was loaded.
    std::ofstream(tmp.path / "voice" / "ggml-base.en.bin") << "not a model";
    struct Case {
        size_t samples;
        bool transcribed;
    };
    for (auto c : { Case { 0, false }, Case { 5332, false }, Case { 5333, true } }) {
        voice::VoiceState state;
        state.session = voice::Session { voice::make_samples(), std::make_shared<std::atomic<bool>>(true) };
        state.session->samples->data.assign(c.samples, 0.1f);
        // The flag is shared, and this copy keeps it readable after the stop has emptied the
        // session.
        auto running = state.session->running;
        auto r = voice::voice_stop(state, tmp.path, "ggml-base.en.bin");
        EXPECT_FALSE(running->load()) << c.samples;
        EXPECT_FALSE(state.session.has_value()) << c.samples;
        if (c.transcribed) {
            ASSERT_FALSE(r.has_value()) << c.samples;
            EXPECT_EQ(r.error().text(), "Could not load the voice model: Failed to create a new whisper context.");
        } else {
            ASSERT_TRUE(r.has_value()) << c.samples;
            EXPECT_EQ(r.value(), "");
            EXPECT_FALSE(state.loaded.has_value());
        }
        // The recording was taken before the model was loaded, so even the stop that failed has
        // used it up.
        auto second = voice::voice_stop(state, tmp.path, "ggml-base.en.bin");
        ASSERT_FALSE(second.has_value());
        EXPECT_EQ(second.error().text(), "Not recording");
    }
}

TEST(VoiceFiles, OnlyTheBuiltInNamesAreLookedUpInTheVoiceFolder)
{
    test_support::TempDir tmp("kelo-voice");
    fs::create_directories(tmp.path / "voice" / "ggml-small.en.bin"); // a folder, not a file
    std::ofstream(tmp.path / "voice" / "ggml-base.en.bin") << "weights";
    std::ofstream(tmp.path / "voice" / "ggml-tiny.en.bin.part") << "half";
    // The file does exist, so "../secret" can be refused only for its name and not because nothing
    // was found.
    std::ofstream(tmp.path / "secret") << "x";
    struct Case {
        char const* file;
        // Three answers: ready, a known name without a regular file, and an unknown name, which is
        // an error rather than false.
        std::optional<bool> ready; // none: refused
    };
    Case const cases[] = {
        { "ggml-base.en.bin", true },
        { "ggml-tiny.en.bin", false }, // only its ".part" exists
        { "ggml-small.en.bin", false },
        { "../secret", std::nullopt },
        { "ggml-base.en.bin/", std::nullopt },
        { "ggml-large.bin", std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        auto r = voice::voice_model_ready(tmp.path, c.file);
        if (c.ready) {
            ASSERT_TRUE(r.has_value()) << c.file;
            EXPECT_EQ(r.value(), *c.ready) << c.file;
        } else {
            ASSERT_FALSE(r.has_value()) << c.file;
            EXPECT_EQ(r.error().text(), std::string("Unknown voice model: ") + c.file);
        }
    }
    voice::VoiceState state;
    EXPECT_FALSE(voice::voice_delete(state, tmp.path, "../secret").has_value());
    EXPECT_TRUE(fs::exists(tmp.path / "secret"));
    EXPECT_TRUE(voice::voice_delete(state, tmp.path, "ggml-tiny.en.bin").has_value()); // missing: no error
    EXPECT_TRUE(fs::exists(tmp.path / "voice" / "ggml-tiny.en.bin.part"));
    EXPECT_TRUE(voice::voice_delete(state, tmp.path, "ggml-base.en.bin").has_value());
    EXPECT_FALSE(fs::exists(tmp.path / "voice" / "ggml-base.en.bin"));
    // The name is a built-in one but its file has just been deleted, so the answer is that the
    // model is not downloaded, not that it is unknown.
    auto missing = voice::load_model(state, tmp.path, "ggml-base.en.bin");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().text(), "The voice model has not been downloaded yet.");
}

TEST(VoiceTexts, FullRunResultsHaveTheLibrarysWords)
{
    struct Case {
        int code;
        char const* text;
    };
    // Codes without words of their own get the generic text with the number in it, sign included.
    Case const cases[] = {
        { -1, "Failed to calculate the spectrogram for some reason." },
        { 7, "Failed to run the encoder." },
        { 8, "Failed to run the decoder." },
        { -6, "Generic whisper error. Varies depending on the function. Error code: -6" },
        { 3, "Generic whisper error. Varies depending on the function. Error code: 3" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(voice::full_run_error_text(c.code), c.text) << c.code;
}

// The space between words comes from the segments themselves: " Hello" and " world" join to "
// Hello world", and only the outer white space is trimmed. In the last case the two bytes of one
// "é" are split over two segments; each is repaired alone and becomes a replacement character,
// where joining first would have restored the letter.
TEST(VoiceTexts, SegmentsJoinWithNothingBetweenAndTheEndsTrimmed)
{
    struct Case {
        std::vector<std::string> segments;
        char const* text;
    };
    Case const cases[] = {
        { { " Hello", " world" }, "Hello world" },
        { { " Hello world.\n" }, "Hello world." },
        { { "   ", "\t" }, "" },
        { {}, "" },
        { { " caf\xc3", "\xa9" }, "caf\xef\xbf\xbd\xef\xbf\xbd" }, // each segment repaired on its own
    };
    for (auto const& c : cases)
        EXPECT_EQ(voice::join_segments(c.segments), c.text);
}

// One core is left for the interface, then the result is held between 1 and 2: eight CPUs give 7
// and so 2, two give 1, and a single one gives 0 and so 1. Four CPUs that share two cores count as
// 2, which leaves 1.
TEST(VoiceThreads, TheEngineRuleCappedAtTwo)
{
    struct Case {
        std::vector<int> allowed;
        std::map<int, std::string> siblings;
        int threads;
    };
    Case const cases[] = {
        { { 0, 1, 2, 3, 4, 5, 6, 7 }, {}, 2 },                                     // capped
        { { 0, 1 }, {}, 1 },                                                       // one left for the interface
        { { 0, 1, 2, 3 }, { { 0, "0,2" }, { 2, "0,2" }, { 1, "1,3" }, { 3, "1,3" } }, 1 }, // two cores of two threads
        { { 5 }, {}, 1 },                                                          // never none
    };
    for (auto const& c : cases) {
        // Filled by hand, so the result does not depend on the machine running the test. A CPU
        // without a `siblings` entry counts as a core of its own.
        engine_threads::CpuFacts facts;
        facts.allowed = c.allowed;
        facts.siblings = c.siblings;
        EXPECT_EQ(voice::transcription_threads(facts), c.threads) << c.allowed.size() << " CPUs";
    }
}

} // namespace
