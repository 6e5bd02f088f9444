#include "shell/content_types.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ContentTypes, ByExtension)
{
    struct Case {
        char const* path;
        std::string expected;
    };
    Case const cases[] = {
        { "/index.html", "text/html; charset=utf-8" },
        { "/assets/index-3f2a.js", "text/javascript; charset=utf-8" },
        { "/assets/worker.mjs", "text/javascript; charset=utf-8" },
        { "/assets/index-3f2a.css", "text/css; charset=utf-8" },
        { "/icons/logo.svg", "image/svg+xml" },
        { "/icons/32x32.png", "image/png" },
        { "/manifest.json", "application/json" },
        { "/assets/index-3f2a.js.map", "application/json" },
        { "/fonts/inter.woff2", "font/woff2" },
        { "/assets/ggml.wasm", "application/wasm" },
        // Only the last extension counts.
        { "/notes.html.txt", "application/octet-stream" },
        // Extensions are matched as written: an upper-case one is unknown,
        // and so is a name that merely ends in the letters.
        { "/INDEX.HTML", "application/octet-stream" },
        { "/assets/html", "application/octet-stream" },
        { "/", "application/octet-stream" },
        { "", "application/octet-stream" },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shell::content_type(c.path), c.expected) << c.path;
}

} // namespace
