// The default microphone through the PulseAudio client API (PipeWire serves
// it too). The only file that calls libpulse.
//
// The stream has its own threaded main loop: that loop's thread is the audio
// thread, which runs `capture_callback` for every fragment that arrives.
#include "voice.h"

#include <pulse/pulseaudio.h>

#include <cstdio>

namespace voice {

using base::Error;
using base::Result;

namespace {

// Fragments of about 512 frames: a level event every few fragments, and
// little audio held back when the recording stops.
constexpr uint32_t fragment_frames = 512;

// The text is the context's latest error, so it has to be fetched before another call on the same
// context replaces it. Stream failures are recorded there too.
std::string pulse_text(pa_context* context) { return pa_strerror(pa_context_errno(context)); }

// `open` and `play` run on the caller's thread, the static callbacks on the loop's thread with the
// loop's lock held. `open` has to succeed before `play` is called.
class PulseStream final : public InputStream {
public:
    // The callbacks are cleared first so that disconnecting cannot call back into an object being
    // destroyed, and the stream goes before the context it belongs to. The lock is released before
    // the stop, because stopping waits for the loop's thread, which needs that lock to finish.
    // Every handle may be null after an `open` that failed part way.
    ~PulseStream() override
    {
        if (m_loop) {
            pa_threaded_mainloop_lock(m_loop);
            if (m_stream) {
                pa_stream_set_read_callback(m_stream, nullptr, nullptr);
                pa_stream_set_state_callback(m_stream, nullptr, nullptr);
                pa_stream_disconnect(m_stream);
                pa_stream_unref(m_stream);
            }
            if (m_context) {
                pa_context_set_state_callback(m_context, nullptr, nullptr);
                pa_context_disconnect(m_context);
                pa_context_unref(m_context);
            }
            pa_threaded_mainloop_unlock(m_loop);
            pa_threaded_mainloop_stop(m_loop);
            pa_threaded_mainloop_free(m_loop);
        }
    }

    // Connects, asks for the default source, then for its format, and creates the stream without
    // connecting it. An early return leaves its handles in the members for the destructor to
    // release.
    Result<void> open(EventSink const& emit, std::shared_ptr<Samples> samples, std::shared_ptr<std::atomic<bool>> running)
    {
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop)
            return Error(no_microphone_text);
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Kelo");
        if (!m_context)
            return Error(no_microphone_text);
        // Set before the loop runs and before connecting, so no state change can pass without
        // waking the wait below.
        pa_context_set_state_callback(m_context, on_context_state, this);
        if (pa_threaded_mainloop_start(m_loop) < 0)
            return Error(no_microphone_text);

        // Held until `open` returns. Each wait below gives the lock up while it sleeps, which is
        // what lets the callbacks run.
        Lock lock(m_loop);
        // Never start a sound server of our own: no server means no microphone.
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
            return Error(no_microphone_text);
        // A wake-up says only that something happened, so the state is read again each time. A
        // failed or terminated context is no longer "good" and ends the loop.
        for (;;) {
            auto s = pa_context_get_state(m_context);
            if (s == PA_CONTEXT_READY)
                break;
            if (!PA_CONTEXT_IS_GOOD(s))
                return Error(no_microphone_text);
            pa_threaded_mainloop_wait(m_loop);
        }

        // The default source, then its format.
        m_done = false;
        auto* op = pa_context_get_server_info(m_context, on_server_info, this);
        if (!op)
            return Error(settings_text + pulse_text(m_context));
        wait_for(op);
        if (m_source.empty())
            return Error(no_microphone_text);
        // `m_done` is still true from the server request. Left so, `wait_for` would return before
        // the source's reply had come.
        m_done = false;
        m_found = false;
        op = pa_context_get_source_info_by_name(m_context, m_source.c_str(), on_source_info, this);
        if (!op)
            return Error(settings_text + pulse_text(m_context));
        wait_for(op);
        // "No such entity" means the named source does not exist, which counts as having no
        // microphone; other failures are told as unreadable settings.
        if (!m_found) {
            if (pa_context_errno(m_context) == PA_ERR_NOENTITY)
                return Error(no_microphone_text);
            return Error(settings_text + pulse_text(m_context));
        }
        // A sink's monitor records what the speakers play, not a microphone.
        if (m_monitor)
            return Error(no_microphone_text);

        // The device's own rate and channel count are kept, since `capture_callback` does the
        // reduction. Only the sample format is forced, to the native floats that function reads.
        pa_sample_spec spec;
        spec.format = PA_SAMPLE_FLOAT32NE;
        spec.channels = m_spec.channels;
        spec.rate = m_spec.rate;
        if (!pa_sample_spec_valid(&spec))
            return Error(std::string(settings_text) + "unsupported format " + std::to_string(spec.channels) + " channels at "
                         + std::to_string(spec.rate) + " Hz");
        // Filled before the read callback is set, because `on_read` uses it without testing for
        // null.
        m_capture = std::make_unique<CaptureState>();
        m_capture->emit = emit;
        m_capture->samples = std::move(samples);
        m_capture->running = std::move(running);
        m_capture->channels = spec.channels;
        m_capture->sample_rate = spec.rate;
        // With a null map the library picks a default layout for the channel count.
        m_stream = pa_stream_new(m_context, "Dictation", &spec, pa_channel_map_valid(&m_map) ? &m_map : nullptr);
        if (!m_stream)
            return Error(open_text + pulse_text(m_context));
        pa_stream_set_state_callback(m_stream, on_stream_state, this);
        pa_stream_set_read_callback(m_stream, on_read, this);
        return base::ok();
    }

    Result<void> play() override
    {
        Lock lock(m_loop);
        pa_buffer_attr attr;
        attr.maxlength = uint32_t(-1);
        attr.tlength = uint32_t(-1);
        attr.prebuf = uint32_t(-1);
        attr.minreq = uint32_t(-1);
        // The size is in bytes: a stereo float frame takes 8, so 512 frames make 4096. The fields
        // set to -1 leave the choice to the server.
        attr.fragsize = fragment_frames * uint32_t(pa_frame_size(pa_stream_get_sample_spec(m_stream)));
        if (pa_stream_connect_record(m_stream, m_source.c_str(), &attr, PA_STREAM_ADJUST_LATENCY) < 0)
            return Error(pulse_text(m_context));
        for (;;) {
            auto s = pa_stream_get_state(m_stream);
            if (s == PA_STREAM_READY)
                break;
            if (!PA_STREAM_IS_GOOD(s))
                return Error(pulse_text(m_context));
            pa_threaded_mainloop_wait(m_loop);
        }
        // Set only once the stream is ready, so a failure while connecting is answered by `play`
        // alone and not printed by `on_stream_state` as well.
        m_playing = true;
        return base::ok();
    }

private:
    struct Lock {
        pa_threaded_mainloop* loop;
        explicit Lock(pa_threaded_mainloop* l) : loop(l) { pa_threaded_mainloop_lock(loop); }
        ~Lock() { pa_threaded_mainloop_unlock(loop); }
    };

    // Needs the loop's lock held, and consumes the reference to `op`. The operation's state is
    // tested as well as `m_done`, because an operation cancelled by a lost connection never runs
    // its callback.
    void wait_for(pa_operation* op)
    {
        while (!m_done && pa_operation_get_state(op) == PA_OPERATION_RUNNING)
            pa_threaded_mainloop_wait(m_loop);
        pa_operation_unref(op);
    }

    static void on_context_state(pa_context*, void* self)
    {
        pa_threaded_mainloop_signal(static_cast<PulseStream*>(self)->m_loop, 0);
    }

    // `info` is null when the request failed; `m_source` then stays empty, but the wait still has
    // to end. The name is copied because it lives only as long as this call.
    static void on_server_info(pa_context*, pa_server_info const* info, void* p)
    {
        auto* self = static_cast<PulseStream*>(p);
        if (info && info->default_source_name)
            self->m_source = info->default_source_name;
        self->m_done = true;
        pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    // Called once for the source and again with `eol` set and no `info`. A negative `eol` reports
    // an error and ends the wait too, leaving `m_found` false.
    static void on_source_info(pa_context*, pa_source_info const* info, int eol, void* p)
    {
        auto* self = static_cast<PulseStream*>(p);
        if (info && !self->m_found) {
            self->m_found = true;
            self->m_spec = info->sample_spec;
            self->m_map = info->channel_map;
            self->m_monitor = info->monitor_of_sink != PA_INVALID_INDEX;
        }
        if (eol) {
            self->m_done = true;
            pa_threaded_mainloop_signal(self->m_loop, 0);
        }
    }

    static void on_stream_state(pa_stream* s, void* p)
    {
        auto* self = static_cast<PulseStream*>(p);
        // The stream's error callback: a failure while recording is told
        // on standard error, and the recording goes on with what it has.
        if (self->m_playing && pa_stream_get_state(s) == PA_STREAM_FAILED)
            std::fprintf(stderr, "voice input error: %s\n", pulse_text(self->m_context).c_str());
        pa_threaded_mainloop_signal(self->m_loop, 0);
    }

    // Several fragments may be queued by the time this runs, so it reads until none is left.
    static void on_read(pa_stream* s, size_t, void* p)
    {
        auto* self = static_cast<PulseStream*>(p);
        while (pa_stream_readable_size(s) > 0) {
            void const* data = nullptr;
            size_t bytes = 0;
            if (pa_stream_peek(s, &data, &bytes) < 0) {
                std::fprintf(stderr, "voice input error: %s\n", pulse_text(self->m_context).c_str());
                return;
            }
            // No bytes means an empty queue, with nothing to drop. A hole has a length but null
            // data and must still be dropped, or the next peek would return it again.
            if (bytes == 0)
                return;
            // A hole (data lost by the server) has no samples to hand on.
            if (data)
                capture_callback(*self->m_capture, static_cast<float const*>(data), bytes / sizeof(float));
            pa_stream_drop(s);
        }
    }

    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_stream* m_stream = nullptr;
    // Used by the loop's thread once the stream records; the destructor stops that thread before
    // this member is freed.
    std::unique_ptr<CaptureState> m_capture;
    // Filled by the loop's callbacks while `open` waits (the loop's lock
    // guards them).
    bool m_done = false;
    bool m_found = false;
    bool m_monitor = false;
    bool m_playing = false;
    std::string m_source;
    pa_sample_spec m_spec {};
    pa_channel_map m_map {};
};

} // namespace

// On an error the half-built stream is destroyed here. On success nothing is recorded until `play`
// connects the stream.
Result<std::unique_ptr<InputStream>> build_stream(
    EventSink const& emit, std::shared_ptr<Samples> samples, std::shared_ptr<std::atomic<bool>> running)
{
    auto stream = std::make_unique<PulseStream>();
    if (auto r = stream->open(emit, std::move(samples), std::move(running)); !r)
        return r.error();
    return std::unique_ptr<InputStream>(std::move(stream));
}

} // namespace voice
