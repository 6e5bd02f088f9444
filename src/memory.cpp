/*
 * Turns /proc text into byte figures and gathers them into one report. The parsers work on views
 * of the caller's text and answer none for what they cannot read; the functions that take a Proc
 * turn that none into 0. A report reads the machine's figures first, then the engine's own, then
 * the stat of every listed process, whose parent links are followed to add up the application's
 * tree. Nothing is kept between calls, so each one reads /proc afresh.
 */
#include "memory.h"

#include <charconv>
#include <unordered_set>

namespace memory {

namespace {

// The result is a view into the same text, so it must not outlive it. Text that is all blanks
// comes back empty.
std::string_view trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Calls `fn(line)` for each line, "\n" or "\r\n" ended.
template<typename Fn>
void for_each_line(std::string_view text, Fn fn)
{
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        fn(line);
        // Without this break, npos + 1 would wrap to 0, nothing would be removed and the last
        // unterminated line would repeat for ever.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// Runs of blanks separate words without producing empty ones. Line ends are not separators, so
// callers pass a single line or trimmed text.
std::vector<std::string_view> words(std::string_view s)
{
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
            ++i;
        size_t start = i;
        while (i < s.size() && s[i] != ' ' && s[i] != '\t')
            ++i;
        if (i > start)
            out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Answers none on overflow, so a wrapped and plausibly small product never passes for a real
// figure.
std::optional<uint64_t> checked_mul(uint64_t a, uint64_t b)
{
    uint64_t r = 0;
    if (__builtin_mul_overflow(a, b, &r))
        return std::nullopt;
    return r;
}

// A meminfo value such as "16318480 kB", in bytes.
std::optional<uint64_t> meminfo_bytes(std::string_view value)
{
    // Trimming comes first so that the unit is at the very end. "16318480 kB" then leaves
    // "16318480 ", whose blank parse_unsigned trims, and gives 16710123520 bytes. A value without
    // a unit is taken as bytes.
    value = trim(value);
    uint64_t unit = 1;
    if (value.ends_with("kB")) {
        value.remove_suffix(2);
        unit = 1024;
    }
    auto n = parse_unsigned(value);
    return n ? checked_mul(*n, unit) : std::nullopt;
}

std::optional<pid_t> parse_pid(std::string_view s)
{
    // The upper bound keeps the cast from turning negative. 0 is accepted because it is the parent
    // pid of process 1.
    auto n = parse_unsigned(s);
    if (!n || *n > static_cast<uint64_t>(INT32_MAX))
        return std::nullopt;
    return static_cast<pid_t>(*n);
}

} // namespace

std::optional<uint64_t> parse_unsigned(std::string_view text)
{
    text = trim(text);
    // from_chars takes no plus sign, so one is removed here; "++1" still fails on the second.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    uint64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // Both checks are needed: overflow sets ec, while "12kB" converts without error but stops
    // before the end.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::optional<MemInfo> parse_meminfo(std::string_view text)
{
    // Optionals tell a missing line from a true 0, which the fallback for available memory relies
    // on.
    std::optional<uint64_t> total, available, free, buffers, cached, swap_total, swap_free;
    for_each_line(text, [&](std::string_view line) {
        auto colon = line.find(':');
        if (colon == std::string_view::npos)
            return;
        auto name = trim(line.substr(0, colon));
        auto value = meminfo_bytes(line.substr(colon + 1));
        // An unreadable value counts as a missing line and does not spoil the rest. If a name
        // repeats, the last readable value wins.
        if (!value)
            return;
        if (name == "MemTotal")
            total = value;
        else if (name == "MemAvailable")
            available = value;
        else if (name == "MemFree")
            free = value;
        else if (name == "Buffers")
            buffers = value;
        else if (name == "Cached")
            cached = value;
        else if (name == "SwapTotal")
            swap_total = value;
        else if (name == "SwapFree")
            swap_free = value;
    });
    if (!total)
        return std::nullopt;
    MemInfo info;
    info.total = *total;
    // Buffers and Cached may be missing, but without MemFree there is no estimate and available
    // stays 0. For 100, 20 and 30 kB the estimate is 150 kB.
    if (available)
        info.available = *available;
    else if (free)
        info.available = *free + buffers.value_or(0) + cached.value_or(0);
    // The comparison guards an unsigned subtraction: 10 kB total with 20 kB free would wrap to a
    // huge figure, so swap use stays 0.
    if (swap_total && swap_free && *swap_total >= *swap_free)
        info.swap_used = *swap_total - *swap_free;
    return info;
}

uint32_t parse_pressure(std::string_view text)
{
    std::optional<double> some, full;
    for_each_line(text, [&](std::string_view line) {
        auto w = words(line);
        if (w.size() < 2 || (w[0] != "some" && w[0] != "full"))
            return;
        std::optional<double> avg10;
        for (size_t i = 1; i < w.size(); ++i) {
            if (!w[i].starts_with("avg10="))
                continue;
            auto v = w[i].substr(6);
            double d = 0;
            auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
            // The range test also rejects NaN, for which both comparisons are false, and "1e3",
            // which parses as 1000.
            if (ec == std::errc() && end == v.data() + v.size() && d >= 0 && d <= 100)
                avg10 = d;
        }
        (w[0] == "some" ? some : full) = avg10;
    });
    // Full is tested first because both averages can be over the threshold, and the graver level
    // must win.
    if (full && *full >= pressure_threshold_percent)
        return pressure_critical;
    if (some && *some >= pressure_threshold_percent)
        return pressure_warning;
    return pressure_normal;
}

std::optional<ProcStat> parse_stat(std::string_view text)
{
    // "pid (comm) state ppid ...": comm is free text, so it ends at the last ")".
    auto open = text.find(" (");
    auto close = text.rfind(')');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open)
        return std::nullopt;
    auto pid = parse_pid(text.substr(0, open));
    // rss is field 24, hence fields[21] and at least 22 words; ppid is field 4, hence fields[1].
    auto fields = words(trim(text.substr(close + 1)));
    // fields[0] is field 3 of proc(5) (state), so field N is fields[N - 3].
    if (!pid || fields.size() < 22)
        return std::nullopt;
    auto ppid = parse_pid(fields[1]);
    auto rss = parse_unsigned(fields[21]);
    if (!ppid || !rss)
        return std::nullopt;
    return ProcStat { *pid, *ppid, *rss };
}

std::optional<uint64_t> parse_status_rss(std::string_view text)
{
    std::optional<uint64_t> rss;
    for_each_line(text, [&](std::string_view line) {
        if (line.starts_with("VmRSS:"))
            rss = meminfo_bytes(line.substr(6));
    });
    return rss;
}

// Walks the tree breadth first, scanning the whole list once per level, so the order of the list
// does not matter. The root is level one: with `levels` 1 only the root counts. Children are found
// by their ppid alone, so they count even if the root itself is not listed.
uint64_t tree_rss(std::vector<ProcStat> const& processes, pid_t root, uint64_t page_size, int levels)
{
    uint64_t sum = 0;
    std::unordered_set<pid_t> counted;
    std::unordered_set<pid_t> level { root };
    for (int depth = 0; depth < levels && !level.empty(); ++depth) {
        std::unordered_set<pid_t> next;
        for (auto const& p : processes) {
            // A product that overflows adds 0 and leaves the rest of the sum usable.
            if (level.contains(p.pid) && counted.insert(p.pid).second)
                sum += checked_mul(p.rss_pages, page_size).value_or(0);
            // A process is counted once even if the listing is inconsistent
            // (a pid reused mid-scan can look like its own ancestor).
            if (level.contains(p.ppid) && !level.contains(p.pid) && !counted.contains(p.pid))
                next.insert(p.pid);
        }
        level = std::move(next);
    }
    return sum;
}

OrderedJson to_json(MemoryReport const& r)
{
    return { { "total", r.total }, { "available", r.available }, { "pressure", r.pressure },
        { "swapUsed", r.swap_used }, { "model", r.model }, { "app", r.app }, { "ok", r.ok } };
}

uint64_t system_memory(Proc const& proc)
{
    auto text = proc.read("meminfo");
    auto info = text ? parse_meminfo(*text) : std::nullopt;
    return info ? info->total : 0;
}

uint64_t rss_of(Proc const& proc, pid_t pid)
{
    // Zero and negative numbers name no single process, so no path is built from them.
    if (pid <= 0)
        return 0;
    auto text = proc.read(std::to_string(pid) + "/status");
    return text ? parse_status_rss(*text).value_or(0) : 0;
}

uint64_t server_memory(Proc const& proc, std::optional<pid_t> engine)
{
    return engine ? rss_of(proc, *engine) : 0;
}

MemoryReport measure(Proc const& proc, pid_t app, std::optional<pid_t> engine)
{
    MemoryReport r;
    if (auto text = proc.read("meminfo")) {
        if (auto info = parse_meminfo(*text)) {
            r.total = info->total;
            r.available = info->available;
            r.swap_used = info->swap_used;
        }
    }
    // Only available decides this; an unreadable pressure file or a missing engine leaves the
    // report ok.
    r.ok = r.available != 0;
    if (auto text = proc.read("pressure/memory"))
        r.pressure = parse_pressure(*text);
    // An engine that descends from the application is also counted in r.app, so the two figures
    // must not be added together.
    r.model = server_memory(proc, engine);

    std::vector<ProcStat> processes;
    for (pid_t pid : proc.pids()) {
        // A process that ended since the listing has no stat any more.
        auto text = proc.read(std::to_string(pid) + "/stat");
        if (!text)
            continue;
        // The pid inside the text must match the folder it was read from, or the entry is dropped.
        if (auto st = parse_stat(*text); st && st->pid == pid)
            processes.push_back(*st);
    }
    r.app = tree_rss(processes, app, proc.page_size());
    return r;
}

uint64_t system_memory() { return system_memory(Proc()); }

uint64_t server_memory(std::optional<pid_t> engine) { return server_memory(Proc(), engine); }

OrderedJson memory_report(pid_t app, std::optional<pid_t> engine) { return to_json(measure(Proc(), app, engine)); }

} // namespace memory
