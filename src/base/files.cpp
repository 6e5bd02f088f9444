/*
 * Moves whole files between memory and disk with plain POSIX calls, turning a failed call into an
 * Error that carries the system's text. The loops in read_all and write_all work on a descriptor
 * that stays the caller's to close, while the functions that take a path hold their own in an Fd.
 * A save depends on its order: write, fsync, close, then rename, so the old name is not touched
 * until the new bytes are flushed.
 */
#include "base/files.h"

#include "base/fd.h"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace base {

Result<std::vector<unsigned char>> read_all(int fd)
{
    std::vector<unsigned char> out;
    unsigned char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::from_errno("read", errno);
        }
        if (n == 0)
            break;
        out.insert(out.end(), buf, buf + n);
    }
    return out;
}

Result<void> write_all(int fd, void const* data, std::size_t size)
{
    auto const* p = static_cast<unsigned char const*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return Error::from_errno("write", errno);
        }
        // A write may take less than it was given: if 4 of 10 bytes go out, p moves on by 4 and
        // the next round offers the remaining 6.
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return ok();
}

Result<std::string> read_file(std::filesystem::path const& file)
{
    Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return Error::from_errno("could not open " + file.string(), errno);
    auto bytes = read_all(fd.get());
    if (!bytes)
        return Error("could not read " + file.string() + ": " + bytes.error().text());
    return std::string(bytes->begin(), bytes->end());
}

Result<void> write_file_atomically_at(int dir, std::string const& leaf, std::string_view bytes)
{
    std::string const temp = "." + leaf + "." + std::to_string(::getpid()) + ".writing";
    Fd fd(::openat(dir, temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (!fd.valid())
        return Error::from_errno("could not create " + temp, errno);

    // The error code is passed in because reset and unlinkat can overwrite errno before the
    // message is built.
    auto fail = [&](std::string const& what, int code) {
        fd.reset();
        ::unlinkat(dir, temp.c_str(), 0);
        return Error::from_errno(what, code);
    };

    if (auto w = write_all(fd.get(), bytes.data(), bytes.size()); !w) {
        fd.reset();
        ::unlinkat(dir, temp.c_str(), 0);
        return Error("could not write " + temp + ": " + w.error().text());
    }
    if (::fsync(fd.get()) == -1)
        return fail("could not flush " + temp, errno);
    // close_checked gives up the descriptor even when it fails, so the reset inside fail does not
    // close it a second time.
    if (fd.close_checked() == -1)
        return fail("could not close " + temp, errno);
    if (::renameat(dir, temp.c_str(), dir, leaf.c_str()) == -1)
        return fail("could not replace " + leaf, errno);
    return ok();
}

Result<void> write_file_atomically(std::filesystem::path const& file, std::string_view bytes)
{
    // A bare name such as "a.txt" has an empty parent, which open would refuse, so the current
    // folder stands in.
    auto const parent = file.has_parent_path() ? file.parent_path() : std::filesystem::path(".");
    Fd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid())
        return Error::from_errno("could not open " + parent.string(), errno);
    auto written = write_file_atomically_at(dir.get(), file.filename().string(), bytes);
    if (!written)
        return Error(written.error().text() + " (in " + parent.string() + ")");
    return ok();
}

} // namespace base
