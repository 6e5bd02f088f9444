// Reading a file dropped onto the window: its bytes for the page, which
// reads it into the documents folder itself.
#pragma once

#include "base/result.h"
#include "shell/dropped.h"

#include <cstdint>
#include <string>
#include <vector>

namespace documents {

// "{n} MB" figure of a byte size: MiB with one decimal, ties to even.
std::string megabytes(std::uint64_t bytes);

// The file's bytes when it is a regular file of at most max_bytes bytes
// that was dropped in this run; else the error text the page shows.
base::Result<std::vector<unsigned char>> read_dropped_file(shell::DroppedFiles const& dropped, std::string const& path,
                                                           std::uint64_t max_bytes);

} // namespace documents
