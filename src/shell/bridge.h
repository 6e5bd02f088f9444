// The command bridge's native half: which requests to the app scheme are
// page calls, and who may make them. Pure: the GTK side feeds it what
// WebKit reports about each request.
#pragma once

#include "shell/result.h"

#include "base/json.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr std::string_view bridge_path_prefix = "/__bridge__/";
// The app scheme serves the page's files and carries its calls; the page's
// origin is the scheme's one host.
inline constexpr std::string_view app_scheme = "kelo";
inline constexpr std::string_view app_origin = "kelo://localhost";
static_assert(app_origin.substr(0, app_scheme.size()) == app_scheme && app_origin.substr(app_scheme.size(), 3) == "://");
inline constexpr size_t bridge_max_body = 16 * 1024 * 1024;       // JSON arguments
inline constexpr size_t bridge_max_raw_body = 512 * 1024 * 1024;  // raw bytes

struct BridgeRequest {
    std::string_view method;
    std::string_view path;                 // "/__bridge__/<percent-encoded name>"
    std::optional<std::string_view> origin; // absent on same-origin requests
    std::optional<std::string_view> key;    // the X-Kelo-Key header
    bool from_main_view = false;
    std::span<unsigned char const> body;
    // Raw bytes: the body is the bytes, the JSON arguments travel
    // percent-encoded in the X-Kelo-Args header.
    bool raw_body = false;
    std::optional<std::string_view> raw_args;
};

struct BridgeCall {
    std::string name;
    Json args; // always an object
    std::optional<std::vector<unsigned char>> bytes;
};

// Accepts a call only from the main web view, from the app origin, with the
// per-launch key, as a POST whose body is one JSON object (empty means {}).
Result<BridgeCall> parse_bridge_call(BridgeRequest const& request, std::string_view launch_key);

// 32 random bytes in hex, from the kernel's generator.
std::string random_key();

// JSON text in which invalid UTF-8 is replaced, never thrown.
std::string to_json_text(Json const& value);
std::string to_json_text(OrderedJson const& value);

} // namespace shell
