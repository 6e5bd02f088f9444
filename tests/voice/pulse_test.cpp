// Recording through a real PulseAudio server started by the test, under its
// own runtime folder, whose default source is a pipe fed known samples.
#include "voice.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <deque>
#include <thread>

namespace {

namespace fs = std::filesystem;
using json = Json;
using namespace std::chrono_literals;
using List = std::vector<std::pair<std::string, json>>;

// The list is filled by the sink and read by the waiting test, both under `lock`. The sink keeps a
// pointer to this object, so an Events must outlive the recording that was given its sink.
struct Events {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<std::pair<std::string, json>> list;
    voice::EventSink sink()
    {
        return [this](std::string const& name, json const& payload) {
            std::lock_guard g(lock);
            list.emplace_back(name, payload);
            changed.notify_all();
        };
    }
    template<typename P>
    bool wait_until(P pred, std::chrono::seconds limit = 60s)
    {
        // `pred` runs with `lock` held, so it must not take the lock itself. It gets the whole
        // list from the start, so events that arrived before the wait count too. On timeout the
        // result is whatever `pred` says at that moment.
        std::unique_lock g(lock);
        return changed.wait_for(g, limit, [&] { return pred(list); });
    }
    static size_t count(std::vector<std::pair<std::string, json>> const& l, std::string const& name)
    {
        size_t n = 0;
        for (auto const& e : l)
            n += e.first == name;
        return n;
    }
    static float last_seconds(std::vector<std::pair<std::string, json>> const& l)
    {
        // Searched from the newest event back. With no level event yet the result is 0, so a wait
        // for some number of seconds simply goes on.
        for (auto it = l.rbegin(); it != l.rend(); ++it)
            if (it->first == voice::level_event)
                return it->second["seconds"].get<float>();
        return 0;
    }
};

// Writes frames into the pipe source: queued blocks first, else the idle
// block, paced at a few times real time unless told to hurry.
struct Feeder {
    int fd = -1;
    uint32_t rate;
    uint16_t channels;
    std::mutex lock;
    std::deque<std::vector<float>> queue; // guarded by `lock`
    std::vector<float> idle;              // guarded by `lock`
    bool hurry = false;                   // guarded by `lock`
    size_t queued_written = 0;            // guarded by `lock`
    std::atomic<bool> stop { false };
    std::thread thread;

    // A non-blocking open for writing needs a reader at the other end of the pipe, so a Feeder is
    // made only after the server has started.
    Feeder(fs::path const& fifo, uint32_t r, uint16_t c) : rate(r), channels(c)
    {
        // Non-blocking, so that the feeder can stop while the server has
        // stopped reading (no recording stream left).
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        thread = std::thread([this] { run(); });
    }
    ~Feeder()
    {
        // The thread still uses `fd`, so it is told to stop and joined before the descriptor is
        // closed.
        stop = true;
        thread.join();
        ::close(fd);
    }
    void run()
    {
        while (!stop) {
            std::vector<float> block;
            bool from_queue = false, fast;
            {
                std::lock_guard g(lock);
                fast = hurry;
                // A queued block is moved out and so is sent once, while `idle` is copied and
                // repeats for as long as the queue is empty. Either way the block is local, and
                // the slow writes below run without the lock.
                if (!queue.empty()) {
                    block = std::move(queue.front());
                    queue.pop_front();
                    from_queue = true;
                } else
                    block = idle;
            }
            // Until the test sets `idle` there is nothing to send; the short sleep keeps the loop
            // from spinning.
            if (block.empty()) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            auto const* p = reinterpret_cast<char const*>(block.data());
            size_t left = block.size() * sizeof(float);
            // A write may take only part of the block, even ending inside a sample. Going on from
            // the exact byte keeps the following samples aligned.
            while (left > 0 && !stop) {
                ssize_t n = ::write(fd, p, left);
                // The pipe is full. The wait is limited to 20 ms so that `stop` is noticed even if
                // nobody reads any more.
                if (n < 0 && errno == EAGAIN) {
                    struct pollfd pfd { fd, POLLOUT, 0 };
                    ::poll(&pfd, 1, 20);
                    continue;
                }
                if (n <= 0)
                    return;
                p += n;
                left -= size_t(n);
            }
            if (from_queue) {
                std::lock_guard g(lock);
                ++queued_written;
            }
            // For example, 800 mono samples at 16000 Hz are 50 ms of sound and give a pause of
            // 12.5 ms. Dividing by `channels` counts frames, so stereo is paced the same way.
            if (!fast) // about four times real time
                std::this_thread::sleep_for(std::chrono::microseconds(
                    uint64_t(block.size() / channels) * 1'000'000 / rate / 4));
        }
    }
};

// One PulseAudio server with a pipe source "mic" of the given format as its
// default source; the client side of this process talks to it only.
struct PulseServer {
    // Declared first because `socket` and `fifo` are built from its path. It is also destroyed
    // last, after the destructor body has stopped the server.
    test_support::TempDir tmp { "kelo-pulse" };
    pid_t pid = -1;
    fs::path socket = tmp.path / "native";
    fs::path fifo = tmp.path / "mic";

    // Succeeds once both the socket and the pipe exist. It fails if the server exits early or
    // after 300 tries of 50 ms, about 15 seconds; in the latter case `pid` stays set, so the
    // destructor still ends the process.
    bool start(uint32_t rate, uint16_t channels)
    {
        fs::create_directories(tmp.path / "runtime");
        std::string native = "module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1";
        // The pipe carries bare samples with no header, so format, rate and channels here must
        // match what the Feeder writes: 32-bit floats, interleaved.
        std::string pipe = "module-pipe-source source_name=mic file=" + fifo.string() + " format=float32le rate="
                           + std::to_string(rate) + " channels=" + std::to_string(channels);
        // Everything the child needs is made before the fork: a child of a
        // threaded process may only exec.
        std::vector<std::string> env = {
            "HOME=" + tmp.path.string(), "XDG_RUNTIME_DIR=" + tmp.path.string(),
            "PULSE_RUNTIME_PATH=" + (tmp.path / "runtime").string(), "PULSE_STATE_PATH=" + (tmp.path / "state").string(),
            std::string("PATH=") + (::getenv("PATH") ? ::getenv("PATH") : "/usr/bin:/bin"),
        };
        // `-n` skips the default startup script, so only the modules named here are loaded, and
        // the negative idle time keeps the server running while no client is connected.
        std::vector<std::string> args = { "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1",
            "--use-pid-file=no", "--disable-shm=yes", "--load=" + native, "--load=" + pipe, "--load=module-null-sink" };
        // These hold pointers into the strings of `env` and `args`, which must stay unchanged
        // until the exec. Both arrays end with a null pointer, as execve requires.
        std::vector<char*> envp, argv;
        for (auto& e : env)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // The descriptor itself closes on exec, but the copies made by dup2 do not inherit that
        // flag, so the server keeps its output and error streams.
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        pid = ::fork();
        if (pid == 0) {
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execve("/usr/bin/pulseaudio", argv.data(), envp.data());
            ::_exit(127);
        }
        ::close(null);
        for (int i = 0; i < 300; ++i) {
            struct stat st;
            if (::stat(socket.c_str(), &st) == 0 && ::stat(fifo.c_str(), &st) == 0) {
                ::setenv("PULSE_SERVER", ("unix:" + socket.string()).c_str(), 1);
                return true;
            }
            // The child has exited and is now reaped. Its number may be reused, so it is forgotten
            // here and the destructor won't signal it.
            if (::waitpid(pid, nullptr, WNOHANG) == pid) {
                pid = -1;
                return false;
            }
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    ~PulseServer()
    {
        ::unsetenv("PULSE_SERVER");
        // The check matters: kill with -1 would signal every process the user may signal. Waiting
        // afterwards makes sure the server is gone before its folder is.
        if (pid > 0) {
            ::kill(pid, SIGTERM);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

struct Recording : ::testing::Test {
    PulseServer server;
    voice::VoiceState state;
    Events events;
    // Runs before the members are destroyed, so a recording left over from a failed assertion is
    // cancelled while `events` still exists for its sink.
    void TearDown() override { (void)voice::voice_cancel(state); }
};

TEST_F(Recording, SixteenKilohertzMonoKeepsEverySampleAndReportsTheLevel)
{
    ASSERT_TRUE(server.start(16000, 1));
    Feeder feed(server.fifo, 16000, 1);
    {
        std::lock_guard g(feed.lock);
        feed.idle.assign(800, 0.0f);
    }
    ASSERT_TRUE(voice::voice_start(state, events.sink()).has_value());
    // Silence flows first; then a block of known length and level.
    ASSERT_TRUE(events.wait_until([](List const& l) { return Events::count(l, voice::level_event) >= 2; }));
    // 2.5 seconds at 16000 Hz. The value 0.25 is exact in a float, so the samples can later be
    // compared for equality.
    size_t const block = 40000;
    {
        std::lock_guard g(feed.lock);
        feed.queue.emplace_back(block, 0.25f);
    }
    ASSERT_TRUE(events.wait_until([](List const& l) {
        for (auto const& e : l)
            if (e.first == voice::level_event && e.second["level"].get<float>() > 0.7f)
                return true;
        return false;
    }));
    float seen = 0;
    ASSERT_TRUE(events.wait_until([&](List const& l) {
        // Recomputed at each level event, so the final value describes the newest one: levels 0,
        // 0.75, 0 give true, but 0, 0 or 0, 0.75 give false. True means the block has passed
        // through completely.
        bool quiet_again = false;
        bool loud = false;
        for (auto const& e : l)
            if (e.first == voice::level_event) {
                loud = loud || e.second["level"].get<float>() > 0.7f;
                quiet_again = loud && e.second["level"].get<float>() == 0.0f;
            }
        seen = Events::last_seconds(l);
        return quiet_again;
    }));
    auto samples = voice::take_recording(state);
    ASSERT_TRUE(samples.has_value());
    auto const& s = samples.value();
    EXPECT_GE(float(s.size()) / 16000.0f, seen);
    // If nothing matches, `first` equals the size, which the next check catches. The right count
    // together with an unbroken run from `first` rules out lost, repeated and displaced samples.
    size_t first = std::find(s.begin(), s.end(), 0.25f) - s.begin();
    ASSERT_LT(first, s.size());
    size_t loud = std::count(s.begin(), s.end(), 0.25f);
    EXPECT_EQ(loud, block) << "every sample of the block arrives once";
    for (size_t i = first; i < first + block; ++i)
        ASSERT_EQ(s[i], 0.25f) << "at " << i;
    for (size_t i = 0; i < s.size(); ++i) {
        if (i < first || i >= first + block)
            ASSERT_EQ(s[i], 0.0f) << "at " << i;
    }
    std::lock_guard g(events.lock);
    for (auto const& e : events.list)
        if (e.first == voice::level_event) {
            // Only silence and the level of the 0.25 samples are accepted, so an event spanning an
            // edge of the block may not report something in between.
            float level = e.second["level"].get<float>();
            EXPECT_TRUE(level == 0.0f || std::fabs(level - 0.75f) < 1e-6) << level;
        }
}

TEST_F(Recording, FortyEightKilohertzStereoBecomesAMonoMixAtSixteenKilohertz)
{
    ASSERT_TRUE(server.start(48000, 2));
    Feeder feed(server.fifo, 48000, 2);
    // Left: a 1 kHz sine of amplitude 0.5; right: a constant 0.1.
    std::vector<float> second;
    // One second of interleaved frames. It holds exactly 1000 sine periods, so the block can
    // repeat without a jump in the wave.
    for (size_t i = 0; i < 48000; ++i) {
        second.push_back(0.5f * float(std::sin(2 * M_PI * 1000 * double(i) / 48000)));
        second.push_back(0.1f);
    }
    {
        std::lock_guard g(feed.lock);
        feed.idle = second;
    }
    ASSERT_TRUE(voice::voice_start(state, events.sink()).has_value());
    ASSERT_TRUE(events.wait_until([](List const& l) { return Events::last_seconds(l) >= 3.0f; }));
    auto samples = voice::take_recording(state);
    ASSERT_TRUE(samples.has_value());
    auto const& s = samples.value();
    ASSERT_GE(s.size(), 48000u);
    double sum = 0;
    // Both start beyond the expected range, so the first sample replaces them.
    float lo = 1, hi = -1;
    size_t up = 0;
    for (size_t i = 0; i < s.size(); ++i) {
        sum += s[i];
        lo = std::min(lo, s[i]);
        hi = std::max(hi, s[i]);
        // 0.05 is the middle of the mixed wave, since the constant right channel lifts it above
        // zero.
        if (i > 0 && s[i - 1] < 0.05f && s[i] >= 0.05f)
            ++up;
    }
    EXPECT_NEAR(sum / double(s.size()), 0.05, 0.005); // (sine + 0.1) / 2
    // The peaks of the mix are (0.5 + 0.1) / 2 = 0.30 and (-0.5 + 0.1) / 2 = -0.20.
    EXPECT_NEAR(hi, 0.30f, 0.01f);
    EXPECT_NEAR(lo, -0.20f, 0.01f);
    // One rising crossing per period: 1000 per second of stored audio,
    // slightly fewer since every buffer restarts at its first frame.
    double hz = double(up) / (double(s.size()) / 16000.0);
    // For example, 2970 crossings in 48000 samples, or 3 seconds, give 990 Hz.
    EXPECT_GT(hz, 960.0);
    EXPECT_LT(hz, 1010.0);
}

TEST_F(Recording, MoreThanTwoMinutesWrittenFastStopAtTheCapWithOneFullEvent)
{
    ASSERT_TRUE(server.start(16000, 1));
    Feeder feed(server.fifo, 16000, 1);
    {
        std::lock_guard g(feed.lock);
        // Without the pause, one-second blocks go out as fast as the server reads them.
        feed.hurry = true;
        feed.idle.assign(16000, 0.125f);
    }
    ASSERT_TRUE(voice::voice_start(state, events.sink()).has_value());
    ASSERT_TRUE(events.wait_until([](List const& l) { return Events::count(l, voice::full_event) >= 1; }, 120s))
        << "recorded " << Events::last_seconds(events.list) << " s";
    EXPECT_FALSE(state.session->running->load());
    // The session stays until it is stopped: a new start is refused.
    auto again = voice::voice_start(state, events.sink());
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "Already recording");
    std::this_thread::sleep_for(300ms); // more audio keeps arriving meanwhile
    auto samples = voice::take_recording(state);
    ASSERT_TRUE(samples.has_value());
    // The recording may pass the cap by part of a buffer, but by no more than `buffer_slack`.
    EXPECT_GE(samples.value().size(), voice::MAX_RECORDING_SAMPLES);
    EXPECT_LE(samples.value().size(), voice::MAX_RECORDING_SAMPLES + voice::buffer_slack);
    std::lock_guard g(events.lock);
    // Counted after the extra audio, so reaching the cap must not be reported again.
    EXPECT_EQ(Events::count(events.list, voice::full_event), 1u);
}

TEST(RecordingWithoutServer, NoSoundServerMeansNoMicrophone)
{
    // Nothing listens at the path built from this new folder, so the connection has to fail.
    test_support::TempDir tmp("kelo-nopulse");
    ::setenv("PULSE_SERVER", ("unix:" + (tmp.path / "missing").string()).c_str(), 1);
    voice::VoiceState state;
    Events events;
    auto r = voice::voice_start(state, events.sink());
    ::unsetenv("PULSE_SERVER");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "No microphone was found.");
    // A failed start must leave no session behind, or the next start would be refused as already
    // recording.
    EXPECT_FALSE(state.session.has_value());
}

} // namespace
