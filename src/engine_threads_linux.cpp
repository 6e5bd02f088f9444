// Reading the CPU facts: the only part of the thread rule that touches the
// operating system.
#include "engine_threads.h"

#include <sched.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace engine_threads {

namespace {

std::string read_text(fs::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return in ? text.str() : std::string();
}

// Where the cgroup v2 hierarchy is mounted ("/sys/fs/cgroup" on most
// systems, "/sys/fs/cgroup/unified" on hybrid ones), from mountinfo.
std::string cgroup2_mount(std::string const& mountinfo)
{
    std::istringstream lines(mountinfo);
    std::string line;
    while (std::getline(lines, line)) {
        // "id parent major:minor root mount-point options ... - fstype source ..."
        auto dash = line.find(" - ");
        if (dash == std::string::npos || line.compare(dash + 3, 8, "cgroup2 ") != 0)
            continue;
        std::istringstream fields(line.substr(0, dash));
        std::string id, parent, dev, root, mount;
        if (fields >> id >> parent >> dev >> root >> mount)
            return mount;
    }
    return {};
}

// This process's cgroup v2 path ("/user.slice/..."), from the "0::" line.
std::string cgroup2_path(std::string const& cgroup)
{
    std::istringstream lines(cgroup);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("0::", 0) == 0)
            return line.substr(3);
    }
    return {};
}

} // namespace

CpuFacts read_cpu_facts(fs::path const& root, std::chrono::milliseconds sample)
{
    CpuFacts facts;
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    facts.online = online > 0 ? static_cast<int>(online) : 1;

    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set))
                facts.allowed.push_back(cpu);
        }
    }
    auto const cpus = root / "sys/devices/system/cpu";
    for (int cpu : facts.allowed) {
        auto text = read_text(cpus / ("cpu" + std::to_string(cpu)) / "topology/thread_siblings_list");
        if (!text.empty())
            facts.siblings[cpu] = text;
    }

    auto const mount = cgroup2_mount(read_text(root / "proc/self/mountinfo"));
    auto const path = cgroup2_path(read_text(root / "proc/self/cgroup"));
    if (!mount.empty() && !path.empty()) {
        // The quota of every ancestor applies too.
        auto const base = root / fs::path(mount).relative_path();
        for (fs::path p = fs::path(path).relative_path();; p = p.parent_path()) {
            if (auto text = read_text(base / p / "cpu.max"); !text.empty())
                facts.cpu_max.push_back(text);
            if (p.empty())
                break;
        }
    }
    if (sample.count() > 0) {
        auto const before = read_text(root / "proc/stat");
        std::this_thread::sleep_for(sample);
        facts.busy = busy_cpus(before, read_text(root / "proc/stat"), facts.allowed);
    }
    return facts;
}

Threads for_engine_start()
{
    // Long enough to see a program that keeps a core busy, short beside
    // the engine's own start.
    return choose(read_cpu_facts("/", std::chrono::milliseconds(150)));
}

} // namespace engine_threads
