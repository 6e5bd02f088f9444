/*
 * Returns the text of the NOTICE file, looking in the application's resource folder first and in
 * the build folder second. What exists decides, not what can be read: once anything is found at
 * the first path, a failure to read it is the answer and the second is not tried. An unknown
 * resource folder ends the search at once.
 */
#include "licenses.h"

#include "base/fd.h"
#include "base/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace licenses {

namespace fs = std::filesystem;

namespace {

// Anything at the path counts, a dangling symlink or a folder included: a
// wrong thing there is reported, not skipped.
bool anything_at(fs::path const& p)
{
    struct stat st;
    return ::lstat(p.c_str(), &st) == 0;
}

base::Result<std::string> read_text(fs::path const& file)
{
    auto fail = [&](int code) { return base::Error(file.string() + ": " + std::strerror(code)); };
    base::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid())
        return fail(errno);
    std::string text;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            // A signal interrupted the read before any data came, so it is tried again.
            if (errno == EINTR)
                continue;
            return fail(errno); // a folder opens, then fails here with EISDIR
        }
        if (n == 0)
            break;
        text.append(buf, static_cast<size_t>(n));
    }
    // Checked on the whole text, because a character may be split between two reads of 65536
    // bytes.
    if (!base::is_valid_utf8(text))
        return base::Error(file.string() + ": stream did not contain valid UTF-8");
    return text;
}

} // namespace

fs::path build_notice_dir() { return KELO_NOTICE_DIR; }

base::Result<std::string> read_notice(base::Result<fs::path> const& resources, fs::path const& build_dir)
{
    if (!resources)
        return base::Error("no resource dir: " + resources.error().text());
    fs::path const first = resources.value() / "NOTICE";
    if (anything_at(first))
        return read_text(first);
    fs::path const second = build_dir / "NOTICE";
    if (anything_at(second))
        return read_text(second);
    return base::Error("NOTICE not found at " + first.string() + " or " + second.string());
}

base::Result<std::string> licenses(shell::App& app)
{
    auto const& dir = app.paths().resources;
    // An empty path would make the first candidate a plain "NOTICE" in the working directory, so
    // it is passed on as an error.
    if (dir.empty())
        return read_notice(base::Error("the application's folder is unknown"), build_notice_dir());
    return read_notice(dir, build_notice_dir());
}

} // namespace licenses
