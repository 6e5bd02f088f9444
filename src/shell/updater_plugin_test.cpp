/*
 * Drives the updater plug-in through its command table with a fake backend and follows one update
 * from check to close. The fake install blocks in Gate until the test releases it, so it has to
 * run off the calling thread, and the test can act while it is under way. The handle's "rid" from
 * the check ties the later commands and events to that update.
 */
#include "shell/plugins/updater_plugin.h"
#include "shell/test_app.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <condition_variable>

namespace {

using shell::Answered;

// A backend whose install waits for the test to let it finish.
struct Gate {
    // Guards both flags. One condition variable serves both directions, so each waiter has a
    // predicate and every wake-up uses notify_all.
    std::mutex lock;
    std::condition_variable cv;
    bool open = false;
    bool entered = false;
    // Called from inside the install. It marks its arrival before it sleeps, and as open stays
    // true once set, a release that comes first is not lost.
    void wait_open()
    {
        std::unique_lock g(lock);
        entered = true;
        cv.notify_all();
        cv.wait(g, [&] { return open; });
    }
    // Gives false after ten seconds, so an install that never begins fails the test instead of
    // hanging it.
    bool wait_entered()
    {
        std::unique_lock g(lock);
        return cv.wait_for(g, std::chrono::seconds(10), [&] { return entered; });
    }
    void release()
    {
        std::lock_guard g(lock);
        open = true;
        cv.notify_all();
    }
};

// The install captures both arguments by reference, so they must outlive every install started
// from this backend.
shell::UpdaterBackend gated(Gate& gate, int& installs)
{
    shell::UpdaterBackend b;
    b.check = [](shell::Context const&, update::Transfer const&) -> shell::Result<std::optional<update::Release>> {
        return std::optional<update::Release>(update::Release { "0.1.3", "**New**", "http://127.0.0.1/x", "sig" });
    };
    b.install = [&gate, &installs](shell::Context const&, update::Release const&, update::Transfer const& t) -> shell::Result<void> {
        ++installs;
        // The announced 10 is the sum of the two chunks, 4 before the gate and 6 after it, so the
        // refused requests fall in the middle of the transfer.
        t.started(std::optional<uint64_t>(10));
        t.progress(4);
        gate.wait_open();
        t.progress(6);
        return shell::ok();
    };
    return b;
}

TEST(UpdaterPlugin, InstallCannotStartTwiceAndReportsItsProgressInOrder)
{
    test_support::TempDir tmp;
    shell::TestApp app(tmp.path);
    Gate gate;
    int installs = 0;
    auto plugin = shell::updater_plugin(gated(gate, installs));

    Answered found;
    plugin.commands["check"](app, Json::object(), found.responder(), nullptr);
    ASSERT_TRUE(found.wait());
    ASSERT_EQ(found.kind, shell::Responder::Kind::Json) << found.body;
    Json handle = found.value();
    EXPECT_EQ(handle["version"], "0.1.3");
    EXPECT_EQ(handle["body"], "**New**");
    EXPECT_EQ(handle["currentVersion"], app.context().version_text);

    Json rid = { { "rid", handle["rid"] } };
    Answered first, second, unknown;
    plugin.commands["download-and-install"](app, rid, first.responder(), nullptr);
    // Pins the first install as under way before the second request is sent.
    ASSERT_TRUE(gate.wait_entered());
    plugin.commands["download-and-install"](app, rid, second.responder(), nullptr);
    ASSERT_TRUE(second.wait());
    EXPECT_EQ(second.kind, shell::Responder::Kind::Error);
    EXPECT_EQ(second.value().get<std::string>(), shell::already_installing_text);
    plugin.commands["download-and-install"](app, Json { { "rid", 999 } }, unknown.responder(), nullptr);
    ASSERT_TRUE(unknown.wait());
    EXPECT_EQ(unknown.value().get<std::string>(), "no update is held under 999");

    gate.release();
    ASSERT_TRUE(first.wait());
    EXPECT_EQ(first.kind, shell::Responder::Kind::Json) << first.body;
    // Still one: the refused requests never reached the backend.
    EXPECT_EQ(installs, 1);
    std::vector<std::string> seen;
    {
        std::lock_guard g(app.m_lock);
        for (auto const& [name, text] : app.event_texts) {
            EXPECT_EQ(name, update::progress_event);
            seen.push_back(text);
        }
    }
    // The fake never reports "Finished", so that event must come from outside the backend. Chunk
    // lengths are per call, 4 then 6, not running totals.
    std::string const r = handle["rid"].dump();
    EXPECT_EQ(seen, (std::vector<std::string> {
                        R"({"rid":)" + r + R"(,"event":"Started","contentLength":10})",
                        R"({"rid":)" + r + R"(,"event":"Progress","chunkLength":4})",
                        R"({"rid":)" + r + R"(,"event":"Progress","chunkLength":6})",
                        R"({"rid":)" + r + R"(,"event":"Finished"})",
                    }));

    // Once closed, the handle is gone.
    Answered closed, after;
    plugin.commands["close"](app, rid, closed.responder(), nullptr);
    ASSERT_TRUE(closed.wait());
    plugin.commands["download-and-install"](app, rid, after.responder(), nullptr);
    ASSERT_TRUE(after.wait());
    EXPECT_EQ(after.kind, shell::Responder::Kind::Error);
}

} // namespace
