/*
 * Turns a path named by the page into an open descriptor in two stages. The text is first split
 * into a folder and the rest, with absolute paths and dot components refused; then the kernel
 * opens the folder beneath the root and the rest beneath that folder. Descriptors used on the way
 * are closed before returning, and the one handed back belongs to the caller.
 */
#include "shell/fs_scope.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace shell {

namespace {

// Makes the system call directly. It returns -1 and sets errno on failure, like open(2). The
// struct starts zeroed, and its size tells the kernel which layout is meant.
int sys_openat2(int dirfd, char const* path, uint64_t flags, uint64_t mode, uint64_t resolve)
{
    open_how how {};
    how.flags = flags;
    how.mode = mode;
    how.resolve = resolve;
    return static_cast<int>(syscall(SYS_openat2, dirfd, path, &how, sizeof how));
}

// The result is an O_PATH descriptor: good as a starting point for further opens, but not for
// reading. The caller closes it.
Result<int> open_folder(std::filesystem::path const& root, std::string const& folder)
{
    int rootfd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (rootfd < 0)
        return Error::from_errno("open " + root.string(), errno);
    int fd = sys_openat2(rootfd, folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC, 0,
                         RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
    // Saved first because close may overwrite errno.
    int err = errno;
    ::close(rootfd);
    if (fd < 0)
        return Error::from_errno("open " + folder, err);
    return fd;
}

} // namespace

Result<ScopedPath> split_scoped_path(std::string_view path)
{
    if (path.empty())
        return Error("path is empty");
    if (path.find('\0') != std::string_view::npos)
        return Error("path holds a NUL byte");
    if (path.front() == '/')
        return Error("path " + std::string(path) + " is absolute");
    ScopedPath out;
    size_t start = 0;
    bool first = true;
    // The comparison includes the end so that a trailing slash is seen. For "models/", of size 7,
    // the first part ends at 6 and start becomes 7, which gives one more round with an empty part.
    // For "models" start becomes 7, past size 6, and the loop ends.
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string_view::npos)
            end = path.size();
        auto part = path.substr(start, end - start);
        if (part.empty() || part == "." || part == "..") {
            // Only an empty part at the very end is let through; "a//b" has one in the middle and
            // is refused.
            if (part.empty() && end == path.size() && !first)
                break; // a trailing slash
            return Error("path " + std::string(path) + " leaves its folder");
        }
        if (first)
            out.folder = std::string(part);
        else
            out.rest += (out.rest.empty() ? "" : "/") + std::string(part);
        first = false;
        start = end + 1;
    }
    return out;
}

Result<int> open_scoped(std::filesystem::path const& root, ScopedPath const& path, int flags, unsigned mode)
{
    auto folder = open_folder(root, path.folder);
    if (!folder)
        return folder.error();
    if (path.rest.empty()) {
        if (flags & O_PATH)
            return folder.value();
        // The O_PATH descriptor cannot be read, so the folder is opened again through "." with the
        // flags the caller wants.
        int fd = ::openat(folder.value(), ".", flags | O_CLOEXEC);
        int err = errno;
        ::close(folder.value());
        if (fd < 0)
            return Error::from_errno("open " + path.folder, err);
        return fd;
    }
    // openat2 refuses a mode unless the call may create the file.
    uint64_t const create_mode = ((flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE) ? mode : 0;
    // Unlike the folder itself, symlinks inside the rest are followed, as long as they stay
    // beneath the folder.
    int fd = sys_openat2(folder.value(), path.rest.c_str(), static_cast<uint64_t>(flags | O_CLOEXEC), create_mode,
                         RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    int err = errno;
    ::close(folder.value());
    if (fd < 0)
        return Error::from_errno("open " + path.folder + "/" + path.rest, err);
    return fd;
}

Result<int> open_scoped_parent(std::filesystem::path const& root, ScopedPath const& path, std::string& leaf)
{
    if (path.rest.empty())
        return Error("path " + path.folder + " names the folder itself");
    auto slash = path.rest.rfind('/');
    // With rest "a/b.bin" the leaf is "b.bin" and the parent's rest is "a"; with rest "b.bin" the
    // parent is the folder itself. The leaf is not looked up, so it need not exist.
    leaf = slash == std::string::npos ? path.rest : path.rest.substr(slash + 1);
    ScopedPath parent { path.folder, slash == std::string::npos ? "" : path.rest.substr(0, slash) };
    return open_scoped(root, parent, O_PATH | O_DIRECTORY);
}

} // namespace shell
