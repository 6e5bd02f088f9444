// The JSON types every layer uses: Json for what is read, OrderedJson for
// replies and events, whose keys go out in the order they were written.
#pragma once

#include <nlohmann/json.hpp>

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
