/*
 * Picks a content type by testing the path's ending against known extensions in turn, with a
 * generic binary type when none matches.
 */
#include "shell/content_types.h"

namespace shell {

char const* content_type(std::string_view path)
{
    // The size test must come first: for "/" against ".html" the subtraction 1 - 5 would wrap
    // around.
    auto ends = [&](std::string_view ext) {
        return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
    };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs"))
        return "text/javascript; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    if (ends(".svg"))
        return "image/svg+xml";
    if (ends(".png"))
        return "image/png";
    if (ends(".json") || ends(".map"))
        return "application/json";
    if (ends(".woff2"))
        return "font/woff2";
    if (ends(".wasm"))
        return "application/wasm";
    return "application/octet-stream";
}

} // namespace shell
