/*
 * Decides whether a request is a page call and decodes it into a command name, a JSON argument
 * object and, for raw calls, the body's bytes. parse_bridge_call() checks the sender, key, method,
 * path and size before it decodes anything, and the first failed check gives the error. The launch
 * key it compares against is passed in by the caller; random_key() makes keys, and to_json_text()
 * writes JSON values out as text.
 */
#include "shell/bridge.h"

#include "base/text.h"

#include <glib.h>

#include <cstdio>
#include <cstring>

namespace shell {

namespace {

// Gathers the differences of all bytes instead of stopping at the first, so the time taken doesn't
// show how much of a key matched. A difference in length does return early.
bool keys_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    unsigned char diff = 0;
    for (size_t i = 0; i < a.size(); ++i)
        diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

} // namespace

Result<BridgeCall> parse_bridge_call(BridgeRequest const& r, std::string_view launch_key)
{
    if (!r.from_main_view)
        return Error("bridge call refused: not from the main web view");
    // An absent origin passes, since same-origin requests carry none; the key check below still
    // applies to them.
    if (r.origin && *r.origin != app_origin)
        return Error("bridge call refused: origin " + std::string(*r.origin) + " is not the application's");
    // An empty launch key refuses every call, even one that sends an empty key.
    if (!r.key || launch_key.empty() || !keys_equal(*r.key, launch_key))
        return Error("bridge call refused: missing or wrong launch key");
    if (r.method != "POST")
        return Error("bridge call refused: method " + std::string(r.method));
    if (r.path.substr(0, bridge_path_prefix.size()) != bridge_path_prefix)
        return Error("bridge call refused: not a bridge path");
    size_t const limit = r.raw_body ? bridge_max_raw_body : bridge_max_body;
    if (r.body.size() > limit)
        return Error("bridge call refused: arguments larger than " + std::to_string(limit) + " bytes");

    std::string encoded(r.path.substr(bridge_path_prefix.size()));
    // GLib needs a terminated string, hence the copy above. It returns null for a malformed escape
    // and otherwise a buffer that has to be freed with g_free().
    char* decoded = g_uri_unescape_string(encoded.c_str(), nullptr);
    if (!decoded)
        return Error("bridge call refused: malformed command name");
    BridgeCall call;
    call.name = decoded;
    g_free(decoded);
    if (call.name.find('\0') != std::string::npos)
        return Error("bridge call refused: malformed command name");

    std::string args_text;
    if (r.raw_body) {
        call.bytes.emplace(r.body.begin(), r.body.end());
        if (r.raw_args) {
            std::string encoded_args(*r.raw_args);
            char* text = g_uri_unescape_string(encoded_args.c_str(), nullptr);
            if (!text)
                return Error("invalid arguments for command `" + call.name + "`: malformed X-Kelo-Args");
            args_text = text;
            g_free(text);
        }
    } else {
        args_text.assign(r.body.begin(), r.body.end());
    }
    // No text means no arguments, so a raw call without the header gets {} and keeps its bytes.
    if (args_text.empty()) {
        call.args = Json::object();
        return call;
    }
    // With exceptions turned off, a parse failure comes back as a discarded value, which is tested
    // next.
    call.args = Json::parse(args_text, nullptr, false);
    if (call.args.is_discarded())
        return Error("invalid arguments for command `" + call.name + "`: not valid JSON");
    if (!call.args.is_object())
        return Error("invalid arguments for command `" + call.name + "`: expected an object");
    return call;
}

std::string random_key()
{
    // 32 bytes make 64 hex digits.
    auto key = base::random_hex(32);
    if (!key) {
        // Without the kernel's generator there is no safe key; refuse to run.
        std::fprintf(stderr, "kelo: %s\n", key.error().text().c_str());
        std::abort();
    }
    return std::move(key).value();
}

std::string to_json_text(Json const& value)
{
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string to_json_text(OrderedJson const& value)
{
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

} // namespace shell
