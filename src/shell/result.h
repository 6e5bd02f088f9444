// The shell names the base layer's error values without a prefix.
#pragma once

#include "base/result.h"

namespace shell {
using base::Error;
using base::ok;
using base::Result;
} // namespace shell
