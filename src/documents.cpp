#include "documents.h"

#include "base/fd.h"
#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace documents {

using base::Error;
using base::Result;

namespace {

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

// The name a size message uses: the last component when it is UTF-8.
std::string display_name(std::string const& path)
{
    auto slash = path.find_last_of('/');
    std::string last = slash == std::string::npos ? path : path.substr(slash + 1);
    if (last.empty() || !base::is_valid_utf8(last))
        return path;
    return last;
}

} // namespace

std::string megabytes(std::uint64_t bytes)
{
    // Tenths of a MiB, the half rounded to the even tenth; exact in 128 bits.
    constexpr unsigned __int128 mib = 1024 * 1024;
    unsigned __int128 scaled = static_cast<unsigned __int128>(bytes) * 10;
    unsigned __int128 tenths = scaled / mib;
    unsigned __int128 rest = scaled % mib;
    if (rest * 2 > mib || (rest * 2 == mib && tenths % 2 == 1))
        ++tenths;
    auto whole = static_cast<std::uint64_t>(tenths / 10);
    auto digit = static_cast<unsigned>(tenths % 10);
    return std::to_string(whole) + "." + std::to_string(digit);
}

Result<std::vector<unsigned char>> read_dropped_file(shell::DroppedFiles const& dropped, std::string const& path,
                                                     std::uint64_t max_bytes)
{
    // Only what the user dropped onto this window: the page cannot name
    // any other file of the machine.
    if (!dropped.contains(path))
        return Error("Could not open " + path + ": it was not dropped onto this window");
    // Non-blocking, so a FIFO does not hold the open until a writer comes.
    base::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (!fd.valid())
        return Error("Could not open " + path + ": " + os_error(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return Error("Could not open " + path + ": " + os_error(errno));
    if (!S_ISREG(st.st_mode))
        return Error(path + " is not a file.");
    auto size = static_cast<std::uint64_t>(st.st_size);
    auto too_large = [&](std::uint64_t n) {
        return Error(display_name(path) + " is " + megabytes(n) + " MB, which is larger than this app will read.");
    };
    if (size > max_bytes)
        return too_large(size);
    // At most one byte past the limit: a file that grew since the size
    // was taken is refused, not read without end.
    std::vector<unsigned char> out;
    out.reserve(static_cast<size_t>(size));
    unsigned char buf[1 << 16];
    std::uint64_t cap = max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
    while (out.size() < cap) {
        size_t want = static_cast<size_t>(std::min<std::uint64_t>(sizeof buf, cap - out.size()));
        ssize_t n = ::read(fd.get(), buf, want);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error("Could not read " + path + ": " + os_error(errno));
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    if (out.size() > max_bytes)
        return too_large(out.size());
    return out;
}

} // namespace documents
