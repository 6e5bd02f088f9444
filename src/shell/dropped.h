// The files dropped onto the window in this run: only these may be read
// through the dropped-file command. The drop handler records them on the
// main thread; the command's task checks them on its own.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace shell {

class DroppedFiles {
public:
    void record(std::vector<std::string> const& paths)
    {
        std::lock_guard lock(m_mutex);
        m_paths.insert(paths.begin(), paths.end());
    }
    bool contains(std::string const& path) const
    {
        std::lock_guard lock(m_mutex);
        return m_paths.contains(path);
    }

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_paths;
};

} // namespace shell
