// The real engine, built from the pinned source by engine/build, on the tiny
// fixture model: its command line, its HTTP interface with the per-start
// key, stop and replacement, and an engine installed from the packed
// archive.
#include "support.h"

#include "runtime.h"

#include <httplib.h>

#include <algorithm>
#include <regex>

using namespace enginetest;
using nlohmann::json;

namespace {

// Splits /proc/<pid>/cmdline or environ into its strings.
std::vector<std::string> nul_separated(std::string const& text)
{
    // A string counts only once its NUL is seen: "a\0b\0" gives "a" and "b", "a\0\0" gives "a" and
    // an empty string, and text after the last NUL is dropped.
    std::vector<std::string> parts;
    std::string cur;
    for (char c : text) {
        if (c == '\0') {
            parts.push_back(cur);
            cur.clear();
        } else {
            cur.push_back(c);
        }
    }
    return parts;
}

// One engine with its own app data. port(), key() and what builds on them read the reply of the
// latest successful start, so a test must start the engine before using them.
struct RealEngine {
    AppData app;
    llama::ServerState state;
    json reply;

    RealEngine()
    {
        // The real model in the models folder, as a download leaves it.
        fs::copy_file(KELO_FIXTURE_MODEL, app.model, fs::copy_options::overwrite_existing);
    }
    // Runs also when a failed ASSERT leaves the test early, so no engine outlives its test. The
    // members are destroyed after this body, so the engine is stopped while its state and folder
    // still exist.
    ~RealEngine() { (void)llama::stop_server_inner(state); }

    base::Result<nlohmann::ordered_json> start(fs::path const& exe, std::uint32_t context = 512)
    {
        auto r = llama::start_server_from(state, app.dir.path, { exe }, start_args(app.model, context));
        // A failed start leaves the earlier reply in place. The result is returned as well,
        // because it keeps the order of its keys, which the plain json copy sorts.
        if (r)
            reply = r.value();
        return r;
    }

    std::uint16_t port() const { return reply["port"].get<std::uint16_t>(); }
    std::string key() const { return reply["apiKey"].get<std::string>(); }

    // A new client for each call, so requests follow the port of the latest start. The long read
    // timeout leaves room for a reply that is generated in full before it is sent.
    httplib::Client client() const
    {
        httplib::Client c("127.0.0.1", port());
        c.set_connection_timeout(2);
        c.set_read_timeout(120);
        return c;
    }

    int health() const
    {
        auto r = client().Get("/health");
        // 0 stands for no HTTP answer, as when the engine isn't listening yet.
        return r ? r->status : 0;
    }

    bool wait_ready(double seconds = 60) const
    {
        // Integer division keeps the class of the status: 200 gives 2, 503 gives 5, and the 0 for
        // no answer stays 0, so both of the latter keep waiting.
        return eventually([&] { return health() / 100 == 2; }, seconds);
    }

    httplib::Headers bearer() const { return { { "Authorization", "Bearer " + key() } }; }
};

} // namespace

TEST(RealEngine, CommandLineEnvironmentAndReadiness)
{
    REQUIRE_REAL_ENGINE(dir);
    RealEngine e;
    auto r = e.start(dir / "llama-server");
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The reply's keys in the order the page's type lists them.
    std::vector<std::string> keys;
    for (auto const& [k, v] : r.value().items())
        keys.push_back(k);
    // This reads the ordered result, not e.reply, whose keys are sorted and would put "apiKey"
    // first.
    EXPECT_EQ(keys, (std::vector<std::string> { "running", "port", "model", "projector", "context", "apiKey" }));

    pid_t pid = *llama::engine_pid(e.state);
    auto argv = nul_separated(read_file("/proc/" + std::to_string(pid) + "/cmdline"));
    // The thread settings come from the CPUs this test may use and how
    // busy they were: at most one fewer than the usable cores for
    // generation (under `taskset -c 0,1`: 1), and never more than its cap;
    // for prompt work one more on up to four free cores (unless only one
    // was free), the same past that, or more where generation is capped.
    auto const threads = llama::engine_threads_of(e.state);
    int const usable = engine_threads::usable_cores(engine_threads::read_cpu_facts());
    EXPECT_GE(threads.generation, 1);
    // The inner max covers a single usable core, where 1 - 1 would give 0 threads. With 4 cores
    // the limit is 3, or generation_up_to if that is lower.
    EXPECT_LE(threads.generation, std::min(std::max(1, usable - 1), engine_threads::generation_up_to));
    // The capped case comes first because there the batch count may be anything from the
    // generation count to usable - 1, including one more, which the second branch would hold to
    // its own limit.
    if (threads.generation == engine_threads::generation_up_to) {
        EXPECT_GE(threads.batch, threads.generation);
        EXPECT_LE(threads.batch, usable - 1);
    } else if (threads.batch == threads.generation + 1) {
        EXPECT_LE(threads.batch, engine_threads::prompt_on_all_up_to);
    } else {
        EXPECT_EQ(threads.batch, threads.generation);
        // A count of 1 for both is the case of a single free core. Any other equal pair must have
        // reached the size where prompt work no longer gets an extra thread.
        if (threads.batch > 1)
            EXPECT_GE(threads.batch, engine_threads::prompt_on_all_up_to);
    }
    std::vector<std::string> const expected {
        (dir / "llama-server").string(),
        "--model", e.app.model.string(),
        "--port", std::to_string(e.port()),
        "--host", "127.0.0.1",
        "--ctx-size", "512",
        "--n-gpu-layers", "-1",
        "--load-mode", "mmap",
        "--jinja",
        "--reasoning-format", "none",
        "--parallel", "1",
        "--cache-reuse", "256",
        "--reasoning-budget", "0",
        "--threads", std::to_string(threads.generation),
        "--threads-batch", std::to_string(threads.batch),
        "--poll", "0",
    };
    // The whole list is compared in order, so a flag added, dropped or moved in the start code has
    // to be changed here too.
    EXPECT_EQ(argv, expected);
    // Other users of the machine can normally read a process's command line, so the key must not
    // be in any argument; it is passed in the environment instead.
    for (auto const& a : argv)
        EXPECT_EQ(a.find(e.key()), std::string::npos);
    auto env = nul_separated(read_file("/proc/" + std::to_string(pid) + "/environ"));
    EXPECT_EQ(std::count(env.begin(), env.end(), "LLAMA_API_KEY=" + e.key()), 1);

    ASSERT_TRUE(e.wait_ready()) << "no 2xx /health";
    // The engine writes its log from a thread of its own and our reader
    // follows the pipe, so the listening line may land just after /health
    // turns ready: give it a few seconds on a loaded machine.
    std::string all;
    auto const until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        // Each pass rebuilds the text from the whole log, so lines from the pass before must go
        // first.
        all.clear();
        auto const log = llama::server_log(e.state).value();
        // The newline put after each line also ends the number in the thread search below:
        // "n_threads = 1" plus a newline doesn't match a line that says 12.
        for (auto const& line : log["lines"])
            all += line.get<std::string>() + "\n";
        if (all.find("127.0.0.1") != std::string::npos)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (std::chrono::steady_clock::now() < until);
    EXPECT_NE(all.find("127.0.0.1"), std::string::npos) << all;
    // The engine took them: it names its generation threads as it loads.
    EXPECT_NE(all.find("threadpool init, n_threads = " + std::to_string(threads.generation) + "\n"), std::string::npos)
        << all;
    EXPECT_EQ(all.find(e.key()), std::string::npos);
}

TEST(RealEngine, KeyIsRequiredButHealthStaysOpen)
{
    REQUIRE_REAL_ENGINE(dir);
    RealEngine e;
    ASSERT_TRUE(e.start(dir / "llama-server").has_value());
    ASSERT_TRUE(e.wait_ready());
    auto c = e.client();

    // health() sends no key, so wait_ready depends on this path staying open.
    EXPECT_EQ(c.Get("/health")->status, 200);
    EXPECT_EQ(c.Get("/props")->status, 401);
    // A braced list made up only of pairs that start with a string becomes a JSON object; the
    // extra braces around the message make "messages" an array of one object.
    json const body { { "model", "local-model" }, { "messages", { { { "role", "user" }, { "content", "Hi" } } } },
        { "max_tokens", 4 } };
    EXPECT_EQ(c.Post("/v1/chat/completions", body.dump(), "application/json")->status, 401);
    httplib::Headers wrong { { "Authorization", "Bearer abcde" } };
    EXPECT_EQ(c.Get("/props", wrong)->status, 401);

    auto props = c.Get("/props", e.bearer());
    ASSERT_TRUE(props);
    EXPECT_EQ(props->status, 200);
    auto j = json::parse(props->body);
    EXPECT_TRUE(j["chat_template"].is_string());
}

TEST(RealEngine, StreamedReplyComesOneTokenPerChunkThenDone)
{
    REQUIRE_REAL_ENGINE(dir);
    RealEngine e;
    // The context has to hold the prompt and up to 2048 generated tokens, more than the default of
    // 512 allows.
    ASSERT_TRUE(e.start(dir / "llama-server", 4096).has_value());
    ASSERT_TRUE(e.wait_ready());

    json const body {
        { "model", "local-model" },
        { "messages",
            { { { "role", "system" }, { "content", "You are a storyteller." } },
                { { "role", "user" }, { "content", "Once upon a time" } } } },
        { "max_tokens", 2048 },
        { "temperature", 0.7 },
        { "stream", true },
        { "reasoning_effort", "none" },
    };
    // Post returns once the stream has ended, so the body holds all events and they can be checked
    // in order afterwards.
    auto r = e.client().Post("/v1/chat/completions", e.bearer(), body.dump(), "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;

    std::vector<std::string> pieces;
    std::optional<int> predicted;
    std::vector<std::string> data;
    std::istringstream lines(r->body);
    for (std::string line; std::getline(lines, line);) {
        // Takes what follows the six characters of "data: " and passes over the blank lines
        // between events.
        if (line.starts_with("data: "))
            data.push_back(line.substr(6));
    }
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(data.back(), "[DONE]");
    // The end mark isn't JSON and would make json::parse throw in the loop below.
    data.pop_back();
    for (auto const& d : data) {
        auto chunk = json::parse(d);
        auto const& delta = chunk["choices"][0]["delta"];
        // A chunk without text, such as one that only names the role or ends the reply, isn't
        // counted as a piece.
        if (delta.contains("content") && delta["content"].is_string())
            pieces.push_back(delta["content"].get<std::string>());
        if (chunk.contains("timings"))
            predicted = chunk["timings"]["predicted_n"].get<int>();
    }
    ASSERT_GT(pieces.size(), 2u);
    ASSERT_TRUE(predicted.has_value());
    // One chunk per generated token; a token that ends inside a multi-byte
    // character is held back and sent with the next, so a few may merge.
    EXPECT_LE(static_cast<int>(pieces.size()), *predicted);
    // At least nine pieces for ten tokens, in whole numbers: with 100 tokens, 90 pieces pass (900
    // against 900) and 89 fail (890).
    EXPECT_GE(static_cast<int>(pieces.size()) * 10, *predicted * 9);
    std::string text;
    for (auto const& p : pieces)
        text += p;
    EXPECT_FALSE(text.empty());
}

TEST(RealEngine, TitleRequestAnswersOneMessage)
{
    REQUIRE_REAL_ENGINE(dir);
    RealEngine e;
    ASSERT_TRUE(e.start(dir / "llama-server", 1024).has_value());
    ASSERT_TRUE(e.wait_ready());
    // Both requests go to the same engine: 0.2 still samples, while 0.0 takes the likeliest token
    // each time.
    for (double temperature : { 0.2, 0.0 }) {
        json const body {
            { "model", "local-model" },
            { "messages",
                { { { "role", "system" }, { "content", "Give a short title." } },
                    { { "role", "user" }, { "content", "Once upon a time there was a cat." } } } },
            { "chat_template_kwargs", { { "enable_thinking", false } } },
            { "max_tokens", 48 },
            { "temperature", temperature },
            { "stream", false },
        };
        auto r = e.client().Post("/v1/chat/completions", e.bearer(), body.dump(), "application/json");
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << r->body;
        auto j = json::parse(r->body);
        auto const& message = j["choices"][0]["message"];
        ASSERT_TRUE(message["content"].is_string()) << r->body;
        EXPECT_FALSE(message["content"].get<std::string>().empty());
        EXPECT_LE(j["usage"]["completion_tokens"].get<int>(), 48);
    }
}

TEST(RealEngine, StopKillsReapsAndClosesThePort)
{
    REQUIRE_REAL_ENGINE(dir);
    RealEngine e;
    ASSERT_TRUE(e.start(dir / "llama-server").has_value());
    ASSERT_TRUE(e.wait_ready());
    // Taken while the engine runs, for the checks after the stop.
    pid_t pid = *llama::engine_pid(e.state);
    auto const port = e.port();

    EXPECT_TRUE(llama::stop_server(e.state).value().is_null());
    // Checked without waiting: the process and its pid file must be gone by the time stop_server
    // returns.
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(fs::exists(llama::pid_file(e.app.dir.path)));
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(1);
    // The result is false only when no response came at all; an error status would still count as
    // an answer and fail this.
    EXPECT_FALSE(c.Get("/health"));
    EXPECT_FALSE(llama::server_status(e.state).value()["running"].get<bool>());
}

TEST(RealEngine, SecondStartReplacesTheFirst)
{
    REQUIRE_REAL_ENGINE(dir);
    RealEngine e;
    ASSERT_TRUE(e.start(dir / "llama-server").has_value());
    ASSERT_TRUE(e.wait_ready());
    pid_t first = *llama::engine_pid(e.state);
    // A copy, because the next start overwrites the reply that key() reads.
    auto const first_key = e.key();

    ASSERT_TRUE(e.start(dir / "llama-server").has_value());
    // The second start must have ended the first engine before it returns, so there is no wait
    // here.
    EXPECT_FALSE(process_exists(first));
    EXPECT_NE(e.key(), first_key);
    ASSERT_TRUE(e.wait_ready());
    auto props = e.client().Get("/props", e.bearer());
    ASSERT_TRUE(props);
    EXPECT_EQ(props->status, 200);
    httplib::Headers old { { "Authorization", "Bearer " + first_key } };
    // The new engine must refuse the old key, so a client that kept it has to take the new one
    // from the reply.
    EXPECT_EQ(e.client().Get("/props", old)->status, 401);
}

TEST(RealEngine, InstalledFromThePackedArchiveItRuns)
{
    REQUIRE_REAL_ENGINE(dir);
    // The single quotes keep paths with spaces in one piece for the shell that std::system runs.
    TempDir out;
    std::string cmd = std::string(KELO_PACK_RUNTIME) + " --kind local --engine '" + dir.string() + "' --out '"
        + out.path.string() + "' >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    auto manifest = runtime::parse_manifest(read_file(out.path / "runtime.json"));
    ASSERT_TRUE(manifest.has_value()) << manifest.error().text();
    EXPECT_TRUE(std::regex_match(manifest->url, std::regex("http://127\\.0\\.0\\.1:[0-9]+/api/runtime/" + manifest->archive)))
        << manifest->url;
    EXPECT_EQ(fs::file_size(out.path / manifest->archive), manifest->size);

    RealEngine e;
    fs::create_directories(e.app.dir.path / "runtime");
    // The archive is put under runtime in the app data, where runtime_install picks it up; once
    // installed, it must be gone from there.
    fs::copy_file(out.path / manifest->archive, e.app.dir.path / "runtime" / manifest->archive);
    auto installed = runtime::runtime_install(e.app.dir.path, *manifest);
    ASSERT_TRUE(installed.has_value()) << installed.error().text();
    ASSERT_TRUE(runtime::runtime_ready(e.app.dir.path, *manifest).value());
    EXPECT_FALSE(fs::exists(e.app.dir.path / "runtime" / manifest->archive));

    auto exe = runtime::runtime_dir(e.app.dir.path, *manifest) / "llama-server";
    auto r = e.start(exe);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_TRUE(e.wait_ready()) << llama::server_log(e.state).value().dump();
}

TEST(RealEngine, RebuildWithTheSamePinnedVersionDoesNoWork)
{
    REQUIRE_REAL_ENGINE(dir);
    auto const engine = dir / "llama-server";
    // Read before the build script runs, so that a rewritten engine file shows as a changed time.
    auto const built = fs::last_write_time(engine);
    auto const started = std::chrono::steady_clock::now();
    std::string out;
    if (FILE* p = ::popen(KELO_ENGINE_BUILD " 2>&1", "r")) {
        char buf[4096];
        // Reads until the script closes its output, so it can't block on a full pipe before pclose
        // waits for it. Standard error is merged in, so the searches below see both streams; if
        // popen fails, out stays empty and they fail.
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        ASSERT_EQ(::pclose(p), 0) << out;
    }
    auto const seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    EXPECT_NE(out.find("up to date"), std::string::npos) << out;
    EXPECT_NE(out.find(dir.string()), std::string::npos) << out;
    // No work: the engine was not rebuilt, and nothing was compiled (a
    // compile of the engine takes minutes; the bound leaves a loaded
    // machine room).
    EXPECT_EQ(fs::last_write_time(engine), built);
    EXPECT_LT(seconds, 120.0);
}
