// Small checks and repairs of text that comes from outside.
#pragma once

#include "base/result.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code
// points past U+10FFFF).
bool is_valid_utf8(std::string_view s);

// `s` with every ill-formed sequence replaced by U+FFFD, one replacement per
// maximal bad subpart.
std::string to_valid_utf8(std::string_view s);

// A name that stays one component when joined to a folder: not empty, not
// "." or "..", no '/' and no NUL.
bool is_single_component(std::string_view name);

// `bytes` random bytes from the kernel's generator, as lowercase hex.
Result<std::string> random_hex(std::size_t bytes);

} // namespace base
