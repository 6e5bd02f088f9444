// Reading a plug-in command's JSON arguments.
#pragma once

#include "shell/result.h"

#include "base/json.h"

#include <string>

namespace shell {

// The text under `key`, or "missing text argument `key`".
inline Result<std::string> string_arg(Json const& args, char const* key)
{
    if (!args.is_object() || !args.contains(key) || !(*args.find(key)).is_string())
        return Error(std::string("missing text argument `") + key + "`");
    return args[key].get<std::string>();
}

} // namespace shell
