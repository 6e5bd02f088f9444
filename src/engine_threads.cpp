#include "engine_threads.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <set>

namespace engine_threads {

namespace {

std::string_view trimmed(std::string_view s)
{
    auto const space = " \t\n\r";
    auto first = s.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return s.substr(first, s.find_last_not_of(space) - first + 1);
}

bool parse_number(std::string_view s, long long& out)
{
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size();
}

} // namespace

double quota_cpus(std::string_view cpu_max)
{
    auto text = trimmed(cpu_max);
    auto space = text.find(' ');
    auto quota = text.substr(0, space);
    // The period may be left out; the kernel's default is 100 ms.
    auto period = space == std::string_view::npos ? std::string_view("100000") : trimmed(text.substr(space + 1));
    long long q = 0, p = 0;
    if (quota == "max" || !parse_number(quota, q) || !parse_number(period, p) || q <= 0 || p <= 0)
        return 0;
    return static_cast<double>(q) / static_cast<double>(p);
}

int usable_cores(CpuFacts const& facts)
{
    int cores = 0;
    if (facts.allowed.empty()) {
        cores = std::max(1, facts.online);
    } else {
        std::set<std::string> seen;
        for (int cpu : facts.allowed) {
            auto s = facts.siblings.find(cpu);
            seen.insert(s == facts.siblings.end() || trimmed(s->second).empty() ? "cpu " + std::to_string(cpu)
                                                                                 : std::string(trimmed(s->second)));
        }
        cores = static_cast<int>(seen.size());
    }
    for (auto const& text : facts.cpu_max) {
        // A quota of 1.5 CPUs keeps one core busy without being throttled;
        // a second thread would be stopped for part of every period.
        if (double q = quota_cpus(text); q > 0)
            cores = std::min(cores, std::max(1, static_cast<int>(std::floor(q + 1e-9))));
    }
    return std::max(1, cores);
}

double busy_cpus(std::string_view stat_before, std::string_view stat_after, std::vector<int> const& allowed)
{
    struct Times {
        unsigned long long total = 0, idle = 0;
    };
    // "cpuN user nice system idle iowait irq softirq steal guest guest_nice";
    // guest time is already counted in user and nice.
    auto per_cpu = [](std::string_view text) {
        std::map<int, Times> out;
        while (!text.empty()) {
            auto nl = text.find('\n');
            auto line = text.substr(0, nl);
            text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
            if (line.size() < 4 || line.substr(0, 3) != "cpu" || line[3] < '0' || line[3] > '9')
                continue;
            line.remove_prefix(3);
            auto space = line.find(' ');
            long long cpu = 0;
            if (space == std::string_view::npos || !parse_number(line.substr(0, space), cpu))
                continue;
            line.remove_prefix(space);
            Times t;
            for (int field = 0; field < 8; ++field) {
                line = line.substr(std::min(line.size(), line.find_first_not_of(' ')));
                auto end = line.find(' ');
                long long value = 0;
                if (!parse_number(line.substr(0, end), value) || value < 0)
                    break;
                t.total += static_cast<unsigned long long>(value);
                if (field == 3 || field == 4)
                    t.idle += static_cast<unsigned long long>(value);
                line = end == std::string_view::npos ? std::string_view() : line.substr(end);
            }
            out[static_cast<int>(cpu)] = t;
        }
        return out;
    };
    auto const before = per_cpu(stat_before);
    auto const after = per_cpu(stat_after);
    double busy = 0;
    for (int cpu : allowed) {
        auto b = before.find(cpu);
        auto a = after.find(cpu);
        if (b == before.end() || a == after.end() || a->second.total <= b->second.total || a->second.idle < b->second.idle)
            continue;
        auto const total = static_cast<double>(a->second.total - b->second.total);
        auto const idle = static_cast<double>(a->second.idle - b->second.idle);
        busy += std::clamp(1.0 - idle / total, 0.0, 1.0);
    }
    return busy;
}

Threads choose(CpuFacts const& facts)
{
    int const usable = usable_cores(facts);
    // Counted in whole cores: a CPU busy half of the time or more stalls
    // the engine's threads as much as one busy all the time. SMT siblings
    // and a quota make a busy CPU worth less than a core.
    double const cpus = facts.allowed.empty() ? std::max(1, facts.online) : static_cast<double>(facts.allowed.size());
    int const busy = static_cast<int>(std::floor(std::max(0.0, facts.busy) * usable / cpus + 0.5));
    int const free = std::max(1, usable - busy);
    int const all_but_one = std::max(1, free - 1);
    return { std::min(all_but_one, generation_up_to), free > prompt_on_all_up_to ? all_but_one : free };
}

} // namespace engine_threads
