// Paths the page names for file access: "<folder>/<rest>" relative to the
// app-data folder, resolved beneath it by the kernel (openat2 with
// RESOLVE_BENEATH), never by comparing strings.
#pragma once

#include "shell/result.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace shell {

struct ScopedPath {
    std::string folder; // first component: "models", "documents"
    std::string rest;   // the remaining components, may be empty
};

// Splits and checks a page path: relative, no empty, "." or ".."
// component, no NUL byte, no backslash tricks needed on Linux.
Result<ScopedPath> split_scoped_path(std::string_view path);

// An open file descriptor for the path, resolved beneath <root>/<folder>
// (the folder itself must be a real folder, not a symlink). The caller
// closes it. flags are open(2) flags.
Result<int> open_scoped(std::filesystem::path const& root, ScopedPath const& path, int flags, unsigned mode = 0600);

// The folder that holds the path's last component, and that component.
Result<int> open_scoped_parent(std::filesystem::path const& root, ScopedPath const& path, std::string& leaf);

} // namespace shell
