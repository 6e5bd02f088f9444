/*
 * Builds bridge requests by hand and checks what parse_bridge_call() accepts, which error it gives
 * for the rest, and how it decodes names, JSON bodies and raw bytes. The requests hold views, so
 * the strings behind them have to live until the call has been parsed. The last test covers the
 * replacement of invalid UTF-8 and the shape of random keys.
 */
#include "shell/bridge.h"

#include <gtest/gtest.h>

namespace {

using shell::BridgeRequest;

// Borrows the string's storage without copying, so the string must outlive the span.
std::span<unsigned char const> bytes(std::string const& s)
{
    return { reinterpret_cast<unsigned char const*>(s.data()), s.size() };
}

TEST(Bridge, OnlyTheMainViewWithTheKeyFromTheAppOriginIsHeard)
{
    std::string const key = "k3y";
    std::string const args = R"({"id":"a"})";
    struct Case {
        char const* what;
        BridgeRequest r;
        char const* error; // null: accepted
    };
    // Makes a request that passes every check, so a case that changes one field shows the effect
    // of that field alone.
    auto base = [&] {
        BridgeRequest r;
        r.method = "POST";
        r.path = "/__bridge__/download_cancel";
        r.key = key;
        r.from_main_view = true;
        r.body = bytes(args);
        return r;
    };
    std::vector<Case> cases;
    // The wrong keys cover both ways a comparison can fail: k3 differs in length, while k3Y has
    // the right length and differs in its last byte.
    cases.push_back({ "same origin, no Origin header", base(), nullptr });
    { auto r = base(); r.origin = "kelo://localhost"; cases.push_back({ "app origin", r, nullptr }); }
    { auto r = base(); r.origin = "http://127.0.0.1:8080"; cases.push_back({ "foreign origin", r, "origin http://127.0.0.1:8080" }); }
    { auto r = base(); r.origin = "null"; cases.push_back({ "opaque origin", r, "origin null" }); }
    { auto r = base(); r.key.reset(); cases.push_back({ "no key", r, "launch key" }); }
    { auto r = base(); r.key = "k3"; cases.push_back({ "short key", r, "launch key" }); }
    { auto r = base(); r.key = "k3Y"; cases.push_back({ "wrong key", r, "launch key" }); }
    { auto r = base(); r.from_main_view = false; cases.push_back({ "other view", r, "main web view" }); }
    { auto r = base(); r.method = "GET"; cases.push_back({ "GET", r, "method GET" }); }
    for (auto const& c : cases) {
        auto call = shell::parse_bridge_call(c.r, key);
        if (!c.error) {
            // An assertion that stops the test, because the lines after it read the call's value,
            // which a failed result doesn't have.
            ASSERT_TRUE(call.has_value()) << c.what << ": " << call.error().text();
            EXPECT_EQ(call->name, "download_cancel");
            EXPECT_EQ(call->args, Json({ { "id", "a" } }));
        } else {
            ASSERT_FALSE(call.has_value()) << c.what;
            EXPECT_NE(call.error().text().find(c.error), std::string::npos) << c.what << ": " << call.error().text();
        }
    }
    // No launch key configured: nothing is accepted.
    EXPECT_FALSE(shell::parse_bridge_call(base(), "").has_value());
}

TEST(Bridge, ArgumentBodies)
{
    struct Case {
        std::string body;
        std::string path;
        char const* error;
        char const* name;
    };
    // An empty body counts as {}, but the text null is refused as not an object. The oversized
    // body is one byte over the limit and is refused for its size before it is parsed. The name
    // decoded from licenses%20 keeps its trailing space, so names aren't trimmed.
    Case const cases[] = {
        { "", "/__bridge__/licenses", nullptr, "licenses" },
        { "{}", "/__bridge__/voice_stop", nullptr, "voice_stop" },
        { "{\"a\":1}", "/__bridge__/licenses%20", nullptr, "licenses " },
        { "{\"a\":", "/__bridge__/x", "not valid JSON", nullptr },
        { "[1,2]", "/__bridge__/x", "expected an object", nullptr },
        { "null", "/__bridge__/x", "expected an object", nullptr },
        { "\"s\"", "/__bridge__/x", "expected an object", nullptr },
        { std::string(shell::bridge_max_body + 1, ' '), "/__bridge__/x", "larger than", nullptr },
        { "{}", "/index.html", "not a bridge path", nullptr },
        { "{}", "/__bridge__/a%00b", "malformed command name", nullptr },
    };
    for (auto const& c : cases) {
        BridgeRequest r;
        r.method = "POST";
        // The views point into the table's own strings, which outlast the loop.
        r.path = c.path;
        r.key = "k";
        r.from_main_view = true;
        r.body = bytes(c.body);
        auto call = shell::parse_bridge_call(r, "k");
        if (c.error) {
            ASSERT_FALSE(call.has_value()) << c.path << " " << c.body.substr(0, 20);
            EXPECT_NE(call.error().text().find(c.error), std::string::npos) << call.error().text();
        } else {
            ASSERT_TRUE(call.has_value()) << call.error().text();
            EXPECT_EQ(call->name, c.name);
            EXPECT_TRUE(call->args.is_object());
        }
    }
}

TEST(Bridge, RawBytesCarryTheirArgumentsInAHeader)
{
    // The length is given because the first byte is zero; without it the string would end there
    // and be empty. The 0xff byte isn't valid UTF-8, so the payload also shows that raw bodies
    // aren't treated as text.
    std::string const payload("\0\1\2\xff", 4);
    BridgeRequest r;
    r.method = "POST";
    // %3A and %7C decode to the colon and the bar in the expected name.
    r.path = "/__bridge__/plugin%3Afs%7Cwrite-file";
    r.key = "k";
    r.from_main_view = true;
    r.body = bytes(payload);
    r.raw_body = true;
    r.raw_args = "%7B%22path%22%3A%22documents%2Fa.bin%22%7D";
    auto call = shell::parse_bridge_call(r, "k");
    ASSERT_TRUE(call.has_value()) << call.error().text();
    EXPECT_EQ(call->name, "plugin:fs|write-file");
    EXPECT_EQ(call->args, Json({ { "path", "documents/a.bin" } }));
    ASSERT_TRUE(call->bytes.has_value());
    EXPECT_EQ(std::string(call->bytes->begin(), call->bytes->end()), payload);

    // The escapes are well formed but decode to an object cut off after its key, so the error
    // comes from the JSON parser and not from the percent decoding.
    r.raw_args = "%7B%22path%22";
    auto bad = shell::parse_bridge_call(r, "k");
    ASSERT_FALSE(bad.has_value());
    EXPECT_NE(bad.error().text().find("not valid JSON"), std::string::npos);
}

TEST(Bridge, RepliesReplaceInvalidUtf8)
{
    Json v = std::string("ok \xff\xfe end");
    std::string text = shell::to_json_text(v);
    // Both invalid bytes turn into a replacement character of their own, EF BF BD in UTF-8, and
    // the text around them is kept.
    EXPECT_EQ(text, "\"ok \xEF\xBF\xBD\xEF\xBF\xBD end\"");
    auto a = shell::random_key(), b = shell::random_key();
    // Two hex digits for each of the 32 random bytes.
    EXPECT_EQ(a.size(), 64u);
    EXPECT_NE(a, b);
}

} // namespace
