// The session token commands against a real Secret Service: gnome-keyring
// on a private session bus (see with-keyring), or, for the NoKeychain
// cases, a session bus address that leads nowhere. Each case goes through
// the dispatcher, as the page calls it, and the keyring's content is checked
// from outside with secret-tool.

#include "lib.h"
#include "secrets.h"
#include "shell/test_app.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>

namespace {

struct Call {
    std::string kind; // "json" or "error"
    Json value;
};

struct Tokens : ::testing::Test {
    test_support::TempDir tmp { "kelo-keyring" };
    shell::TestApp app { tmp.path };

    void SetUp() override { app.set_invoke(lib::dispatch_command); }

    Call call(std::string const& name, Json args = Json::object())
    {
        shell::Answered a;
        app.dispatch({ name, std::move(args), a.responder() }, "main", shell::PageOrigin::Local);
        EXPECT_TRUE(a.wait(30000)) << name;
        return { a.kind == shell::Responder::Kind::Json ? "json" : "error", a.value() };
    }
};

// What secret-tool prints for the command line, or "" when it fails.
std::string secret_tool(std::string const& args)
{
    std::string out;
    FILE* p = ::popen(("secret-tool " + args + " 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    std::array<char, 4096> buf;
    while (size_t n = std::fread(buf.data(), 1, buf.size(), p))
        out.append(buf.data(), n);
    ::pclose(p);
    return out;
}

size_t items_of(std::string const& service)
{
    std::string listing = secret_tool("search --all service " + service + " account session");
    size_t n = 0;
    for (size_t at = listing.find("\n["); at != std::string::npos; at = listing.find("\n[", at + 1))
        ++n;
    return n + (listing.starts_with("[") ? 1 : 0);
}

TEST_F(Tokens, LoadBeforeAnyStoreIsNullWithoutError)
{
    auto r = call("load_session_token");
    EXPECT_EQ(r.kind, "json");
    EXPECT_TRUE(r.value.is_null()) << r.value;
}

TEST_F(Tokens, StoringAgainReplacesTheOneItem)
{
    std::string const id = app.context().identifier;
    ASSERT_EQ(id, "ai.trykelo.desktop");
    ASSERT_EQ(call("store_session_token", { { "token", "first-token" } }).kind, "json");
    // A token is kept byte for byte: no prefix, no encoding, no trimming.
    std::string const second = " sécond ✓ token\twith spaces \n";
    auto stored = call("store_session_token", { { "token", second } });
    ASSERT_EQ(stored.kind, "json") << stored.value;
    EXPECT_TRUE(stored.value.is_null());

    auto loaded = call("load_session_token");
    ASSERT_EQ(loaded.kind, "json") << loaded.value;
    EXPECT_EQ(loaded.value, second);
    EXPECT_EQ(items_of(id), 1u);
    // Found by the two attributes that other tools see too.
    EXPECT_EQ(secret_tool("lookup service " + id + " account session"), second);
}

TEST_F(Tokens, ClearingTwiceSucceedsBothTimes)
{
    ASSERT_EQ(call("store_session_token", { { "token", "to-clear" } }).kind, "json");
    for (int i = 0; i < 2; ++i) {
        auto r = call("clear_session_token");
        EXPECT_EQ(r.kind, "json") << i << ": " << r.value;
        EXPECT_TRUE(r.value.is_null());
    }
    EXPECT_TRUE(call("load_session_token").value.is_null());
    EXPECT_EQ(items_of(app.context().identifier), 0u);
}

TEST_F(Tokens, AnItemOfAnotherAccountOrServiceIsLeftAlone)
{
    std::string const id = app.context().identifier;
    ASSERT_EQ(std::system(("printf other | secret-tool store --label=other service " + id + " account other").c_str()), 0);
    ASSERT_EQ(std::system("printf else | secret-tool store --label=else service another.app account session"), 0);
    ASSERT_EQ(call("store_session_token", { { "token", "mine" } }).kind, "json");
    ASSERT_EQ(call("clear_session_token").kind, "json");
    EXPECT_EQ(secret_tool("lookup service " + id + " account other"), "other");
    EXPECT_EQ(secret_tool("lookup service another.app account session"), "else");
}

TEST_F(Tokens, AMissingTokenArgumentIsRefusedByName)
{
    auto r = call("store_session_token", { { "token", 5 } });
    EXPECT_EQ(r.kind, "error");
    EXPECT_NE(r.value.get<std::string>().find("token"), std::string::npos) << r.value;
    EXPECT_TRUE(call("load_session_token").value.is_null());
}

// Run with a session bus address that leads nowhere.
TEST_F(Tokens, NoKeychainEveryCallSaysSo)
{
    for (auto const& [name, args] : { std::pair { "store_session_token", Json { { "token", "t" } } },
                                      std::pair { "load_session_token", Json::object() },
                                      std::pair { "clear_session_token", Json::object() } }) {
        auto r = call(name, args);
        ASSERT_EQ(r.kind, "error") << name;
        auto text = r.value.get<std::string>();
        EXPECT_TRUE(text.starts_with("keychain unavailable: ")) << name << ": " << text;
        EXPECT_GT(text.size(), std::string("keychain unavailable: ").size()) << name;
        EXPECT_EQ(text.find("\"t\""), std::string::npos);
    }
}

} // namespace
