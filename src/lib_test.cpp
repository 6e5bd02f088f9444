/*
 * Tests command lookup, the inline and task paths, argument errors and the shape of replies. Most
 * tests send a call by name through a test shell that holds the state objects and uses
 * dispatch_command as its handler, then wait for the answer. One test passes its own small table
 * to dispatch_with, so it can see which thread a body runs on. Answers from tasks come later, so
 * they must be waited for before they are read.
 */
#include "lib.h"

#include "download.h"
#include "llama.h"
#include "shell/test_app.h"
#include "test_support.h"
#include "voice.h"

#include <gtest/gtest.h>

#include <thread>

namespace {

namespace fs = std::filesystem;

// The order of the members matters: root is taken from tmp, and tmp is destroyed after the members
// below it. TearDown drops the app first, while its folder still exists.
struct Dispatcher : ::testing::Test {
    test_support::TempDir tmp { "kelo-lib" };
    fs::path root = tmp.path;
    std::unique_ptr<shell::TestApp> app;
    void SetUp() override
    {
        // The states are added before any call is sent, as run does, because command bodies use
        // them without a check.
        app = std::make_unique<shell::TestApp>(root);
        app->add_state(std::make_shared<llama::ServerState>());
        app->add_state(std::make_shared<download::DownloadState>());
        app->add_state(std::make_shared<voice::VoiceState>());
        app->set_invoke(lib::dispatch_command);
    }
    void TearDown() override { app.reset(); }

    // {kind, value}: kind "json", "bytes" or "error".
    std::pair<std::string, Json> call(std::string const& name, Json args = Json::object())
    {
        shell::Answered a;
        app->dispatch({ name, std::move(args), a.responder() }, "main", shell::PageOrigin::Local);
        // Waiting covers inline commands and tasks alike. EXPECT is used because ASSERT returns
        // without a value, which does not compile in a function that returns a pair.
        EXPECT_TRUE(a.wait()) << name;
        auto kind = a.kind == shell::Responder::Kind::Json ? "json" : a.kind == shell::Responder::Kind::Bytes ? "bytes" : "error";
        // Raw bytes are wrapped as a JSON string and not parsed, since they need not be JSON.
        return { kind, a.kind == shell::Responder::Kind::Bytes ? Json(a.body) : a.value() };
    }
};

TEST_F(Dispatcher, NamesMatchWholeAndExactly)
{
    // Near misses of real names: added space or newline, changed case, a name cut short, a name
    // with one more character, and the empty name.
    for (auto name : { "licenses ", "Licenses", "voice_sto", "download_start2", "", "DOWNLOAD_CANCEL", "system_memory\n" }) {
        auto [kind, value] = call(name);
        EXPECT_EQ(kind, "error") << name;
        EXPECT_EQ(value, "Command " + std::string(name) + " not found");
    }
}

TEST_F(Dispatcher, InlineCommandsAnswerBeforeDispatchReturnsAndTasksRunElsewhere)
{
    // The task writes task_thread on its own thread. It is read here only after wait has returned,
    // so the two do not overlap.
    std::thread::id inline_thread, task_thread;
    std::vector<lib::Command> table = {
        { "now", lib::Runs::Inline, [&](shell::App&, shell::Args const&) -> base::Result<lib::Answer> {
              inline_thread = std::this_thread::get_id();
              return lib::Answer(1);
          } },
        { "later", lib::Runs::Task, [&](shell::App&, shell::Args const& a) -> base::Result<lib::Answer> {
              task_thread = std::this_thread::get_id();
              auto n = a.u32("n");
              if (!n)
                  return n.error();
              return lib::Answer(n.value() * 2);
          } },
        { "raw", lib::Runs::Inline, [&](shell::App&, shell::Args const&) -> base::Result<lib::Answer> {
              return lib::Answer::raw({ 0, 255, 'a' });
          } },
    };
    shell::Answered now;
    shell::Invoke c1 { "now", Json::object(), now.responder() };
    ASSERT_TRUE(lib::dispatch_with(table, *app, c1));
    // Checked without a wait, which is the point: an inline answer must already be there.
    EXPECT_TRUE(now.done) << "answered before dispatch returned";
    EXPECT_EQ(inline_thread, std::this_thread::get_id());

    shell::Answered later;
    // The body doubles its argument, so 21 must come back as 42.
    shell::Invoke c2 { "later", { { "n", 21 } }, later.responder() };
    ASSERT_TRUE(lib::dispatch_with(table, *app, c2));
    ASSERT_TRUE(later.wait());
    EXPECT_EQ(later.value(), 42);
    EXPECT_NE(task_thread, std::this_thread::get_id());

    // A task's argument error arrives as its answer.
    shell::Answered bad;
    // -1 does not fit an unsigned argument. Dispatch still returns true, because the name was
    // found, and the error comes through the reply.
    shell::Invoke c3 { "later", { { "n", -1 } }, bad.responder() };
    ASSERT_TRUE(lib::dispatch_with(table, *app, c3));
    ASSERT_TRUE(bad.wait());
    EXPECT_EQ(bad.kind, shell::Responder::Kind::Error);
    EXPECT_NE(bad.value().get<std::string>().find("`n` for command `later`"), std::string::npos);

    shell::Answered raw;
    shell::Invoke c4 { "raw", Json::object(), raw.responder() };
    ASSERT_TRUE(lib::dispatch_with(table, *app, c4));
    EXPECT_EQ(raw.kind, shell::Responder::Kind::Bytes);
    // The literal is split because "a" is a hex digit and would be read as part of \xff. The
    // length is given because the first byte is zero and would otherwise end the string.
    EXPECT_EQ(raw.body, std::string("\0\xff" "a", 3));

    shell::Invoke c5 { "unknown", Json::object(), std::make_shared<shell::Responder>(nullptr) };
    EXPECT_FALSE(lib::dispatch_with(table, *app, c5));
}

TEST_F(Dispatcher, TheTableRoutesEachCommandAsSpecified)
{
    // Lists the commands that must run as tasks. Any other entry in the table is expected to be
    // inline, so a new task command has to be added here.
    std::map<std::string, lib::Runs> expected = {
        { "download_start", lib::Runs::Task }, { "runtime_install", lib::Runs::Task },
        { "start_server", lib::Runs::Task },   { "stop_server", lib::Runs::Task },
        { "server_status", lib::Runs::Task },  { "read_dropped_file", lib::Runs::Task },
        { "voice_stop", lib::Runs::Task },     { "licenses", lib::Runs::Task },
        { "store_session_token", lib::Runs::Task }, { "load_session_token", lib::Runs::Task },
        { "clear_session_token", lib::Runs::Task },
    };
    for (auto const& c : lib::command_table()) {
        auto it = expected.find(std::string(c.name));
        EXPECT_EQ(c.runs, it == expected.end() ? lib::Runs::Inline : it->second) << c.name;
    }
}

TEST_F(Dispatcher, ArgumentErrorsStopTheBodyAndSendNoEvent)
{
    Json const good = { { "id", "m" }, { "url", "http://127.0.0.1:9/m" }, { "filename", "m.gguf" }, { "expectedSize", 10 } };
    struct Case {
        char const* key;
        Json value; // null Json with erase=true removes the key
        bool erase;
    };
    // Covers a negative number, a fraction, a number sent as text, a missing key, null for a
    // required text, and numbers where text is wanted. The last case shows that an optional
    // argument is still checked when present.
    Case const cases[] = {
        { "expectedSize", -1, false },
        { "expectedSize", 1.5, false },
        { "expectedSize", "10", false },
        { "expectedSize", nullptr, true },
        { "id", nullptr, false },
        { "filename", 7, false },
        { "dir", 3, false },
    };
    for (auto const& c : cases) {
        // Starts from a fresh copy of the valid arguments, so exactly one key is wrong and the
        // error must name that key.
        Json args = good;
        if (c.erase)
            args.erase(c.key);
        else
            args[c.key] = c.value;
        auto [kind, value] = call("download_start", args);
        EXPECT_EQ(kind, "error") << args.dump();
        EXPECT_NE(value.get<std::string>().find(std::string("`") + c.key + "` for command `download_start`"), std::string::npos)
            << value;
    }
    // Looked at after all the cases: none of them may have sent an event or left a partial file.
    EXPECT_TRUE(app->events.empty());
    EXPECT_FALSE(fs::exists(root / "data" / "models" / "m.gguf.part"));
}

// The page reads replies by key, but they are also what a person reads in
// the page's log and what the types list: keys go out in that order.
TEST_F(Dispatcher, RepliesKeepTheirKeysInOrder)
{
    // Returns the body as sent. The fixture's call gives a parsed Json, which would not show the
    // order of the keys.
    auto text = [&](std::string const& name) {
        shell::Answered a;
        app->dispatch({ name, Json::object(), a.responder() }, "main", shell::PageOrigin::Local);
        EXPECT_TRUE(a.wait()) << name;
        return a.body;
    };
    auto keys = [](std::string const& body) {
        std::vector<std::string> out;
        auto const parsed = OrderedJson::parse(body);
        for (auto const& [k, v] : parsed.items())
            out.push_back(k);
        return out;
    };
    EXPECT_EQ(keys(text("memory_report")),
              (std::vector<std::string> { "total", "available", "pressure", "swapUsed", "model", "app", "ok" }));
    // No server was started in this test, so these texts also fix the values reported for an idle
    // one.
    EXPECT_EQ(text("server_status"), R"({"running":false,"port":0,"model":null,"projector":null,"context":0,"apiKey":null})");
    EXPECT_EQ(text("server_log"), R"({"lines":[],"exit":null})");
    // Stopping when nothing runs is a success that answers null, not an error.
    EXPECT_EQ(text("stop_server"), "null");
}

TEST_F(Dispatcher, CommandsWithoutArgumentsIgnoreExtraKeys)
{
    // The lambda is called on the spot, so the extra key simply holds 1.
    auto [kind, value] = call("system_memory", { { "unexpected", [] { return 1; }() }, { "x", "y" } });
    EXPECT_EQ(kind, "json");
    EXPECT_TRUE(value.is_number_unsigned());
    EXPECT_GT(value.get<uint64_t>(), 0u);
    auto report = call("memory_report", { { "junk", true } });
    EXPECT_EQ(report.first, "json");
    for (auto key : { "total", "available", "pressure", "swapUsed", "model", "app", "ok" })
        EXPECT_TRUE(report.second.contains(key)) << key;
}

} // namespace
