// Reading a /proc tree: the only part of the memory figures that touches the
// operating system.
#include "memory.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace memory {

Proc::Proc(std::filesystem::path root, uint64_t page_size)
    : m_root(std::move(root))
    , m_page_size(page_size)
{
    if (m_page_size == 0) {
        long system = ::sysconf(_SC_PAGESIZE);
        m_page_size = system > 0 ? static_cast<uint64_t>(system) : 4096;
    }
}

std::optional<std::string> Proc::read(std::string const& relative) const
{
    auto path = m_root / relative;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    // Files under /proc report a size of 0: read until the end.
    std::string text;
    char buf[4096];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
        // No file read here is anywhere near this; a runaway one is not ours.
        if (text.size() > (1u << 20))
            break;
    }
    ::close(fd);
    return text;
}

std::vector<pid_t> Proc::pids() const
{
    std::vector<pid_t> out;
    DIR* dir = ::opendir(m_root.c_str());
    if (!dir)
        return out;
    while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos)
            continue;
        if (auto n = parse_unsigned(name); n && *n > 0 && *n <= static_cast<uint64_t>(INT32_MAX))
            out.push_back(static_cast<pid_t>(*n));
    }
    ::closedir(dir);
    return out;
}

} // namespace memory
