/*
 * Checks the thread rule in two halves: pure functions fed hand-written facts and texts, and the
 * reader run on a made-up directory tree. The pure half is table-driven, each row a struct with
 * its input and the expected numbers, so a new case is one more row. Shared helpers build CPU
 * lists, sibling maps and a pair of stat readings for those tables. The reader takes its affinity
 * mask from the real system even when given another root, so that test derives its expectations
 * from the mask of the machine it runs on.
 */
#include "engine_threads.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sched.h>


namespace fs = std::filesystem;
using engine_threads::CpuFacts;

namespace {

// Both ends are included, so range(0, 7) gives eight CPUs; a `to` below `from` gives an empty
// list, which the rule would take as an unknown mask.
std::vector<int> range(int from, int to)
{
    std::vector<int> cpus;
    for (int c = from; c <= to; ++c)
        cpus.push_back(c);
    return cpus;
}

// Eight CPUs as four cores of two SMT siblings each: 0 with 4, 1 with 5...
std::map<int, std::string> smt_pairs()
{
    std::map<int, std::string> s;
    // CPUs 1 and 5 both get "1,5\n". Equal text is what makes two CPUs one core, and the newline
    // is trimmed before comparing.
    for (int c = 0; c < 8; ++c)
        s[c] = std::to_string(c % 4) + "," + std::to_string(c % 4 + 4) + "\n";
    return s;
}

} // namespace

TEST(EngineThreads, QuotaTexts)
{
    struct Case {
        std::string text;
        double cpus;
    };
    // 0 stands for "no limit" as well as for unreadable text, so the zero rows cover both. The
    // zero period has to be caught before the division.
    Case const cases[] = {
        { "50000 100000\n", 0.5 },
        { "200000 100000", 2.0 },
        { "150000 100000", 1.5 },
        { "max 100000\n", 0 },
        { "100000", 1.0 }, // the period left at its default
        { "0 100000", 0 },
        { "-1 100000", 0 },
        { "abc 100000", 0 },
        { "50000 0", 0 },
        { "", 0 },
    };
    for (auto const& c : cases)
        EXPECT_DOUBLE_EQ(engine_threads::quota_cpus(c.text), c.cpus) << "'" << c.text << "'";
}

TEST(EngineThreads, RuleFromAffinityQuotaAndSiblings)
{
    struct Case {
        std::string what;
        // Filled by position: allowed, siblings, cpu_max, online. The busy share is left at its
        // default of 0, so these rows test the rule on a quiet machine. A field inserted into
        // CpuFacts before the last would shift every row.
        CpuFacts facts;
        int cores, generation, batch;
    };
    // Several rows set online to 8 beside a smaller mask to show that online is ignored once the
    // mask is known. With nine CPUs all nine are free, so generation gets min(9 - 1, 8) = 8 and
    // prompt work, being past 4, also leaves one and gets 8.
    Case const cases[] = {
        { "eight CPUs, no quota", { range(0, 7), {}, { "max 100000" }, 8 }, 8, 7, 7 },
        { "nine CPUs: generation at its most", { range(0, 8), {}, {}, 9 }, 9, 8, 8 },
        { "sixteen CPUs: generation stops there", { range(0, 15), {}, {}, 16 }, 16, 8, 15 },
        { "five CPUs: prompt work leaves one too", { range(0, 4), {}, {}, 8 }, 5, 4, 4 },
        { "four CPUs: prompt work on all", { range(0, 3), {}, {}, 8 }, 4, 3, 4 },
        { "taskset -c 0,1", { { 0, 1 }, {}, {}, 8 }, 2, 1, 2 },
        { "one CPU", { { 3 }, {}, {}, 8 }, 1, 1, 1 },
        { "affinity unknown: the online CPUs", { {}, {}, {}, 4 }, 4, 3, 4 },
        { "affinity and online both unknown", { {}, {}, {}, 0 }, 1, 1, 1 },
        { "half a CPU of quota", { range(0, 7), {}, { "50000 100000" }, 8 }, 1, 1, 1 },
        { "a quota of 1.5 CPUs rounds down", { range(0, 7), {}, { "150000 100000" }, 8 }, 1, 1, 1 },
        { "a quota of 3 CPUs", { range(0, 7), {}, { "300000 100000" }, 8 }, 3, 2, 3 },
        { "a quota above the mask changes nothing", { { 0, 1 }, {}, { "400000 100000" }, 8 }, 2, 1, 2 },
        { "the tightest ancestor wins", { range(0, 7), {}, { "max 100000", "200000 100000", "600000 100000" }, 8 },
            2, 1, 2 },
        { "an unreadable quota is ignored", { range(0, 7), {}, { "lots" }, 8 }, 8, 7, 7 },
        { "SMT pairs count once", { range(0, 7), smt_pairs(), {}, 8 }, 4, 3, 4 },
        { "both siblings of one core", { { 1, 5 }, smt_pairs(), {}, 8 }, 1, 1, 1 },
        { "one sibling of each of two cores", { { 0, 1 }, smt_pairs(), {}, 8 }, 2, 1, 2 },
        { "SMT pairs under a quota", { range(0, 7), smt_pairs(), { "300000 100000" }, 8 }, 3, 2, 3 },
        { "a CPU without topology is its own core", { { 0, 4, 6 }, { { 0, "0,4" }, { 4, "0,4" } }, {}, 8 }, 2, 1, 2 },
    };
    for (auto const& c : cases) {
        // Checked apart from choose, which starts from the same count, so a failure shows whether
        // the core count or the split into threads is off.
        EXPECT_EQ(engine_threads::usable_cores(c.facts), c.cores) << c.what;
        auto t = engine_threads::choose(c.facts);
        EXPECT_EQ(t.generation, c.generation) << c.what;
        EXPECT_EQ(t.batch, c.batch) << c.what;
    }
}

// Two /proc/stat readings of four CPUs 100 ticks apart: cpu0 all user
// time, cpu1 idle, cpu2 half system half iowait, cpu3 a quarter busy.
std::string const stat_before = "cpu  100 0 100 400 100 0 0 0 0 0\n"
                                "cpu0 0 0 0 100 0 0 0 0 0 0\n"
                                "cpu1 0 0 0 100 0 0 0 0 0 0\n"
                                "cpu2 0 0 0 100 0 0 0 0 0 0\n"
                                "cpu3 0 0 0 100 0 0 0 0 0 0\n"
                                "intr 12345 0 0\nprocs_running 3\n";
// The summary line "cpu " is skipped because no digit follows the name. For cpu2 the total grows
// by 100 and idle plus iowait by 50, giving 0.5; cpu3 grows by 100 with 75 idle, giving 0.25. With
// cpu0 at 1 and cpu1 at 0 the sum is 1.75.
std::string const stat_after = "cpu  225 0 150 675 150 0 0 0 0 0\n"
                               "cpu0 100 0 0 100 0 0 0 0 0 0\n"
                               "cpu1 0 0 0 200 0 0 0 0 0 0\n"
                               "cpu2 0 0 50 100 50 0 0 0 0 0\n"
                               "cpu3 20 0 5 175 0 0 0 0 0 0\n"
                               "intr 12399 0 0\nprocs_running 1\n";

TEST(EngineThreads, BusyCpusBetweenTwoReadings)
{
    struct Case {
        std::string what;
        std::string before, after;
        std::vector<int> allowed;
        double busy;
    };
    // Equal readings must be skipped, or the idle share would be divided by zero. Swapping the
    // readings makes the totals fall, which also counts as idle instead of wrapping around in
    // unsigned arithmetic.
    Case const cases[] = {
        { "all four", stat_before, stat_after, { 0, 1, 2, 3 }, 1.75 },
        { "only the busy one allowed", stat_before, stat_after, { 0 }, 1.0 },
        { "only the idle one allowed", stat_before, stat_after, { 1 }, 0.0 },
        { "iowait counts as idle", stat_before, stat_after, { 2 }, 0.5 },
        { "a CPU missing from the readings", stat_before, stat_after, { 0, 7 }, 1.0 },
        { "no time passed", stat_after, stat_after, { 0, 1, 2, 3 }, 0.0 },
        { "counters that went back", stat_after, stat_before, { 0, 1, 2, 3 }, 0.0 },
        { "unreadable files", "", "garbage\ncpuX 1 2\n", { 0, 1 }, 0.0 },
    };
    for (auto const& c : cases)
        EXPECT_DOUBLE_EQ(engine_threads::busy_cpus(c.before, c.after, c.allowed), c.busy) << c.what;
}

TEST(EngineThreads, CoresOthersKeepBusyAreLeftOut)
{
    struct Case {
        std::string what;
        CpuFacts facts;
        int generation, batch;
    };
    auto eight = [](double busy) { return CpuFacts { range(0, 7), {}, {}, 8, busy }; };
    // The busy figure is scaled by the two CPUs of the mask, not by the 8 online.
    auto two = [](double busy) { return CpuFacts { { 0, 1 }, {}, {}, 8, busy }; };
    // Busy CPUs are scaled to usable cores, then rounded with halves going up. For the SMT row,
    // 2.0 * 4 / 8 = 1 busy core leaves 3 free: 2 for generation, 3 for prompt work. For the quota
    // row, 2.0 * 3 / 8 = 0.75 rounds to 1 and leaves 2.
    Case const cases[] = {
        { "eight CPUs, quiet", eight(0.3), 7, 7 },
        { "one busy core", eight(1.0), 6, 6 },
        { "two busy cores", eight(1.6), 5, 5 },
        { "a core busy under half the time", eight(0.49), 7, 7 },
        { "all of them busy", eight(8.0), 1, 1 },
        { "busier than the CPUs allowed", eight(12.0), 1, 1 },
        { "taskset -c 0,1, quiet", two(0.0), 1, 2 },
        { "taskset -c 0,1, one busy", two(1.0), 1, 1 },
        { "taskset -c 0,1, both busy", two(2.0), 1, 1 },
        { "SMT pairs: two busy CPUs are one core", { range(0, 7), smt_pairs(), {}, 8, 2.0 }, 2, 3 },
        { "a quota of 3 CPUs with two of the eight busy", { range(0, 7), {}, { "300000 100000" }, 8, 2.0 }, 1, 2 },
        { "affinity unknown", { {}, {}, {}, 4, 1.0 }, 2, 3 },
        { "sixteen CPUs, one busy", { range(0, 15), {}, {}, 16, 1.0 }, 8, 14 },
        { "sixteen CPUs, nine busy", { range(0, 15), {}, {}, 16, 9.0 }, 6, 6 },
    };
    for (auto const& c : cases) {
        auto t = engine_threads::choose(c.facts);
        EXPECT_EQ(t.generation, c.generation) << c.what;
        EXPECT_EQ(t.batch, c.batch) << c.what;
    }
}

// The reader on a made-up /proc and /sys: the cgroup found through
// mountinfo (a hybrid layout), the quota of every level, the siblings of
// the CPUs in this thread's real affinity mask.
TEST(EngineThreads, ReadsQuotasAndSiblingsFromTheSystemFiles)
{
    test_support::TempDir root("kelo-threads");
    // The tmpfs line must be passed over: only the type after " - " decides, and the fifth field
    // of the matching line is the mount point, looked up below the test's root.
    test_support::write_file(root.path / "proc/self/mountinfo",
        "25 30 0:22 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
        "26 25 0:23 / /sys/fs/cgroup/unified rw,nosuid,nodev - cgroup2 cgroup2 rw\n");
    // The "4:memory:" line names a different path, so taking it instead of the "0::" line would
    // miss both cpu.max files.
    test_support::write_file(root.path / "proc/self/cgroup", "4:memory:/other\n0::/user.slice/app.scope\n");
    test_support::write_file(root.path / "sys/fs/cgroup/unified/user.slice/app.scope/cpu.max", "max 100000\n");
    // The limit sits on the parent only, so it is found only if the reader climbs from the
    // process's own cgroup.
    test_support::write_file(root.path / "sys/fs/cgroup/unified/user.slice/cpu.max", "150000 100000\n");

    cpu_set_t set;
    ASSERT_EQ(::sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> allowed;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            allowed.push_back(cpu);
            // The reader stores this text without interpreting it, so any wording will do; CPUs 2
            // and 3 both get "core 1".
            test_support::write_file(root.path / "sys/devices/system/cpu" / ("cpu" + std::to_string(cpu)) / "topology/thread_siblings_list",
                "core " + std::to_string(cpu / 2) + "\n");
        }
    }

    // The sample time defaults to zero, so the call does not wait and needs no proc/stat here.
    auto facts = engine_threads::read_cpu_facts(root.path);
    EXPECT_EQ(facts.allowed, allowed);
    ASSERT_EQ(facts.siblings.size(), allowed.size());
    EXPECT_EQ(facts.siblings[allowed.front()], "core " + std::to_string(allowed.front() / 2) + "\n");
    // The process's own cgroup comes first, then its ancestors; levels without a cpu.max add
    // nothing.
    EXPECT_EQ(facts.cpu_max, (std::vector<std::string> { "max 100000\n", "150000 100000\n" }));
    // 1.5 CPUs round down to 1, so this holds whatever mask the test machine has.
    EXPECT_EQ(engine_threads::usable_cores(facts), 1);

    // Nothing there: only the mask is known.
    test_support::TempDir empty("kelo-threads");
    auto bare = engine_threads::read_cpu_facts(empty.path);
    EXPECT_EQ(bare.allowed, allowed);
    EXPECT_TRUE(bare.siblings.empty());
    EXPECT_TRUE(bare.cpu_max.empty());
    // Without sibling texts each CPU is a core of its own, and no quota lowers the count.
    EXPECT_EQ(engine_threads::usable_cores(bare), static_cast<int>(allowed.size()));
}
