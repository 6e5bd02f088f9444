// Memory figures over fixture /proc trees written into temporary folders,
// and one live check against the system's /proc with a real child process.
#include "memory.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>

// POSIX leaves the declaration of environ to the program; the live test passes it on to its child.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// A /proc tree in a temporary folder, removed at the end.
class FixtureProc {
public:
    // The files are written once, here, so a test must complete its map before building the
    // fixture; later changes to the map have no effect.
    explicit FixtureProc(std::map<std::string, std::string> const& files)
    {
        for (auto const& [path, text] : files)
            test_support::write_file(m_dir.path / path, text);
    }
    fs::path const& root() const { return m_dir.path; }
    // The page size is fixed at 4096 so that expected byte counts do not depend on the machine.
    // The Proc reads the folder on demand, so use it only while the fixture is alive.
    memory::Proc proc() const { return memory::Proc(m_dir.path, 4096); }

private:
    test_support::TempDir m_dir { "kelo-proc" };
};

// Builds a complete stat line in which the pid, name, parent and resident pages are the caller's
// and the numeric fields after ppid are 0 except rss. The name goes in unescaped, as the kernel
// writes it, so it can carry parentheses.
std::string stat_line(pid_t pid, std::string const& comm, pid_t ppid, uint64_t rss_pages)
{
    // Fields 3 to 52 of proc(5); ppid is field 4 and rss field 24.
    std::string s = std::to_string(pid) + " (" + comm + ") S " + std::to_string(ppid);
    for (int field = 5; field <= 52; ++field)
        s += " " + (field == 24 ? std::to_string(rss_pages) : std::string("0"));
    return s + "\n";
}

// Free, buffers and cached add up to 3100000 kB, well away from the 8000000 kB available, so a
// test can tell which source was used.
std::string const meminfo_modern = "MemTotal:       16318480 kB\n"
                                   "MemFree:         1000000 kB\n"
                                   "MemAvailable:    8000000 kB\n"
                                   "Buffers:          100000 kB\n"
                                   "Cached:          2000000 kB\n"
                                   "SwapTotal:       2097148 kB\n"
                                   "SwapFree:        1048576 kB\n";

TEST(MemoryParse, UnsignedNumbers)
{
    struct Case {
        std::string_view text;
        std::optional<uint64_t> want;
    };
    // The two long numbers sit on either side of the uint64_t limit: the first must parse exactly,
    // the second must fail and not wrap.
    Case const cases[] = {
        { "42", 42 }, { " +7 \n", 7 }, { "18446744073709551615", UINT64_MAX },
        { "18446744073709551616", std::nullopt }, { "-1", std::nullopt }, { "", std::nullopt },
        { "+", std::nullopt }, { "1.5", std::nullopt }, { "12kB", std::nullopt }, { "++1", std::nullopt },
    };
    for (auto const& c : cases)
        EXPECT_EQ(memory::parse_unsigned(c.text), c.want) << c.text;
}

TEST(MemoryParse, Meminfo)
{
    struct Case {
        std::string name;
        std::string text;
        std::optional<memory::MemInfo> want;
    };
    uint64_t const k = 1024;
    // In the garbage row the unreadable MemAvailable is treated as absent, so MemFree alone gives
    // 7 kB. In the overflow row the number fits uint64_t but not once multiplied by 1024; that
    // makes MemTotal unreadable and the whole result none.
    Case const cases[] = {
        { "modern kernel", meminfo_modern,
            memory::MemInfo { 16318480 * k, 8000000 * k, (2097148 - 1048576) * k } },
        { "no MemAvailable: free + buffers + cached",
            "MemTotal: 1000 kB\nMemFree: 100 kB\nBuffers: 20 kB\nCached: 30 kB\n",
            memory::MemInfo { 1000 * k, 150 * k, 0 } },
        { "CRLF lines, no swap", "MemTotal: 1000 kB\r\nMemAvailable: 500 kB\r\n",
            memory::MemInfo { 1000 * k, 500 * k, 0 } },
        { "more swap free than total", "MemTotal: 1000 kB\nMemAvailable: 1 kB\nSwapTotal: 10 kB\nSwapFree: 20 kB\n",
            memory::MemInfo { 1000 * k, 1 * k, 0 } },
        { "garbage values are skipped", "MemTotal: 1000 kB\nMemAvailable: lots kB\nMemFree: 7 kB\n",
            memory::MemInfo { 1000 * k, 7 * k, 0 } },
        { "a value that overflows in bytes", "MemTotal: 18446744073709551615 kB\n", std::nullopt },
        { "no MemTotal", "MemAvailable: 500 kB\n", std::nullopt },
        { "empty", "", std::nullopt },
    };
    for (auto const& c : cases) {
        auto got = memory::parse_meminfo(c.text);
        // Stops the test when only one side has a value, so the comparisons below never
        // dereference an empty optional.
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
        if (got) {
            EXPECT_EQ(got->total, c.want->total) << c.name;
            EXPECT_EQ(got->available, c.want->available) << c.name;
            EXPECT_EQ(got->swap_used, c.want->swap_used) << c.name;
        }
    }
}

TEST(MemoryParse, PressureLevels)
{
    struct Case {
        std::string text;
        uint32_t want;
    };
    // The rows 9.99 and 10.00 pin the threshold as inclusive, and the avg60 of 50.00 shows that
    // the longer averages are ignored. 1e3 and -50 are valid numbers outside 0 to 100, so they
    // count as unreadable, not as heavy or light pressure.
    Case const cases[] = {
        { "", 1 },
        { "some avg10=0.00 avg60=0.00 avg300=0.00 total=0\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 1 },
        { "some avg10=9.99 avg60=50.00 avg300=0.00 total=10\nfull avg10=0.00 avg60=0.00 avg300=0.00 total=0\n", 1 },
        { "some avg10=10.00 avg60=0.00 avg300=0.00 total=10\nfull avg10=9.00 avg60=0.00 avg300=0.00 total=0\n", 2 },
        { "some avg10=35.10 avg60=20.00 avg300=5.00 total=99\nfull avg10=12.50 avg60=8.00 avg300=1.00 total=50\n", 4 },
        { "some avg10=12.00 avg60=0.00 avg300=0.00 total=10\n", 2 }, // no "full" line
        { "some avg10=abc avg60=0.00\nfull avg10=?? avg60=0.00\n", 1 },
        { "some avg10=1e3\nfull avg10=-50\n", 1 },
        { "garbage\n\x01\x02", 1 },
    };
    for (auto const& c : cases)
        EXPECT_EQ(memory::parse_pressure(c.text), c.want) << c.text;
}

TEST(MemoryParse, StatLines)
{
    struct Case {
        std::string text;
        std::optional<memory::ProcStat> want;
    };
    // The name of process 14 imitates the end of the command and a state of its own. Ending it at
    // the first ")" would put "S" where the parent belongs; ending it at the last gives parent 12.
    // The short line has only 4 words after the name, where 22 are needed. In the bad pid row,
    // substr(2) drops "17" and leaves "x (bad pid) ...".
    Case const cases[] = {
        { stat_line(12, "llama-server", 1, 300), memory::ProcStat { 12, 1, 300 } },
        { stat_line(13, "Web Content", 12, 5), memory::ProcStat { 13, 12, 5 } },
        { stat_line(14, "a) (b) S 99 (c", 12, 7), memory::ProcStat { 14, 12, 7 } },
        { stat_line(15, "", 12, 7), memory::ProcStat { 15, 12, 7 } },
        { "16 (short) S 1 2 3\n", std::nullopt },
        { "x" + stat_line(17, "bad pid", 1, 1).substr(2), std::nullopt },
        { "", std::nullopt },
    };
    for (auto const& c : cases) {
        auto got = memory::parse_stat(c.text);
        ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
        if (got) {
            EXPECT_EQ(got->pid, c.want->pid) << c.text;
            EXPECT_EQ(got->ppid, c.want->ppid) << c.text;
            EXPECT_EQ(got->rss_pages, c.want->rss_pages) << c.text;
        }
    }
    // The figure is in kB and follows a tab and blanks, so this covers both the trimming and the
    // unit. The second text has no VmRSS line, which must read as none and not as 0.
    EXPECT_EQ(memory::parse_status_rss("Name:\tx\nVmRSS:\t   2048 kB\nVmSwap: 0 kB\n"), 2048ull * 1024);
    EXPECT_EQ(memory::parse_status_rss("Name:\tzombie\nState:\tZ (zombie)\n"), std::nullopt);
}

// The application 100 with its engine 101 and WebKit's processes; a chain of
// descendants deeper than the levels that count; an unrelated process; one
// that vanished between listing and reading, one with a garbled stat.
std::map<std::string, std::string> app_tree()
{
    // The engine's two sources agree: 2000 pages of 4096 bytes in its stat are the 8000 kB in its
    // status. The unrelated process is far larger than the whole tree, so counting it by mistake
    // could not go unnoticed. 105 has a folder only because of its garbage file, and "self" must
    // be skipped as it is not a number.
    std::map<std::string, std::string> files {
        { "100/stat", stat_line(100, "kelo", 1, 1000) },
        { "101/stat", stat_line(101, "llama-server", 100, 2000) },
        { "101/status", "Name:\tllama-server\nVmRSS:\t    8000 kB\n" },
        { "102/stat", stat_line(102, "WebKitWebProces", 100, 300) },
        { "103/stat", stat_line(103, "bwrap (sandbox)", 100, 10) },
        { "104/stat", stat_line(104, "WebKitWebProces", 103, 40) },
        { "105/garbage", "" }, // vanished: listed, but its stat is gone
        { "106/stat", "106 (broken" },
        { "300/stat", stat_line(300, "unrelated", 1, 99999) },
        { "1/stat", stat_line(1, "init", 0, 5) },
        { "self", "not a process" },
    };
    // 200 is a child of the application; 201..208 each the child of the one before.
    for (pid_t p = 200; p <= 208; ++p)
        files[std::to_string(p) + "/stat"] = stat_line(p, "child " + std::to_string(p), p == 200 ? 100 : p - 1, 1);
    return files;
}

TEST(MemoryReport, CountsTheApplicationTreeOnceAndNoDeeperThanItsLevels)
{
    auto files = app_tree();
    // The machine-wide files are added before the fixture is built, since that is when everything
    // is written to disk.
    files["meminfo"] = meminfo_modern;
    files["pressure/memory"] = "some avg10=20.00 avg60=0 avg300=0 total=1\nfull avg10=1.00 avg60=0 avg300=0 total=1\n";
    FixtureProc fixture(files);
    auto r = memory::measure(fixture.proc(), 100, 101);

    EXPECT_EQ(r.total, 16318480ull * 1024);
    EXPECT_EQ(r.available, 8000000ull * 1024);
    EXPECT_EQ(r.swap_used, (2097148ull - 1048576ull) * 1024);
    // "some" is at 20, over the threshold of 10, while "full" is at 1, so the level is warning and
    // not critical.
    EXPECT_EQ(r.pressure, 2u);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.model, 8000ull * 1024);
    // 100, 101, 102, 103, 104, and 200..206: the application and seven generations.
    uint64_t pages = 1000 + 2000 + 300 + 10 + 40 + 7;
    // That is 3357 pages, or 13750272 bytes. With 100 as level one, 200 is level two and 206 level
    // eight, so 207 and 208 fall outside. The 7 stands for the one page each of 200 to 206.
    EXPECT_EQ(r.app, pages * 4096);

    auto json = memory::to_json(r);
    EXPECT_EQ(json["swapUsed"], r.swap_used);
    EXPECT_EQ(json["ok"], true);
    for (auto key : { "total", "available", "pressure", "swapUsed", "model", "app", "ok" })
        EXPECT_TRUE(json.contains(key)) << key;
    // Together with the loop above, this fixes the exact set of keys: a field added to the reply
    // must be added here too.
    EXPECT_EQ(json.size(), 7u);

    // These go through the smaller entry points, which must agree with the full report over the
    // same tree.
    EXPECT_EQ(memory::system_memory(fixture.proc()), 16318480ull * 1024);
    EXPECT_EQ(memory::server_memory(fixture.proc(), std::nullopt), 0u);
    EXPECT_EQ(memory::server_memory(fixture.proc(), 4242), 0u); // the engine has gone
}

TEST(MemoryReport, EachFailedProbeGivesItsFallbackOnly)
{
    struct Case {
        std::string name;
        std::optional<std::string> meminfo;
        std::optional<std::string> pressure;
        uint64_t total, available;
        uint32_t level;
    };
    // Each row spoils one source and expects the other to keep its figure. "MemTotal: lots" loses
    // the total, and with it the whole of meminfo, so available is 0 as well.
    Case const cases[] = {
        { "no meminfo", std::nullopt, "some avg10=50 avg60=0\nfull avg10=50 avg60=0\n", 0, 0, 4 },
        { "garbled meminfo", "MemTotal: lots\n", "some avg10=50 avg60=0\n", 0, 0, 2 },
        { "no pressure file", meminfo_modern, std::nullopt, 16318480ull * 1024, 8000000ull * 1024, 1 },
        { "garbled pressure", meminfo_modern, "\xff\xfe garbage", 16318480ull * 1024, 8000000ull * 1024, 1 },
    };
    for (auto const& c : cases) {
        // A fresh map for each case keeps a file added for one row from leaking into the next.
        auto files = app_tree();
        if (c.meminfo)
            files["meminfo"] = *c.meminfo;
        if (c.pressure)
            files["pressure/memory"] = *c.pressure;
        FixtureProc fixture(files);
        auto r = memory::measure(fixture.proc(), 100, 101);
        EXPECT_EQ(r.total, c.total) << c.name;
        EXPECT_EQ(r.available, c.available) << c.name;
        EXPECT_EQ(r.ok, c.available != 0) << c.name;
        EXPECT_EQ(r.pressure, c.level) << c.name;
        // The engine's status and the process stats are intact in every row, so these two figures
        // must survive the loss of the other files.
        EXPECT_EQ(r.model, 8000ull * 1024) << c.name;
        EXPECT_GT(r.app, 0u) << c.name;
    }
    // No /proc at all: every figure at its fallback.
    auto r = memory::measure(memory::Proc("/nonexistent/proc"), 100, 101);
    // The reply of memory_report, keys in the order of the report's fields.
    EXPECT_EQ(memory::to_json(r).dump(),
        R"({"total":0,"available":0,"pressure":1,"swapUsed":0,"model":0,"app":0,"ok":false})");
}

TEST(MemoryReport, ACycleInTheListingIsCountedOnce)
{
    // Pids reused between reads can make a listing claim 100 -> 101 -> 100.
    std::vector<memory::ProcStat> processes { { 100, 101, 1 }, { 101, 100, 2 } };
    // Both processes count once, 1 + 2 pages. Without the record of counted pids, the eight levels
    // would swing between the two and reach 12 pages.
    EXPECT_EQ(memory::tree_rss(processes, 100, 4096), 3u * 4096);
}

TEST(MemoryLive, TheEnginesFigureFollowsARealChild)
{
    pid_t child = 0;
    // The child only has to stay alive while the figures are read; it is killed long before the 30
    // seconds are up.
    char const* argv[] = { "sleep", "30", nullptr };
    // posix_spawnp returns an error number directly, 0 meaning success. The cast is needed because
    // its parameter type lacks the inner const.
    ASSERT_EQ(::posix_spawnp(&child, "sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    uint64_t engine = memory::server_memory(child);
    EXPECT_GT(engine, 0u);

    // The test process plays the application, so its child is on the second level of the tree. The
    // application's figure must therefore exceed the engine's by the resident memory of the test
    // itself.
    auto report = memory::memory_report(::getpid(), child);
    EXPECT_GT(report["total"].get<uint64_t>(), 0u);
    EXPECT_GT(report["available"].get<uint64_t>(), 0u);
    EXPECT_LE(report["available"].get<uint64_t>(), report["total"].get<uint64_t>());
    EXPECT_EQ(report["ok"], true);
    EXPECT_GT(report["model"].get<uint64_t>(), 0u);
    // The child is part of the application's tree.
    EXPECT_GT(report["app"].get<uint64_t>(), report["model"].get<uint64_t>());
    // Total memory is expected to hold still between two reads, so it can be compared exactly;
    // available memory changes constantly and is only checked against bounds.
    EXPECT_EQ(memory::system_memory(), report["total"].get<uint64_t>());

    ::kill(child, SIGKILL);
    int status = 0;
    // Waiting reaps the child. Until then the killed process would remain as a zombie with its
    // folder still under /proc; afterwards its status can no longer be opened and the figure falls
    // to 0.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_EQ(memory::server_memory(child), 0u);
    EXPECT_EQ(memory::server_memory(std::nullopt), 0u);
}

} // namespace
