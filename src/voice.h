// Microphone recording and transcription.
//
// A recording runs on its own capture thread, which owns the audio stream;
// the system's audio thread hands each buffer to `capture_callback`, which
// reduces it to 16 kHz mono, appends it to the recording and reports the
// input level. `voice_stop` takes the recording and transcribes it with
// whisper.cpp, keeping one voice model loaded between recordings.
#pragma once

#include "base/json.h"
#include "base/result.h"
#include "engine_threads.h"



#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct whisper_context;

namespace voice {

// Sends one event to every listener of the page. Any thread: the audio
// thread calls it for the level and the cap.
using EventSink = std::function<void(std::string const& name, OrderedJson const& payload)>;

inline constexpr char const* level_event = "voice://level";
inline constexpr char const* full_event = "voice://full";
inline constexpr char const* error_event = "voice://error";

inline constexpr uint32_t target_rate = 16000;
inline constexpr size_t MAX_RECORDING_SAMPLES = 1'920'000; // 120 s at 16 kHz
inline constexpr uint64_t LEVEL_INTERVAL_FRAMES = 1332;    // device frames
inline constexpr float level_gain = 3;
// The recording's buffer holds the whole cap plus this much beyond it (the
// cap is tested before a buffer is appended, so one buffer may pass it); the
// audio thread never grows it.
inline constexpr size_t buffer_slack = 3 * target_rate;
inline constexpr size_t MIN_TRANSCRIBE_SAMPLES = 5333; // a third of a second
inline constexpr std::chrono::milliseconds start_wait { 5000 };
inline constexpr std::chrono::milliseconds capture_poll { 50 };

inline constexpr char const* poisoned_lock_text = "poisoned lock: another task failed inside";
inline constexpr char const* already_recording_text = "Already recording";
inline constexpr char const* not_recording_text = "Not recording";
inline constexpr char const* no_microphone_text = "No microphone was found.";
inline constexpr char const* settings_text = "Could not read the microphone's settings: ";
inline constexpr char const* open_text = "Could not open the microphone: ";
inline constexpr char const* no_response_text = "The microphone did not respond.";
inline constexpr char const* not_downloaded_text = "The voice model has not been downloaded yet.";

// The recording so far, 16 kHz mono. Shared by the session, the audio
// callback and `voice_stop`.
struct Samples {
    std::mutex lock;
    std::vector<float> data; // guarded by `lock`
    bool poisoned = false;   // guarded by `lock`; set when a holder failed
};

// The audio callback's own state; made by the stream builder from the
// device's format and owned by the stream.
struct CaptureState {
    EventSink emit;
    std::shared_ptr<Samples> samples;
    std::shared_ptr<std::atomic<bool>> running;
    uint16_t channels = 1;
    uint64_t frames_since_level = 0;
    uint32_t sample_rate = target_rate;
    float peak = 0;
};

// One buffer of `n` interleaved 32-bit float samples from the device: mixed
// to mono, decimated to 16 kHz (nearest earlier frame, every buffer starting
// again at its first frame), appended unless the cap was reached (then
// "voice://full" once, and `running` cleared), with a "voice://level" after
// more than LEVEL_INTERVAL_FRAMES device frames. Runs on the audio thread:
// never allocates beyond what the recording reserved.
void capture_callback(CaptureState& state, float const* data, size_t n);

// A fresh recording buffer with room for the whole cap.
std::shared_ptr<Samples> make_samples();

// An audio input stream as the capture thread sees it: built (device found,
// format read, stream made), then played until dropped. Dropping it stops
// the microphone.
class InputStream {
public:
    virtual ~InputStream() = default;
    // Starts the capture; the error is the audio library's text.
    virtual base::Result<void> play() = 0;
};

using StreamBuilder = std::function<base::Result<std::unique_ptr<InputStream>>(
    EventSink const&, std::shared_ptr<Samples>, std::shared_ptr<std::atomic<bool>>)>;

// The default microphone through PulseAudio (PipeWire serves it too):
// "No microphone was found." without a server or a source, "Could not read
// the microphone's settings: …" or "Could not open the microphone: …".
// Blocks while it talks to the sound server; never on the main thread's
// locks.
base::Result<std::unique_ptr<InputStream>> build_stream(
    EventSink const& emit, std::shared_ptr<Samples> samples, std::shared_ptr<std::atomic<bool>> running);

// The recording in progress.
struct Session {
    std::shared_ptr<Samples> samples;
    std::shared_ptr<std::atomic<bool>> running;
};

// The loaded voice model. A running transcription holds a second reference
// to the context, so it is freed when the last holder lets go.
struct Loaded {
    std::string file;
    std::shared_ptr<whisper_context> context;
    uint64_t bytes = 0;
};

// One per process: the recording in progress and the loaded voice model,
// each behind its own mutex, both empty at start-up.
struct VoiceState {
    std::mutex session_lock;
    std::optional<Session> session; // guarded by `session_lock`
    bool session_poisoned = false;  // guarded by `session_lock`
    std::mutex loaded_lock;
    std::optional<Loaded> loaded;  // guarded by `loaded_lock`
    bool loaded_poisoned = false;  // guarded by `loaded_lock`
};

struct StartOptions {
    std::chrono::milliseconds wait = start_wait;
    StreamBuilder build = build_stream;
};

// Starts a recording on a new capture thread and waits up to `wait` for the
// stream to be built. Main thread (it holds the session lock, and so the
// caller, for the wait). "Already recording" while a session exists. A
// capture that reports after the wait is stopped at once.
base::Result<void> voice_start(VoiceState& state, EventSink emit, StartOptions const& options = {});

// Discards the recording in progress, if any.
base::Result<void> voice_cancel(VoiceState& state);

// Ends the recording and takes its samples ("Not recording" without one);
// a new recording may start as soon as this returns.
base::Result<std::vector<float>> take_recording(VoiceState& state);

// Ends the recording and transcribes it with the model `file` of the voice
// folder: "" for less than MIN_TRANSCRIBE_SAMPLES, without loading. Blocks
// for the whole load and transcription: runs on a task thread.
base::Result<std::string> voice_stop(VoiceState& state, std::filesystem::path const& app_data, std::string const& file);

// The voice folder's path for one of the built-in model file names; other
// names are refused.
base::Result<std::filesystem::path> model_path(std::filesystem::path const& app_data, std::string const& file);

// The context of `file`, loaded or reused. Holds the model lock for the
// whole load; a failed load leaves the loaded model in place.
base::Result<std::shared_ptr<whisper_context>> load_model(
    VoiceState& state, std::filesystem::path const& app_data, std::string const& file);

// whisper.cpp's threads spin at every step, so on a busy machine (a reply
// being generated meanwhile) each one beyond the free cores costs them all:
// measured on a loaded machine, 30 s of sound took 9 s on two threads and
// 72 s on four.
inline constexpr int max_transcription_threads = 2;

// Threads for one transcription: the engine's rule for generation (usable
// cores less one for the interface, at least one), at most
// max_transcription_threads.
int transcription_threads(engine_threads::CpuFacts const& facts);
int transcription_threads();

// Runs the model over 16 kHz mono samples and answers the trimmed text,
// on `threads` threads.
base::Result<std::string> transcribe(
    std::shared_ptr<whisper_context> context, std::vector<float> samples, int threads = transcription_threads());

// {file, bytes} of the loaded model, in this key order, or null.
base::Result<OrderedJson> voice_loaded(VoiceState& state);
base::Result<void> voice_unload(VoiceState& state);
// Unloads `file` when loaded, then deletes it from the voice folder; a
// missing file is no error.
base::Result<void> voice_delete(VoiceState& state, std::filesystem::path const& app_data, std::string const& file);
// Whether `file` is a regular file in the voice folder.
base::Result<bool> voice_model_ready(std::filesystem::path const& app_data, std::string const& file);

// The transcript of a run's segments: each read as UTF-8 (invalid bytes
// replaced), joined with nothing between them, white space trimmed.
std::string join_segments(std::vector<std::string> const& segments);

// The text that follows "Transcription failed: " for a result of
// whisper_full_with_state.
std::string full_run_error_text(int code);


} // namespace voice
