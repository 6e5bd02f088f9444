/*
 * Checks the helpers around the inference engine's process without ever launching the engine. The
 * exit wording, pid parsing and UTF-8 repair are tables walked by a loop, so a new case is one
 * more row. The log and command line tests work on values in memory, while the path lookup uses a
 * temporary folder and the port test opens a real socket.
 */
#include "llama.h"
#include "test_support.h"

#include "base/text.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>


namespace fs = std::filesystem;

TEST(LlamaDescribeExit, EveryKindOfEnding)
{
    struct Case {
        int status;
        std::string text;
    };
    // The wait macros pack a status just as waitpid reports it, so no child is needed: exit code 1
    // becomes 256, while death by SIGKILL is plain 9. Passing a bare exit code instead would read
    // as a signal.
    Case const cases[] = {
        { W_EXITCODE(0, 0), "the engine exited normally" },
        { W_EXITCODE(1, 0), "the engine exited with status 1" },
        { W_EXITCODE(255, 0), "the engine exited with status 255" },
        { W_EXITCODE(0, SIGABRT), "the engine aborted" },
        { W_EXITCODE(0, SIGKILL), "the system stopped the engine, which almost always means it ran out of memory" },
        { W_EXITCODE(0, SIGSEGV), "the engine was stopped by signal 11" },
        { W_STOPCODE(SIGSTOP), "the engine stopped unexpectedly" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(llama::describe_exit(c.status), c.text) << c.status;
}

TEST(LlamaPidFile, ParsesOnlyPlainUnsigned32BitNumbers)
{
    struct Case {
        std::string text;
        std::optional<std::uint32_t> pid;
    };
    // 4294967295 is the largest 32-bit value; one more must give none, not wrap round to pid 0.
    // Blanks around the number and a single plus sign are accepted.
    Case const cases[] = {
        { "1234", 1234 },
        { "  1234\n", 1234 },
        { "+77", 77 },
        { "4294967295", 4294967295u },
        { "4294967296", std::nullopt },
        { "++1", std::nullopt },
        { "-5", std::nullopt },
        { "12ab", std::nullopt },
        { "", std::nullopt },
        { "   ", std::nullopt },
        { "1 2", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(llama::parse_pid(c.text), c.pid) << "'" << c.text << "'";
}

TEST(LlamaLog, InvalidUtf8IsReplacedNotDropped)
{
    struct Case {
        std::string in;
        std::string out;
    };
    // U+FFFD, the replacement character, in UTF-8.
    std::string const r = "\xEF\xBF\xBD";
    // A malformed sequence yields one replacement however many bytes it has, yet the "(" after a
    // lone C3 survives. The literal "a\xFF" "b" is split because the hex escape would otherwise
    // take in the b.
    Case const cases[] = {
        { "plain", "plain" },
        { "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x9C\x93 \xF0\x9F\x98\x80" },
        { "a\xFF" "b", "a" + r + "b" },
        { "cut \xE2\x9C", "cut " + r },
        { "\xC3(", r + "(" },
        { "\xC0\xAF", r },              // overlong
        { "\xED\xA0\x80", r },          // surrogate
        { "\xF4\x90\x80\x80", r },      // past U+10FFFF
    };
    for (auto const& c : cases)
        EXPECT_EQ(base::to_valid_utf8(c.in), c.out) << c.in;
}

TEST(LlamaLog, WindowKeepsTheLastSixtyOfTheCurrentStart)
{
    llama::LogWindow log;
    log.generation = 2;
    for (int i = 1; i <= 61; ++i)
        llama::append_log_line(log, 2, "line " + std::to_string(i));
    ASSERT_EQ(log.lines.size(), 60u);
    EXPECT_EQ(log.lines.front(), "line 2");
    EXPECT_EQ(log.lines.back(), "line 61");

    // A reader of an earlier start, draining its killed engine's pipe.
    llama::append_log_line(log, 1, "stale");
    EXPECT_EQ(log.lines.back(), "line 61");
}

TEST(LlamaCommandLine, FixedOrderWithProjectorLast)
{
    // The vectors are compared whole, so order counts as much as content. The pair { 3, 4 }
    // supplies --threads and --threads-batch in that order.
    std::vector<std::string> const base {
        "--model", "/m/model.gguf", "--port", "4242", "--host", "127.0.0.1", "--ctx-size", "8192",
        "--n-gpu-layers", "-1", "--load-mode", "mmap", "--jinja", "--reasoning-format", "none",
        "--parallel", "1", "--cache-reuse", "256", "--reasoning-budget", "120", "--threads", "3",
        "--threads-batch", "4", "--poll", "0",
    };
    EXPECT_EQ(llama::engine_arguments("/m/model.gguf", 4242, 8192, -1, 120, { 3, 4 }, std::nullopt), base);
    auto with = base;
    with.push_back("--mmproj");
    with.push_back("/m/proj.gguf");
    EXPECT_EQ(llama::engine_arguments("/m/model.gguf", 4242, 8192, -1, 120, { 3, 4 }, "/m/proj.gguf"), with);
}

TEST(LlamaBinaryPath, FirstExistingCandidateElseNotInstalled)
{
    test_support::TempDir tmp { "kelo-llama" };
    fs::path const dir = tmp.path;
    auto const a = dir / "a" / "llama-server";
    auto const b = dir / "b" / "llama-server";
    auto none = llama::binary_path({ a, b });
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(),
        "The inference engine is not installed yet. Kelo downloads it once, about 10 MB, the first time you use a model.");
    // The second candidate is created first, so the last check shows that list order decides, not
    // which file is older.
    test_support::write_file(b, "x");
    EXPECT_EQ(llama::binary_path({ a, b }).value(), b);
    test_support::write_file(a, "x");
    EXPECT_EQ(llama::binary_path({ a, b }).value(), a);
}

TEST(LlamaFreePort, AnswersALoopbackPortThatCanBeBound)
{
    auto port = llama::free_port();
    ASSERT_TRUE(port.has_value()) << port.error().text();
    EXPECT_NE(*port, 0);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(*port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Binding succeeds only if free_port has already let go of the port it answered.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
}
