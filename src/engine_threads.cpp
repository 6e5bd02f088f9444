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

Threads choose(CpuFacts const& facts)
{
    int const cores = usable_cores(facts);
    return { std::max(1, cores - 1), cores };
}

} // namespace engine_threads
