// The file plug-in seen from a second thread: its disk work runs on the
// blocking pool, so a call that waits on the disk leaves the caller free and
// other calls answered meanwhile.
#include "shell/plugins.h"
#include "shell/test_app.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Page paths start below "data", so "conversations/a.json" in a call is folder / "a.json" on disk.
// Members are destroyed in reverse order, so the application goes before the temporary folder it
// works in.
struct FilePlugin : ::testing::Test {
    test_support::TempDir tmp;
    shell::TestApp app { tmp.path };
    fs::path folder = tmp.path / "data" / "conversations";
    void SetUp() override
    {
        app.add_plugin(shell::fs_plugin());
        fs::create_directories(folder);
    }
    // Returns without waiting for the result. The outcome arrives through the responder, so a test
    // calls wait() on the answer before it reads the kind or body. Calls that carry no raw bytes
    // leave body null.
    void dispatch(shell::Answered& answer, std::string const& name, Json args, std::shared_ptr<shell::Bytes const> body = nullptr)
    {
        app.dispatch({ name, std::move(args), answer.responder(), std::move(body) }, "main", shell::PageOrigin::Local);
    }
};

TEST_F(FilePlugin, AReadThatWaitsOnTheDiskDoesNotHoldUpOtherCalls)
{
    // A FIFO: opening it for reading waits until a writer comes, as a read
    // of a slow disk would.
    ASSERT_EQ(::mkfifo((folder / "slow.json").c_str(), 0600), 0);
    std::ofstream(folder / "index.json") << "{}";

    shell::Answered slow;
    // Were the FIFO opened on this thread, dispatch would never return, because the writer is
    // opened further down by this same thread. The one second is only a generous bound for a slow
    // machine.
    auto started = std::chrono::steady_clock::now();
    dispatch(slow, "plugin:fs|read-file", { { "path", "conversations/slow.json" } });
    EXPECT_LT(std::chrono::steady_clock::now() - started, 1s) << "the caller is not held";
    // This cannot race: no writer exists yet, so the read has nothing to finish with.
    EXPECT_FALSE(slow.done);
    EXPECT_FALSE(app.disk_idle(0ms)) << "the waiting read counts as disk work";

    shell::Answered other;
    // This needs a second worker in the pool, since the first is still stuck in the FIFO.
    dispatch(other, "plugin:fs|read-file", { { "path", "conversations/index.json" } });
    ASSERT_TRUE(other.wait()) << "another call is answered while the first waits";
    EXPECT_EQ(other.kind, shell::Responder::Kind::Bytes);
    EXPECT_EQ(other.body, "{}");
    shell::Answered exists;
    dispatch(exists, "plugin:fs|exists", { { "path", "conversations/index.json" } });
    ASSERT_TRUE(exists.wait());
    EXPECT_EQ(exists.value(), true);
    EXPECT_FALSE(slow.done);

    // The writer comes: the slow read ends with its bytes.
    int fd = ::open((folder / "slow.json").c_str(), O_WRONLY);
    // Opening the write end also waits, until a reader has the FIFO open, so from here on the two
    // sides are joined.
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::write(fd, "[1]", 3), 3);
    ::close(fd);
    // A FIFO reader sees the end of the data only when the last writer has closed. Without the
    // close just before, the read would go on waiting after the three bytes.
    ASSERT_TRUE(slow.wait());
    EXPECT_EQ(slow.kind, shell::Responder::Kind::Bytes);
    EXPECT_EQ(slow.body, "[1]");
    // The answer may arrive slightly before the pool counts its work as finished, so idleness is
    // polled, with up to 100 sleeps of 10 ms, about one second.
    for (int i = 0; i < 100 && !app.disk_idle(0ms); i++)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(app.disk_idle(0ms));
}

TEST_F(FilePlugin, WritesAnswerFromThePoolWithTheirErrors)
{
    // One call and its expected outcome. The fragment has to occur in the answer's body: "null"
    // for a success, a piece of the error text for a failure.
    struct Case {
        char const* name;
        Json args;
        std::shared_ptr<shell::Bytes const> body;
        bool ok;
        char const* fragment;
    };
    auto bytes = std::make_shared<shell::Bytes const>(shell::Bytes { '{', '}' });
    // The order matters, because the cases share one folder. a.json must be written before it is
    // renamed to c.json, and b.json is removed twice so that the second removal finds nothing.
    Case const cases[] = {
        { "plugin:fs|write-file", { { "path", "conversations/a.json" } }, bytes, true, "null" },
        { "plugin:fs|write-text-file", { { "path", "conversations/b.json" }, { "contents", "[]" } }, nullptr, true, "null" },
        { "plugin:fs|write-file", { { "path", "conversations/none/a.json" } }, bytes, false, "open" },
        { "plugin:fs|rename", { { "from", "conversations/a.json" }, { "to", "conversations/c.json" } }, nullptr, true, "null" },
        { "plugin:fs|rename", { { "from", "conversations/gone.json" }, { "to", "conversations/d.json" } }, nullptr, false, "No such file" },
        { "plugin:fs|remove", { { "path", "conversations/b.json" } }, nullptr, true, "null" },
        { "plugin:fs|remove", { { "path", "conversations/b.json" } }, nullptr, false, "No such file" },
    };
    for (auto const& c : cases) {
        shell::Answered a;
        dispatch(a, c.name, c.args, c.body);
        // Waiting here before the next case starts keeps the pool from running two dependent cases
        // at once.
        ASSERT_TRUE(a.wait()) << c.name;
        EXPECT_EQ(a.kind != shell::Responder::Kind::Error, c.ok) << c.name << " " << c.args.dump() << " -> " << a.body;
        EXPECT_NE(a.body.find(c.fragment), std::string::npos) << c.name << " " << c.args.dump() << " -> " << a.body;
    }
    // Only the renamed file is left: a.json became c.json and b.json was removed.
    EXPECT_TRUE(fs::exists(folder / "c.json"));
    EXPECT_FALSE(fs::exists(folder / "a.json"));
    EXPECT_FALSE(fs::exists(folder / "b.json"));
    // No temporary file is left behind by the failed or finished writes.
    for (auto const& e : fs::directory_iterator(folder))
        EXPECT_EQ(e.path().filename().string().find(".writing"), std::string::npos) << e.path();
}

} // namespace
