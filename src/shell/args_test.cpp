/*
 * Runs the typed argument readers over a table of JSON texts and compares either the value read or
 * the error text. Each row names its reader by a string, and the results are brought to JSON text
 * so that one comparison serves integers, strings and optional strings alike. A second test covers
 * arguments that aren't an object.
 */
#include "shell/args.h"

#include <gtest/gtest.h>

namespace {

using shell::Args;

// For a successful row the expected text must equal the whole result, so strings carry their JSON
// quotes; for a failing row it need only occur somewhere in the error.
struct Case {
    char const* json;
    char const* kind; // "u64", "u32", "i32", "text", "opt"
    bool ok;
    char const* expect; // the value as JSON, or a fragment of the error
};

TEST(Args, TypedReadersAcceptOnlyTheirType)
{
    // The integer rows sit on both sides of the type limits: 4294967295 fits u32 and 4294967296
    // doesn't. 2.0 is refused for i32 although it is whole, because it parses as a float.
    Case const cases[] = {
        { R"({"v": 0})", "u64", true, "0" },
        { R"({"v": 18446744073709551615})", "u64", true, "18446744073709551615" },
        { R"({"v": -1})", "u64", false, "invalid value -1, expected u64" },
        { R"({"v": 1.5})", "u64", false, "invalid value 1.5, expected u64" },
        { R"({"v": 1e30})", "u64", false, "expected u64" },
        { R"({"v": "5"})", "u64", false, "invalid value \"5\", expected u64" },
        { R"({"v": null})", "u64", false, "expected u64" },
        { R"({"v": true})", "u64", false, "expected u64" },
        { R"({"v": 4294967295})", "u32", true, "4294967295" },
        { R"({"v": 4294967296})", "u32", false, "expected u32" },
        { R"({"v": -2147483648})", "i32", true, "-2147483648" },
        { R"({"v": 2147483647})", "i32", true, "2147483647" },
        { R"({"v": 2147483648})", "i32", false, "expected i32" },
        { R"({"v": -2147483649})", "i32", false, "expected i32" },
        { R"({"v": -1})", "i32", true, "-1" },
        { R"({"v": 2.0})", "i32", false, "expected i32" },
        { R"({"v": "héllo"})", "text", true, "\"héllo\"" },
        { R"({"v": ""})", "text", true, "\"\"" },
        { R"({"v": null})", "text", false, "invalid value null, expected a string" },
        { R"({"v": 3})", "text", false, "expected a string" },
        { R"({"v": ["a"]})", "text", false, "expected a string" },
        { R"({})", "text", false, "missing required key v" },
        { R"({})", "u64", false, "missing required key v" },
        { R"({"v": null})", "opt", true, "null" },
        { R"({})", "opt", true, "null" },
        { R"({"v": "voice"})", "opt", true, "\"voice\"" },
        { R"({"v": 7})", "opt", false, "expected a string or null" },
    };
    for (auto const& c : cases) {
        Json args = Json::parse(c.json);
        Args a("some_command", args);
        std::string kind = c.kind;
        bool ok = false;
        std::string got;
        // Generic because the readers return different Result types; it stores the outcome in ok
        // and got for the checks after the calls.
        auto take = [&](auto r) {
            ok = r.has_value();
            if (ok) {
                // An empty optional is written as null, so an absent key and an explicit null give
                // the same text.
                if constexpr (std::is_same_v<std::decay_t<decltype(r.value())>, std::optional<std::string>>)
                    got = r.value() ? Json(*r.value()).dump() : "null";
                else
                    got = Json(r.value()).dump();
            } else {
                got = r.error().text();
            }
        };
        // A kind that matches none of these leaves ok false and got empty, which fails the row
        // whichever outcome it expects.
        if (kind == "u64") take(a.u64("v"));
        if (kind == "u32") take(a.u32("v"));
        if (kind == "i32") take(a.i32("v"));
        if (kind == "text") take(a.text("v"));
        if (kind == "opt") take(a.optional_text("v"));
        EXPECT_EQ(ok, c.ok) << c.json << " as " << c.kind << ": " << got;
        if (c.ok) {
            EXPECT_EQ(got, c.expect) << c.json;
        } else {
            EXPECT_NE(got.find(c.expect), std::string::npos) << c.json << " gave " << got;
            // Every argument error names the key and the command.
            EXPECT_NE(got.find("`v`"), std::string::npos) << got;
            EXPECT_NE(got.find("some_command"), std::string::npos) << got;
        }
    }
}

// An empty array stands in for the object here, and the lookup has to end in the ordinary
// missing-key error.
TEST(Args, ANonObjectHasNoKeys)
{
    Json args = Json::array();
    Args a("cmd", args);
    auto r = a.text("id");
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().text().find("missing required key id"), std::string::npos);
}

} // namespace
