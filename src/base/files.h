// Whole-file reads and writes, and the atomic replace every saved file uses.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Everything left to read from `fd`, retrying interrupted reads.
Result<std::vector<unsigned char>> read_all(int fd);

// Writes all of `data` to `fd`, retrying interrupted and short writes.
Result<void> write_all(int fd, void const* data, std::size_t size);

// The whole content of a file.
Result<std::string> read_file(std::filesystem::path const& file);

// Replaces `leaf` in the open folder `dir` so a reader sees the old content
// or the new, never a part: writes ".<leaf>.<pid>.writing" beside it, flushes it
// to the disk, then renames it over the old file. On failure the temporary
// file is removed and the old file is left as it was. The temporary file is
// created without following a symlink.
Result<void> write_file_atomically_at(int dir, std::string const& leaf, std::string_view bytes);

// The same for a path; the folder must exist.
Result<void> write_file_atomically(std::filesystem::path const& file, std::string_view bytes);

} // namespace base
