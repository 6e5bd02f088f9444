#include "shell/permissions.h"
#include "shell/plugins.h"
#include "shell/test_app.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

using test_support::TempDir;
using test_support::write_file;

// Calls a plug-in command as the main window's page would.
Json call(shell::TestApp& app, std::string const& name, Json args, std::string const& label = "main",
          shell::PageOrigin origin = shell::PageOrigin::Local)
{
    shell::Answered a;
    app.dispatch({ name, std::move(args), a.responder() }, label, origin);
    EXPECT_TRUE(a.wait()) << name;
    return { { "ok", a.kind != shell::Responder::Kind::Error }, { "value", a.kind == shell::Responder::Kind::Bytes ? Json(a.body) : a.value() } };
}

struct PluginPolicy : ::testing::Test {
    TempDir tmp;
    shell::TestApp app { tmp.path };
    fs::path data = tmp.path / "data";
    void SetUp() override
    {
        app.add_plugin(shell::fs_plugin());
        app.add_plugin(shell::opener_plugin());
        app.add_plugin(shell::process_plugin());
        app.add_plugin(shell::http_plugin());
        write_file(data / "models" / "m.gguf", "model");
        write_file(data / "documents" / "a" / "b" / "c" / "d" / "deep.txt", "five levels");
        write_file(tmp.path / "secret.txt", "outside");
        write_file(data / "llama.pid", "1");
        fs::create_symlink(tmp.path / "secret.txt", data / "documents" / "escape.txt");
        fs::create_symlink("../models/m.gguf", data / "documents" / "sideways.gguf");
        fs::create_symlink(tmp.path, data / "documents" / "outdir");
    }
};

TEST_F(PluginPolicy, FileAccessStaysBeneathItsFolders)
{
    struct Case {
        char const* command;
        Json args;
        bool ok;
        char const* fragment; // in the error, or the value's text
    };
    Case const cases[] = {
        { "plugin:fs|exists", { { "path", "models/m.gguf" } }, true, "true" },
        { "plugin:fs|exists", { { "path", "models/none.gguf" } }, true, "false" },
        { "plugin:fs|stat", { { "path", "models/m.gguf" } }, true, "\"size\":5" },
        { "plugin:fs|read-text-file", { { "path", "documents/a/b/c/d/deep.txt" } }, true, "five levels" },
        { "plugin:fs|read-dir", { { "path", "documents" } }, true, "escape.txt" },
        // Escapes by "..", absolute paths and symlinks.
        { "plugin:fs|read-text-file", { { "path", "documents/../../secret.txt" } }, false, "leaves its folder" },
        { "plugin:fs|read-text-file", { { "path", "documents/./x" } }, false, "leaves its folder" },
        { "plugin:fs|read-text-file", { { "path", tmp.path.string() + "/secret.txt" } }, false, "absolute" },
        { "plugin:fs|read-text-file", { { "path", "documents/escape.txt" } }, false, "open documents/escape.txt" },
        { "plugin:fs|read-text-file", { { "path", "documents/sideways.gguf" } }, false, "open documents/sideways.gguf" },
        { "plugin:fs|read-text-file", { { "path", "documents/outdir/secret.txt" } }, false, "open documents/outdir" },
        { "plugin:fs|write-text-file", { { "path", "documents/outdir/new.txt" }, { "contents", "x" } }, false, "outdir" },
        // Folders and operations outside the narrowed scope.
        { "plugin:fs|read-text-file", { { "path", "models/m.gguf" } }, false, "outside the allowed folders" },
        { "plugin:fs|write-text-file", { { "path", "models/x" }, { "contents", "x" } }, false, "outside the allowed folders" },
        { "plugin:fs|read-text-file", { { "path", "llama.pid" } }, false, "outside the allowed folders" },
        { "plugin:fs|exists", { { "path", "" } }, false, "empty" },
        { "plugin:fs|exists", Json::object(), false, "path" },
    };
    for (auto const& c : cases) {
        auto r = call(app, c.command, c.args);
        EXPECT_EQ(r["ok"].get<bool>(), c.ok) << c.command << " " << c.args.dump() << " -> " << r.dump();
        EXPECT_NE(r["value"].dump().find(c.fragment), std::string::npos) << c.args.dump() << " -> " << r.dump();
    }
    EXPECT_FALSE(fs::exists(tmp.path / "new.txt"));
    EXPECT_FALSE(fs::exists(data / "models" / "x"));
}

TEST_F(PluginPolicy, DocumentsCanBeWrittenMadeAndRemoved)
{
    auto made = call(app, "plugin:fs|mkdir", { { "path", "documents/new/inner" } });
    EXPECT_TRUE(made["ok"].get<bool>()) << made;
    EXPECT_TRUE(fs::is_directory(data / "documents" / "new" / "inner"));
    EXPECT_TRUE(call(app, "plugin:fs|write-text-file", { { "path", "documents/new/t.json" }, { "contents", "{}" } })["ok"].get<bool>());
    EXPECT_EQ(call(app, "plugin:fs|read-text-file", { { "path", "documents/new/t.json" } })["value"], "{}");
    EXPECT_TRUE(call(app, "plugin:fs|remove", { { "path", "documents/new/t.json" } })["ok"].get<bool>());
    EXPECT_FALSE(fs::exists(data / "documents" / "new" / "t.json"));
    // Renames stay within one folder of the scope.
    write_file(data / "conversations" / "c.json", "[]");
    EXPECT_TRUE(call(app, "plugin:fs|rename", { { "from", "conversations/c.json" }, { "to", "conversations/c.bad" } })["ok"].get<bool>());
    EXPECT_TRUE(fs::exists(data / "conversations" / "c.bad"));
    auto across = call(app, "plugin:fs|rename", { { "from", "conversations/c.bad" }, { "to", "documents/c.bad" } });
    EXPECT_FALSE(across["ok"].get<bool>());
    auto up = call(app, "plugin:fs|rename", { { "from", "conversations/c.bad" }, { "to", "conversations/../c.bad" } });
    EXPECT_FALSE(up["ok"].get<bool>());
    EXPECT_TRUE(fs::exists(data / "conversations" / "c.bad"));
    // Removing a model file is allowed; removing the symlink's target is not reached.
    EXPECT_TRUE(call(app, "plugin:fs|remove", { { "path", "documents/escape.txt" } })["ok"].get<bool>());
    EXPECT_TRUE(fs::exists(tmp.path / "secret.txt"));
    EXPECT_TRUE(call(app, "plugin:fs|remove", { { "path", "models/m.gguf" } })["ok"].get<bool>());
}

TEST_F(PluginPolicy, OnlyLocalPagesOfTheMainWindowMayCall)
{
    auto remote = call(app, "plugin:fs|exists", { { "path", "models/m.gguf" } }, "main", shell::PageOrigin::Remote);
    EXPECT_FALSE(remote["ok"].get<bool>());
    EXPECT_NE(remote["value"].get<std::string>().find("not served by the application"), std::string::npos);
    auto other = call(app, "plugin:fs|exists", { { "path", "models/m.gguf" } }, "second");
    EXPECT_FALSE(other["ok"].get<bool>());
    EXPECT_NE(other["value"].get<std::string>().find("window \"second\""), std::string::npos);
}

TEST_F(PluginPolicy, LinksAndFetchesKeepToTheirSchemes)
{
    auto const& perms = app.context().permissions;
    struct Case {
        char const* url;
        bool opener;
        bool http;
    };
    Case const cases[] = {
        { "https://huggingface.co/x", true, false }, // local build: the hub is the stand-in
        { "http://example.com:8080/page", true, false },
        { "mailto:someone@example.com", true, false },
        { "tel:+15551234", true, false },
        { "file:///etc/passwd", false, false },
        { "javascript:alert(1)", false, false },
        { "/home/user/file.txt", false, false },
        { "http://127.0.0.1:8080/v1/models", true, true },
        { "http://127.0.0.1:8080@evil.com/x", false, false },
        { "http://127.0.0.1.evil.com:8080/x", true, false },
        { "http://localhost:8080/x", true, false },
        { "ftp://127.0.0.1/x", false, false },
    };
    for (auto const& c : cases) {
        EXPECT_EQ(perms.opener_allowed(c.url), c.opener) << c.url;
        EXPECT_EQ(perms.http_allowed(c.url), c.http) << c.url;
    }
    auto file = call(app, "plugin:opener|open-url", { { "url", "file:///etc/passwd" } });
    EXPECT_FALSE(file["ok"].get<bool>());
}

TEST_F(PluginPolicy, FoldersAreAnsweredAsAbsolutePaths)
{
    app.add_plugin(shell::path_plugin());
    auto r = call(app, "plugin:path|app-data-dir", Json::object());
    EXPECT_TRUE(r["ok"].get<bool>());
    EXPECT_EQ(r["value"], data.string());
}

TEST_F(PluginPolicy, RestartIsCarriedOutAndExitIsRefused)
{
    auto exit = call(app, "plugin:process|exit", Json::object());
    EXPECT_FALSE(exit["ok"].get<bool>());
    EXPECT_EQ(exit["value"], "Command plugin:process|exit not found");
    EXPECT_FALSE(app.exit_requested);
    auto restart = call(app, "plugin:process|restart", Json::object());
    EXPECT_TRUE(restart["ok"].get<bool>());
    EXPECT_TRUE(app.restart_requested);
}

TEST(Wildcard, Matches)
{
    struct Case {
        char const* pattern;
        char const* text;
        bool match;
    };
    Case const cases[] = {
        { "*", "", true }, { "*.hf.co", "cdn.hf.co", true }, { "*.hf.co", "hf.co", false },
        { "*.hf.co", "evil.co", false }, { "a*b*c", "aXXbYYc", true }, { "a*b*c", "aXXbYY", false },
        { "/*", "/x/y", true }, { "abc", "abcd", false },
    };
    for (auto const& c : cases)
        EXPECT_EQ(shell::wildcard_match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

} // namespace
