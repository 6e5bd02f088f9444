// Downloads against the stand-in server on loopback, into real files in a
// temporary app-data folder, with the fixture model as the served file.
#include "download.h"

#include "standin.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Drives real downloads and compares three records of each outcome: the events that reached the
// sink, the files left in the folder, and the requests the server logged. A test usually seeds a
// target or ".part" file, builds arguments with `args`, and calls `run`, which blocks until the
// transfer has ended; tests that cancel or collide use `run_async` and `Events::wait_for` to act
// at a known point in the body. Transfers of one fixture share `state` and `options`, so a second
// download in the same test gets its own `Events` to keep the check for one finished event
// meaningful.
fs::path const fixtures = KELO_FIXTURES_DIR;
std::string const model_name = "stories260k.gguf";
// Written out rather than measured, because expected texts and requests below are derived from it;
// `SetUp` stops the test when the fixture file has another size.
uint64_t const model_size = 1185344;

using test_support::read_file;
using test_support::write_file;

std::string const& model()
{
    // Read once on the first call and kept until the program ends, so the returned reference stays
    // valid and the tests share one copy.
    static std::string const bytes = read_file(fixtures / model_name);
    return bytes;
}

// One call of the sink. `text` is dumped from the ordered payload before it is stored as `Json`,
// so checks on key order must use `text`; `at` is the arrival time, used to measure the spacing of
// progress events.
struct Event {
    std::string name;
    Json payload;
    std::string text; // as the page receives it
    Clock::time_point at;
};

// Records every event the downloader sends, from any thread.
class Events {
public:
    // The returned function captures `this`, so the recorder must outlive any transfer that holds
    // the sink. A transfer on another thread therefore has to be joined before its `Events` goes
    // away.
    download::EventSink sink()
    {
        return [this](std::string const& name, OrderedJson const& payload) {
            std::lock_guard lock(m_mutex);
            // The time is taken under the lock, so `at` never decreases along the vector.
            m_events.push_back({ name, payload, payload.dump(), Clock::now() });
            m_changed.notify_all();
        };
    }

    // Returns a copy, which lets a test walk the events without the lock while a transfer may
    // still be adding more.
    std::vector<Event> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_events;
    }

    std::vector<Event> named(std::string const& name) const
    {
        std::vector<Event> out;
        for (auto const& e : all())
            if (e.name == name)
                out.push_back(e);
        return out;
    }

    std::vector<Event> progress() const { return named(download::progress_event); }

    // The one finished event; fails the test when there is not exactly one.
    Json finished() const
    {
        auto f = named(download::finished_event);
        // A non-fatal check, since a fatal one cannot be used in a function that returns a value.
        // With no event the result is an empty `Json`, so `back()` is never called on an empty
        // vector.
        EXPECT_EQ(f.size(), 1u);
        return f.empty() ? Json() : f.back().payload;
    }

    // Waits until `pred` holds over the events so far; false after `limit`.
    bool wait_for(std::function<bool(std::vector<Event> const&)> const& pred, std::chrono::milliseconds limit = 5s)
    {
        // The predicate runs with `m_mutex` held and must look at the vector it is given; calling
        // `all()` or `named()` from it would lock the same mutex twice. Events that arrived before
        // the call count too.
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, limit, [&] { return pred(m_events); });
    }

private:
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Event> m_events;
};

// Whole payloads are compared, so a missing key, an extra key or a wrong flag fails a test as
// surely as a wrong text.
Json failure(std::string const& id, std::string const& text)
{
    return { { "id", id }, { "ok", false }, { "cancelled", false }, { "error", text } };
}

Json success(std::string const& id)
{
    return { { "id", id }, { "ok", true }, { "cancelled", false }, { "error", nullptr } };
}

// A cancel is neither a success nor an error: `ok` is false and `error` stays null, which is how a
// listener can tell it from a failure.
Json cancelled(std::string const& id)
{
    return { { "id", id }, { "ok", false }, { "cancelled", true }, { "error", nullptr } };
}

class DownloadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure here keeps the test body from running, so a missing or changed fixture
        // is reported once instead of as a series of odd download errors.
        ASSERT_EQ(model().size(), model_size) << "fixture missing in " << fixtures;
        app_data = root / "app";
        fs::create_directories(app_data);
        auto s = standin::Server::start({ .fixtures = fixtures });
        ASSERT_TRUE(s.has_value()) << s.error().text();
        server = std::move(s.value());
        options.loopback_http = download::LoopbackHttp::Allowed;
        // Long enough not to end the slow transfers by itself. The stall test lowers it, and the
        // test of a cancel during a stall relies on it being longer than its own limits.
        options.stall_timeout = 30s;
    }

    void TearDown() override { server.reset(); }

    // `size` is what the caller expects, not what the server will send, so tests can make the two
    // disagree. The id is "m1" unless a test changes it, and the unset `dir` selects "models".
    download::StartArgs args(std::string const& path, uint64_t size = model_size, std::string name = "model.gguf")
    {
        return { .id = "m1", .url = server->url(path), .filename = std::move(name), .expected_size = size, .dir = {} };
    }

    base::Result<void> run(download::StartArgs const& a)
    {
        return download::start(state, app_data, a, events.sink(), options);
    }

    // Runs a download on a thread of its own, as the shell's task pool does.
    std::thread run_async(download::StartArgs a)
    {
        // The arguments are captured by value because the caller's may be gone before the thread
        // reads them. The fixture is captured by pointer, so the thread must be joined before the
        // test ends. A cancelled transfer still answers Ok, so the check inside holds for it too.
        return std::thread([this, a] {
            auto r = run(a);
            EXPECT_TRUE(r.has_value()) << r.error().text();
        });
    }

    fs::path models() const { return app_data / "models"; }

    test_support::TempDir tmp { "kelo-download" };
    // Initialised from `tmp`, so it must stay declared after it. `app_data` is a folder below it,
    // which leaves room to detect files written beside the app-data folder.
    fs::path const root = tmp.path;
    fs::path app_data;
    std::unique_ptr<standin::Server> server;
    download::DownloadState state;
    download::Options options;
    Events events;
};

TEST_F(DownloadTest, FetchesTheWholeFileAndMovesItInPlace)
{
    auto r = run(args("/files/" + model_name));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(events.finished(), success("m1"));
    EXPECT_EQ(read_file(models() / "model.gguf"), model());
    EXPECT_FALSE(fs::exists(models() / "model.gguf.part"));
    EXPECT_TRUE(state.active.empty());

    auto all = events.all();
    // Guards the index `size() - 2` below: at least one progress event must come before the
    // finished one.
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all.back().name, download::finished_event);
    auto last = all[all.size() - 2];
    EXPECT_EQ(last.name, download::progress_event);
    EXPECT_EQ(last.payload["received"], model_size);
    EXPECT_EQ(last.payload["total"], model_size);
    EXPECT_EQ(last.payload["id"], "m1");
    EXPECT_GT(last.payload["bytesPerSec"].get<double>(), 0.0);
    ASSERT_EQ(server->requests().size(), 1u);
    // An empty range means that the request asked for the whole file.
    EXPECT_EQ(server->requests()[0].range, "");

    // The payloads' keys go out in the order of the page's types.
    EXPECT_EQ(all.back().text, R"({"id":"m1","ok":true,"cancelled":false,"error":null})");
    // The rate differs from run to run, so its tail is cut from the text itself and put back into
    // the expected string. The comparison then pins the first three keys, their values and the
    // place of the rate after them.
    std::string rate = last.text.substr(last.text.find("\"bytesPerSec\":"));
    EXPECT_EQ(last.text, R"({"id":"m1","received":1185344,"total":1185344,)" + rate);
    EXPECT_EQ(rate.back(), '}');
}

TEST_F(DownloadTest, AFailedFinishKeepsItsKeyOrder)
{
    // The result is Ok although the server answers 404: it says that the transfer ended, and the
    // failure is read from the event.
    ASSERT_TRUE(run(args("/status/404")).has_value());
    auto failed = events.named(download::finished_event);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].text, R"({"id":"m1","ok":false,"cancelled":false,"error":"Download failed with HTTP 404"})");
}

TEST_F(DownloadTest, ResumeAppendsAndCountsTheResumedBytes)
{
    uint64_t const have = 500000;
    write_file(models() / "model.gguf.part", model().substr(0, have));
    ASSERT_TRUE(run(args("/files/" + model_name)).has_value());
    EXPECT_EQ(events.finished(), success("m1"));
    EXPECT_EQ(read_file(models() / "model.gguf"), model());

    auto requests = server->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].range, "bytes=500000-");
    // The server sends just the rest, 1185344 - 500000 = 685344 bytes, so the kept part is not
    // fetched again.
    EXPECT_EQ(requests[0].bytes_sent, model_size - have);
    auto progress = events.progress();
    ASSERT_FALSE(progress.empty());
    // The first report already counts the 500000 resumed bytes; a count that began at zero for the
    // new request would make the progress jump back.
    EXPECT_GT(progress.front().payload["received"].get<uint64_t>(), have);
}

TEST_F(DownloadTest, AServerIgnoringRangeRestartsTheFileFromZero)
{
    // Zero bytes instead of the model's own: if the full body were appended to them, or they were
    // kept as the file's start, the final comparison would fail.
    write_file(models() / "model.gguf.part", std::string(500000, '\0'));
    ASSERT_TRUE(run(args("/norange/" + model_name)).has_value());
    EXPECT_EQ(events.finished(), success("m1"));
    EXPECT_EQ(read_file(models() / "model.gguf"), model());
    EXPECT_EQ(server->requests().at(0).range, "bytes=500000-");
}

TEST_F(DownloadTest, APartialFileAsLargeAsTheFileOrA416RestartsOnce)
{
    // Too large a partial file: no Range is asked at all.
    write_file(models() / "model.gguf.part", std::string(model_size + 10, 'x'));
    ASSERT_TRUE(run(args("/files/" + model_name)).has_value());
    EXPECT_EQ(events.finished(), success("m1"));
    EXPECT_EQ(read_file(models() / "model.gguf"), model());
    EXPECT_EQ(server->requests().at(0).range, "");

    // A server that answers 416 to everything: one retry from zero, then the error.
    Events second;
    // This partial file is smaller than the expected size, so the first request does ask for a
    // range, and it is the answer 416 that causes the restart.
    write_file(models() / "b.gguf.part", std::string(1000, 'x'));
    auto b = args("/range416/" + model_name, model_size, "b.gguf");
    ASSERT_TRUE(download::start(state, app_data, b, second.sink(), options).has_value());
    EXPECT_EQ(second.finished(), failure("m1", "Download failed with HTTP 416"));
    auto requests = server->requests();
    // One request belongs to the first download; the other two are the ranged try and the single
    // retry without a range.
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[1].range, "bytes=1000-");
    EXPECT_EQ(requests[2].range, "");
    // The retry failed before any body was accepted, so the old bytes must still be there.
    // Emptying the file before the answer is known would lose them.
    EXPECT_EQ(read_file(models() / "b.gguf.part"), std::string(1000, 'x'));
}

TEST_F(DownloadTest, ErrorAnswersEndWithOneFinishedEventAndNoProgress)
{
    struct Case {
        std::string path;
        std::string error;
    };
    // 204 is a success status without a body, so it passes the status check and fails on the byte
    // count instead, with 0 bytes received.
    Case const cases[] = {
        { "/files/absent.gguf", "Download failed with HTTP 404" },
        { "/status/500", "Download failed with HTTP 500" },
        { "/status/204", "Download incomplete (0 of 1185344 bytes). Resume to continue." },
    };
    for (auto const& c : cases) {
        Events ev;
        auto a = args(c.path);
        ASSERT_TRUE(download::start(state, app_data, a, ev.sink(), options).has_value()) << c.path;
        EXPECT_EQ(ev.finished(), failure("m1", c.error)) << c.path;
        // At most one progress event is accepted, and only for 204; the two HTTP errors must send
        // none.
        EXPECT_TRUE(ev.progress().size() <= 1 && (ev.progress().empty() || c.path == "/status/204")) << c.path;
        EXPECT_FALSE(fs::exists(models() / "model.gguf")) << c.path;
    }
    // An empty ".part" file is accepted, but one with bytes would mean that an error page had been
    // stored as model data.
    EXPECT_FALSE(fs::exists(models() / "model.gguf.part") && fs::file_size(models() / "model.gguf.part") > 0);

    // No answer at all: the HTTP client's own text.
    Events ev;
    auto a = args("/files/" + model_name);
    // Port 1 is expected to have no listener, so the connection itself fails. Only the start of
    // the text is compared, as the rest comes from the HTTP client and can vary.
    a.url = "http://127.0.0.1:1/files/" + model_name;
    ASSERT_TRUE(download::start(state, app_data, a, ev.sink(), options).has_value());
    auto f = ev.finished();
    EXPECT_EQ(f["ok"], false);
    EXPECT_TRUE(f["error"].get<std::string>().starts_with("Failed to connect to 127.0.0.1 port 1")) << f.dump();
    EXPECT_TRUE(ev.progress().empty());
}

TEST_F(DownloadTest, ACompleteTargetAnswersAtOnceWithoutARequest)
{
    // The filler has the right size and the wrong content, which shows that a target counts as
    // complete by its size alone.
    write_file(models() / "model.gguf", std::string(model_size, 'z'));
    write_file(models() / "model.gguf.part", "left alone");
    ASSERT_TRUE(run(args("/files/" + model_name)).has_value());
    EXPECT_EQ(events.finished(), success("m1"));
    EXPECT_TRUE(events.progress().empty());
    EXPECT_TRUE(server->requests().empty());
    EXPECT_EQ(read_file(models() / "model.gguf.part"), "left alone");
}

TEST_F(DownloadTest, CancelMidBodyKeepsExactlyTheBytesWritten)
{
    // At 4096 bytes every 20 ms the model needs 290 chunks, or about 5.8 seconds, which leaves
    // time to cancel in the middle.
    auto a = args("/slow/" + model_name + "?chunk=4096&ms=20");
    std::thread t = run_async(a);
    ASSERT_TRUE(events.wait_for([](auto const& ev) {
        // A finished event has no "received" key; the default of 0 makes it count as not there yet
        // instead of failing the lookup. 16384 bytes are four chunks.
        return !ev.empty() && ev.back().payload.value("received", uint64_t(0)) >= 16384;
    }));
    ASSERT_TRUE(download::cancel(state, "m1").has_value());
    // The file and the events are read after the join, when nothing can write to them any more.
    t.join();
    EXPECT_EQ(events.finished(), cancelled("m1"));
    EXPECT_TRUE(state.active.empty());

    auto part = read_file(models() / "model.gguf.part");
    // The file may hold more than the last report said, since chunks written between two spaced
    // reports are not announced one by one.
    EXPECT_GE(part.size(), events.progress().back().payload["received"].get<uint64_t>());
    EXPECT_LT(part.size(), model_size);
    EXPECT_EQ(part, model().substr(0, part.size()));
    EXPECT_FALSE(fs::exists(models() / "model.gguf"));

    // A later start resumes from the kept bytes and ends with the same file.
    Events again;
    ASSERT_TRUE(download::start(state, app_data, args("/files/" + model_name), again.sink(), options).has_value());
    EXPECT_EQ(again.finished(), success("m1"));
    EXPECT_EQ(read_file(models() / "model.gguf"), model());
    // The offset asked for is the size of the kept file, not the last number reported to the page.
    EXPECT_EQ(server->requests().back().range, "bytes=" + std::to_string(part.size()) + "-");
}

TEST_F(DownloadTest, CancelDuringAStallFinishesPromptly)
{
    // The server sends 4096 bytes, then nothing for 30 seconds; the
    // transfer's own stall limit is 30 seconds too. A cancel that waited
    // for data would end with one of them.
    auto a = args("/stall/" + model_name + "?after=4096&seconds=30");
    std::thread t = run_async(a);
    ASSERT_TRUE(events.wait_for([](auto const& ev) {
        return !ev.empty() && ev.back().name == download::progress_event && ev.back().payload["received"] == 4096;
    }, 20s)) << "the stall's first bytes";
    // Taken before the cancel, so the measured time covers the call as well as the wait for the
    // finished event.
    auto asked = Clock::now();
    ASSERT_TRUE(download::cancel(state, "m1").has_value());
    // Waits for the event instead of the join, so a cancel that goes unnoticed fails after 20
    // seconds, before either 30-second limit could end the transfer and hide it.
    ASSERT_TRUE(events.wait_for(
        [](auto const& ev) { return !ev.empty() && ev.back().name == download::finished_event; }, 20s));
    // Prompt: well inside the stall, with room for a loaded machine.
    EXPECT_LT(Clock::now() - asked, 10s);
    t.join();
    EXPECT_EQ(events.finished(), cancelled("m1"));
    EXPECT_EQ(fs::file_size(models() / "model.gguf.part"), 4096u);
}

TEST_F(DownloadTest, AStalledTransferEndsAfterTheTimeOutAndFreesItsId)
{
    // The server stalls for 30 seconds; the transfer gives up after 1.
    options.stall_timeout = 1s;
    // Two kinds of silence: a body that stops after 4096 bytes, and an address that never answers.
    // Both must end through the same limit with the same text.
    for (std::string path : { "/stall/" + model_name + "?after=4096", std::string("/hang") }) {
        Events ev;
        auto began = Clock::now();
        ASSERT_TRUE(download::start(state, app_data, args(path), ev.sink(), options).has_value());
        auto took = Clock::now() - began;
        // The clock started before the transfer, so a run shorter than the limit would mean that
        // it gave up too early.
        EXPECT_GE(took, 1s) << path;
        EXPECT_LT(took, 15s) << path;
        auto f = ev.finished();
        EXPECT_EQ(f["ok"], false) << path;
        EXPECT_EQ(f["cancelled"], false) << path;
        EXPECT_EQ(f, failure("m1", "Download stalled: nothing received for 1 seconds. Resume to continue.")) << path;
        EXPECT_TRUE(state.active.empty()) << path;
    }
}

TEST_F(DownloadTest, ShortAndOverlongBodiesEndIncomplete)
{
    // An empty `error` means that the text is built from the size of the file found afterwards; an
    // unset `part_size` means that this size depends on how the data was split into chunks.
    struct Case {
        std::string path;
        uint64_t expected;
        std::string error;
        std::optional<uint64_t> part_size;
    };
    Case const cases[] = {
        // Content-Length larger than the body: the half that came is kept.
        { "/short/" + model_name, model_size, "Download incomplete (592672 of 1185344 bytes). Resume to continue.",
            592672 },
        // A file larger than it should be: stopped before the excess is written.
        { "/files/" + model_name, 100000, "", std::nullopt },
        // A body that never ends.
        { "/endless", 300000, "", std::nullopt },
    };
    for (auto const& c : cases) {
        // Without this, a later case would resume from the ".part" file of the one before.
        fs::remove_all(models());
        Events ev;
        ASSERT_TRUE(download::start(state, app_data, args(c.path, c.expected), ev.sink(), options).has_value());
        auto f = ev.finished();
        auto part = models() / "model.gguf.part";
        ASSERT_TRUE(fs::exists(part)) << c.path;
        uint64_t size = fs::file_size(part);
        EXPECT_LE(size, c.expected) << c.path;
        if (c.part_size) {
            EXPECT_EQ(size, *c.part_size) << c.path;
        }
        // Ties the reported count to the file on disk: the number in the text must equal the bytes
        // that a later start could resume from.
        std::string want = c.error.empty() ? "Download incomplete (" + std::to_string(size) + " of "
                + std::to_string(c.expected) + " bytes). Resume to continue."
                                           : c.error;
        EXPECT_EQ(f, failure("m1", want)) << c.path;
        // Strictly below: a chunk that would cross the limit is expected to be dropped whole.
        // Cutting it to fit would leave a file of exactly the expected size, which would look
        // complete although the source was too long.
        EXPECT_LT(size, c.expected) << c.path;
        EXPECT_FALSE(fs::exists(models() / "model.gguf")) << c.path;
    }
}

TEST_F(DownloadTest, ARangeFromTheWrongOffsetIsRefused)
{
    write_file(models() / "model.gguf.part", model().substr(0, 1000));
    ASSERT_TRUE(run(args("/wrongrange/" + model_name)).has_value());
    EXPECT_EQ(events.finished(),
        failure("m1", "Download failed: the server answered with a range that does not start at byte 1000"));
    // The partial file is unchanged, so the start of the range must be checked before the first
    // write; appending bytes from another offset would silently damage the file.
    EXPECT_EQ(read_file(models() / "model.gguf.part"), model().substr(0, 1000));
}

TEST_F(DownloadTest, ASecondStartOfTheSameIdIsRefusedWithoutAnEvent)
{
    std::thread t = run_async(args("/slow/" + model_name + "?chunk=4096&ms=20"));
    // The first event proves that the slow transfer is running and its id is taken; starting the
    // second one earlier would be a race for the id.
    ASSERT_TRUE(events.wait_for([](auto const& ev) { return !ev.empty(); }));
    Events second;
    auto again = download::start(state, app_data, args("/files/" + model_name), second.sink(), options);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().text(), "Already downloading");
    // The refusal travels in the return value only. An event for "m1" would look to a listener
    // like the end of the transfer that is still running.
    EXPECT_TRUE(second.all().empty());

    // Another id runs beside it, and a cancel of an unknown id changes nothing.
    auto other = args("/files/" + model_name, model_size, "other.gguf");
    other.id = "m2";
    ASSERT_TRUE(download::start(state, app_data, other, second.sink(), options).has_value());
    EXPECT_EQ(second.finished(), success("m2"));
    EXPECT_TRUE(download::cancel(state, "nobody").has_value());
    {
        // The slow transfer is still running and uses the map from its own thread, so it may be
        // read only under the lock.
        std::lock_guard lock(state.mutex);
        EXPECT_EQ(state.active.size(), 1u);
        // Still false, so the cancel of the unknown id did not reach the running download.
        EXPECT_FALSE(state.active.at("m1")->load());
    }

    ASSERT_TRUE(download::cancel(state, "m1").has_value());
    t.join();
    EXPECT_EQ(events.finished(), cancelled("m1"));
}

TEST_F(DownloadTest, ProgressComesAtMostEvery200Milliseconds)
{
    ASSERT_TRUE(run(args("/slow/" + model_name + "?chunk=16384&ms=10")).has_value());
    EXPECT_EQ(events.finished(), success("m1"));
    // At 16384 bytes every 10 ms the body takes about 73 chunks, or 0.7 seconds, enough for
    // several reports 200 ms apart. The check below asks for 190 ms, since times are noted on
    // arrival at the sink and can shift a little.
    auto progress = events.progress();
    ASSERT_GE(progress.size(), 4u);
    // The last one is the final report, sent whatever the time since the one before.
    for (size_t i = 1; i + 1 < progress.size(); ++i)
        EXPECT_GE(progress[i].at - progress[i - 1].at, 190ms) << i;
    EXPECT_EQ(progress.back().payload["received"], model_size);
    for (size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i].payload["received"], progress[i - 1].payload["received"]);
}

TEST_F(DownloadTest, RedirectsAreFollowedOnlyToAllowedAddresses)
{
    std::string port = std::to_string(server->port());
    struct Case {
        std::string path;
        std::string error; // "" when allowed
    };
    // The refusal texts name scheme and host but no port or path. The last case chains eleven
    // redirects, one more than the ten that are followed.
    Case const cases[] = {
        { "/redirect/files/" + model_name, "" },
        { "/redirect-to?url=http%3A%2F%2Flocalhost%3A" + port + "%2Ffiles%2F" + model_name,
            "Download refused: http://localhost is not an https address" },
        { "/redirect-to?url=http%3A%2F%2F127.0.0.2%3A" + port + "%2Ffiles%2F" + model_name,
            "Download refused: http://127.0.0.2 is not an https address" },
        { "/redirect-to?url=ftp%3A%2F%2F127.0.0.1%2Fx", "Download refused: ftp://127.0.0.1 is not an https address" },
        { "/redirect-to?url=file%3A%2F%2F%2Fetc%2Fpasswd", "Download refused: file:// is not an https address" },
        { "/redirect/redirect/redirect/redirect/redirect/redirect/redirect/redirect/redirect/redirect/redirect/files/"
                + model_name,
            "Maximum (10) redirects followed" },
    };
    for (auto const& c : cases) {
        fs::remove_all(models());
        // The server keeps its log across cases, so the count below would otherwise include the
        // fetch of the allowed redirect.
        server->clear_requests();
        Events ev;
        ASSERT_TRUE(download::start(state, app_data, args(c.path), ev.sink(), options).has_value());
        if (c.error.empty()) {
            EXPECT_EQ(ev.finished(), success("m1")) << c.path;
            EXPECT_EQ(read_file(models() / "model.gguf"), model());
        } else {
            EXPECT_EQ(ev.finished(), failure("m1", c.error)) << c.path;
            // The localhost redirect points back to this same server, so following it would
            // normally leave a "/files/" request here.
            EXPECT_EQ(server->count("/files/"), 0u) << c.path;
            EXPECT_FALSE(fs::exists(models() / "model.gguf.part")) << c.path;
        }
    }
    // Plain http to the loopback address is refused unless allowed.
    options.loopback_http = download::LoopbackHttp::Refused;
    Events ev;
    ASSERT_TRUE(download::start(state, app_data, args("/files/" + model_name), ev.sink(), options).has_value());
    EXPECT_EQ(ev.finished(), failure("m1", "Download refused: http://127.0.0.1 is not an https address"));
}

TEST(DownloadAddress, OnlyHttpsOrLoopbackHttpWhenAllowed)
{
    using download::LoopbackHttp;
    struct Case {
        std::string url;
        LoopbackHttp loopback;
        bool allowed;
    };
    Case const cases[] = {
        { "https://huggingface.co/x/resolve/main/m.gguf", LoopbackHttp::Refused, true },
        { "HTTPS://example.com/m.gguf", LoopbackHttp::Refused, true },
        { "http://example.com/m.gguf", LoopbackHttp::Allowed, false },
        { "http://127.0.0.1:8080/m.gguf", LoopbackHttp::Allowed, true },
        { "http://127.0.0.1:8080/m.gguf", LoopbackHttp::Refused, false },
        { "http://localhost:8080/m.gguf", LoopbackHttp::Allowed, false },
        { "http://127.0.0.1@example.com/m.gguf", LoopbackHttp::Allowed, false },
        { "http://127.0.0.1.example.com/m.gguf", LoopbackHttp::Allowed, false },
        { "ftp://example.com/m.gguf", LoopbackHttp::Allowed, false },
        { "file:///etc/passwd", LoopbackHttp::Allowed, false },
        { "not an address", LoopbackHttp::Allowed, false },
        { "", LoopbackHttp::Allowed, false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(download::check_address(c.url, c.loopback).has_value(), c.allowed) << c.url;
}

TEST_F(DownloadTest, BadArgumentsFailClearlyAndWriteNothing)
{
    struct Case {
        std::string filename;
        std::optional<std::string> dir;
        uint64_t size;
        std::string error;
    };
    // An unset folder means "models", while an empty string is an unknown folder. The lengths 7
    // and 26 keep the NUL inside the strings: "m", NUL and ".gguf" are 7 characters, and the 19 of
    // "Invalid file name: " make 26. Both sizes lie above `max_expected_size`.
    Case const cases[] = {
        { "m.gguf", "documents", model_size, "Unknown download folder: documents" },
        { "m.gguf", "../models", model_size, "Unknown download folder: ../models" },
        { "m.gguf", "", model_size, "Unknown download folder: " },
        { "../m.gguf", {}, model_size, "Invalid file name: ../m.gguf" },
        { "a/b.gguf", {}, model_size, "Invalid file name: a/b.gguf" },
        { "..", {}, model_size, "Invalid file name: .." },
        { ".", {}, model_size, "Invalid file name: ." },
        { "", {}, model_size, "Invalid file name: " },
        { std::string("m\0.gguf", 7), {}, model_size, std::string("Invalid file name: m\0.gguf", 26) },
        { "m.gguf", {}, uint64_t(1) << 60, "Invalid expected size: 1152921504606846976" },
        { "m.gguf", {}, UINT64_MAX, "Invalid expected size: 18446744073709551615" },
    };
    for (auto const& c : cases) {
        Events ev;
        auto a = args("/files/" + model_name, c.size, c.filename);
        a.dir = c.dir;
        ASSERT_TRUE(download::start(state, app_data, a, ev.sink(), options).has_value());
        EXPECT_EQ(ev.finished(), failure("m1", c.error)) << c.error;
        EXPECT_TRUE(ev.progress().empty());
    }
    // The arguments are checked before the network or the disk is touched.
    EXPECT_TRUE(server->requests().empty());
    // Nothing was created, inside the app-data folder or beside it.
    EXPECT_TRUE(fs::is_empty(app_data));
    // The one entry is the app-data folder itself; a name such as "../m.gguf" must not have left
    // anything next to it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root), fs::directory_iterator()), 1);
}

TEST_F(DownloadTest, EachFolderOfTheAppIsAccepted)
{
    for (std::string dir : { "models", "runtime", "voice" }) {
        Events ev;
        auto a = args("/files/" + model_name);
        // The three downloads reuse the id "m1" one after the other, which works because an id is
        // free again once `start` has returned.
        a.dir = dir;
        ASSERT_TRUE(download::start(state, app_data, a, ev.sink(), options).has_value());
        EXPECT_EQ(ev.finished(), success("m1")) << dir;
        EXPECT_EQ(fs::file_size(app_data / dir / "model.gguf"), model_size);
    }
}

TEST_F(DownloadTest, APlantedSymlinkIsNotWrittenThrough)
{
    // A ".part" that is a symlink must not lead the bytes elsewhere.
    fs::create_directories(models());
    // The link target lies outside the app-data folder and has known content, so a single byte
    // written through the link would show.
    write_file(root / "outside", "keep");
    fs::create_symlink(root / "outside", models() / "model.gguf.part");
    ASSERT_TRUE(run(args("/files/" + model_name)).has_value());
    auto f = events.finished();
    EXPECT_EQ(f["ok"], false);
    // Only the file name is looked for, so the test does not depend on the wording of the rest of
    // the error.
    EXPECT_NE(f["error"].get<std::string>().find("model.gguf.part"), std::string::npos) << f.dump();
    EXPECT_EQ(read_file(root / "outside"), "keep");
}

} // namespace
