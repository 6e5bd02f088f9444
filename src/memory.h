// Memory figures for the interface: the machine's physical memory, the
// engine's resident memory and a full report with free memory, swap, memory
// pressure and the resident memory of the whole application.
//
// Everything comes from the /proc file system: no child process is run, so a
// call costs a few milliseconds and never stalls the window. Nothing here
// fails: a figure that cannot be measured is 0, the pressure level 1.
//
// The parsers are pure; `Proc` reads a /proc tree, by default the system's,
// or a copy of its layout under another folder (tests use fixture trees).
#pragma once

#include "base/json.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace memory {

// Memory pressure levels, on the scale the interface reads (2 and above is
// pressure, 4 and above is critical). They are taken from the kernel's
// pressure stall information in /proc/pressure/memory, over its 10-second
// average (the interface polls every 5 seconds, so a longer average would
// lag behind what the user sees):
//   4 (critical) when "full avg10" >= 10: for a tenth of the time, every
//                runnable task was stalled waiting for memory (the machine
//                is thrashing);
//   2 (warning)  when "some avg10" >= 10: for a tenth of the time, at least
//                one task was stalled waiting for memory (reclaim or swap-in
//                is slowing work down);
//   1 (normal)   otherwise, and whenever the file is absent (a kernel
//                without PSI) or does not read as expected.
inline constexpr uint32_t pressure_normal = 1;
inline constexpr uint32_t pressure_warning = 2;
inline constexpr uint32_t pressure_critical = 4;
inline constexpr double pressure_threshold_percent = 10.0;

// Levels of the application's process tree that count: the application and
// seven generations of descendants (WebKit's helpers, through their sandbox
// launcher, and the engine are well within it).
inline constexpr int tree_levels = 8;

// Figures of /proc/meminfo, in bytes.
struct MemInfo {
    uint64_t total = 0;
    // MemAvailable; on a kernel without it, MemFree + Buffers + Cached.
    uint64_t available = 0;
    // SwapTotal - SwapFree.
    uint64_t swap_used = 0;
};

// One process as /proc/<pid>/stat describes it.
struct ProcStat {
    pid_t pid = 0;
    pid_t ppid = 0;
    uint64_t rss_pages = 0;
};

// Reply of `memory_report`: JSON keys total, available, pressure, swapUsed,
// model, app, ok.
struct MemoryReport {
    uint64_t total = 0;
    uint64_t available = 0;
    uint32_t pressure = pressure_normal;
    uint64_t swap_used = 0;
    uint64_t model = 0; // resident bytes of the engine
    uint64_t app = 0;   // resident bytes of the application's process tree
    bool ok = false;    // available is not 0
};

// An unsigned decimal: white space trimmed, one leading "+" allowed, then
// digits only, within the range of uint64_t.
std::optional<uint64_t> parse_unsigned(std::string_view text);

// Parses /proc/meminfo text; none when MemTotal is missing.
std::optional<MemInfo> parse_meminfo(std::string_view text);

// Maps /proc/pressure/memory text to a pressure level (see above).
uint32_t parse_pressure(std::string_view text);

// Parses /proc/<pid>/stat; the command name may hold spaces and parentheses.
std::optional<ProcStat> parse_stat(std::string_view text);

// The VmRSS line of /proc/<pid>/status, in bytes; none when absent (a zombie
// or a kernel thread) or malformed.
std::optional<uint64_t> parse_status_rss(std::string_view text);

// Resident bytes of `root` and its descendants down to `levels` levels, each
// process counted once.
uint64_t tree_rss(std::vector<ProcStat> const& processes, pid_t root, uint64_t page_size, int levels = tree_levels);

OrderedJson to_json(MemoryReport const& report);

// A /proc tree. Reading is done in memory_linux.cpp.
class Proc {
public:
    // `page_size` 0 means the system's page size.
    explicit Proc(std::filesystem::path root = "/proc", uint64_t page_size = 0);

    // The whole text of `relative` (such as "meminfo" or "12/stat"); none
    // when it cannot be read.
    std::optional<std::string> read(std::string const& relative) const;
    // The process ids listed at the top of the tree.
    std::vector<pid_t> pids() const;
    uint64_t page_size() const { return m_page_size; }

private:
    std::filesystem::path m_root;
    uint64_t m_page_size;
};

// Over any /proc tree.
uint64_t system_memory(Proc const& proc);
uint64_t rss_of(Proc const& proc, pid_t pid);
uint64_t server_memory(Proc const& proc, std::optional<pid_t> engine);
MemoryReport measure(Proc const& proc, pid_t app, std::optional<pid_t> engine);

// The commands, over the system's /proc. Inline in the dispatcher.
// Physical memory in bytes.
uint64_t system_memory();
// Resident bytes of the engine process; 0 when there is none.
uint64_t server_memory(std::optional<pid_t> engine);
// The full report for application process `app` (normally getpid()).
OrderedJson memory_report(pid_t app, std::optional<pid_t> engine);

} // namespace memory
