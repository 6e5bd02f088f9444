// How many threads the engine gets: `--threads` for generation and
// `--threads-batch` for prompt work, from the CPUs this process may use.
//
// The engine's threads wait for each other at every step, so one of them
// preempted by the interface or another program stalls them all: with one
// thread per core, a single other busy core slows generation several
// times over, and a loaded machine stops it. So the engine counts only the
// cores that are free when it starts: usable cores (the CPUs in the affinity
// mask with SMT siblings counted once, capped by the cgroup's CPU quota)
// less those other programs keep busy. Generation leaves one of them for
// the interface, and takes no more than a few (generation_up_to). Prompt
// work, which is short and wide, uses all of them on a small machine; on a
// bigger one it leaves one too (see prompt_on_all_up_to).
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace engine_threads {

// What the operating system says about the CPUs this process may use.
struct CpuFacts {
    // The CPUs of the affinity mask. Empty when it could not be read.
    std::vector<int> allowed;
    // Per CPU, the text of its thread_siblings_list ("0,4", "2-3"): CPUs with
    // the same text share one core. A CPU missing here is a core of its own.
    std::map<int, std::string> siblings;
    // The cgroup v2 cpu.max texts of this process's cgroup and each of its
    // ancestors ("50000 100000", "max 100000"); the tightest one applies.
    std::vector<std::string> cpu_max;
    // CPUs online, used only when the affinity mask is unknown.
    int online = 1;
    // How many of the allowed CPUs other programs kept busy just before
    // (0.0 to the number allowed; see busy_cpus).
    double busy = 0;
};

struct Threads {
    int generation = 1; // --threads
    int batch = 1;      // --threads-batch
};

// The CPUs a cpu.max text allows ("50000 100000" gives 0.5); 0 for no
// limit ("max ..."), for a text that cannot be read, or a zero period.
double quota_cpus(std::string_view cpu_max);

// Whole cores the engine may count on: at least 1.
int usable_cores(CpuFacts const& facts);

// The busy CPUs among `allowed` between two readings of /proc/stat: per
// CPU, the share of its time not idle (idle and iowait count as idle).
// CPUs missing from either reading, or with no time passed, count as idle.
double busy_cpus(std::string_view stat_before, std::string_view stat_after, std::vector<int> const& allowed);

// Prompt work takes every free core up to this many. Past it, it leaves
// one as generation does. While a prompt runs the interface works too (the
// send, the new bubbles, the waiting dots), and a thread it preempts holds
// up all the others. Measured on 8 cores with the chat's 219-token prompt:
// inside the application, 8 prompt threads took 483 ms against 234 ms for
// the engine alone; 6 threads took 319 ms, against 300 ms alone. On a
// quiet machine the last core adds 5 to 11 %. On 2 and 4 cores, one thread
// less cost a third and a tenth of the prompt speed.
inline constexpr int prompt_on_all_up_to = 4;

// Generation takes at most this many threads. It waits on memory more
// than on arithmetic, so past a handful of threads it gains little, while
// every thread more is one more that a busy core (or, in a virtual
// machine, the host taking a CPU back) can stall. Measured with the 270M
// bench model on 16 virtual CPUs: 8 threads gave 140 tokens/s and 10 gave
// 144, against 125 for 15; with one other core busy, 8 threads kept 100
// where the 14 the rule chose before fell to 17.
inline constexpr int generation_up_to = 8;

// The rule: of the usable cores, those not kept busy by others (a CPU busy
// half the time or more counts as busy; at least 1 stays): generation on
// all of them but one (at least 1, at most generation_up_to), prompt work
// on all of them up to prompt_on_all_up_to and on all but one past it.
Threads choose(CpuFacts const& facts);

// Reads the facts for the calling thread (which a spawned engine inherits)
// from sched_getaffinity and the /proc and /sys files under `root` ("/" on
// a real system; another folder in tests). Missing files leave their part
// empty. The busy CPUs are measured over `sample` (two readings of
// /proc/stat; none when zero), which the call waits for. Any thread.
CpuFacts read_cpu_facts(std::filesystem::path const& root = "/",
    std::chrono::milliseconds sample = std::chrono::milliseconds(0));

// What the engine is started with now: read_cpu_facts of the real system
// over a short sample, and the rule.
Threads for_engine_start();

} // namespace engine_threads
