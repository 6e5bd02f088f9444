// Engine supervision with small fake engines: shell scripts named
// llama-server that show what the real engine cannot on demand (exit
// codes, signals, floods of log lines, bytes that are not UTF-8).
#include "support.h"

#include <regex>

using namespace enginetest;
using nlohmann::json;

namespace {

// Holds one engine's app-data folder, script folder and server state. The destructor body runs
// before the members are destroyed, so the engine is stopped while both folders still exist.
struct Supervised {
    AppData app;
    TempDir bin;
    llama::ServerState state;

    ~Supervised() { (void)llama::stop_server_inner(state); }

    // Writes `body` as the llama-server script and starts it through the same call the other tests
    // use directly. A failed start marks the test as failed but does not end it; the caller then
    // gets a null JSON value.
    json start(std::string const& body, std::optional<std::string> projector = std::nullopt)
    {
        auto exe = fake_engine(bin.path, body);
        auto args = start_args(app.model);
        args.projector_path = projector;
        auto r = llama::start_server_from(state, app.dir.path, { exe }, args);
        // The streamed message is evaluated only when the check fails, so error() is not called on
        // a result that holds a value.
        EXPECT_TRUE(r.has_value()) << r.error().text();
        return r.has_value() ? json(r.value()) : json();
    }

    json log() { return llama::server_log(state).value(); }
    json status() { return llama::server_status(state).value(); }

    bool ended()
    {
        return !status()["running"].get<bool>();
    }
};

// Live child processes of `parent`, from /proc.
std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> children;
    for (auto const& e : fs::directory_iterator("/proc")) {
        auto name = e.path().filename().string();
        // Process folders in /proc have purely numeric names; entries such as "self" or "meminfo"
        // are passed over.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        auto stat = read_file(e.path() / "stat");
        // The second field of stat is the program name in parentheses, and that name may itself
        // hold spaces or a ')'. Searching from the end finds the real close: in "42 (a) b) S 7"
        // the text after the last ')' is " S 7".
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        // Skips the ')' and the space after it, so the first value read is the state letter and
        // the second the parent id.
        std::istringstream rest(stat.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        // A zombie has already ended and only waits to be reaped, so it does not count as live.
        if (ppid == parent && state != 'Z')
            children.push_back(std::stoi(name));
    }
    return children;
}

std::vector<std::string> lines_of(json const& log)
{
    return log["lines"].get<std::vector<std::string>>();
}

} // namespace

TEST(EngineSupervision, ArgumentsAndKeyReachTheEngineButNotItsCommandLine)
{
    for (bool with_projector : { false, true }) {
        // A new fixture for each pass: a "seen" file left by the first pass would satisfy the wait
        // below before the second engine had written anything.
        Supervised s;
        auto const out = s.bin.path / "seen";
        auto projector = with_projector ? std::optional(s.app.projector.string()) : std::nullopt;
        // The script writes the arguments to a temporary name, then the key, and renames the first
        // file last. Once "seen" exists, both files are therefore complete and can be read without
        // a further wait. The final exec keeps the engine alive for the status checks.
        auto reply = s.start("for a in \"$@\"; do echo \"$a\"; done > '" + out.string() + ".tmp'; printf '%s' \"$LLAMA_API_KEY\" > '"
                + out.string() + ".key'; mv '" + out.string() + ".tmp' '" + out.string() + "'; exec sleep 60",
            projector);

        ASSERT_TRUE(eventually([&] { return fs::exists(out); }));
        auto const port = reply["port"].get<std::uint16_t>();
        // The expected list comes from the same builder the engine code offers, so this test shows
        // that the arguments arrive unchanged and in order, not that each flag is the right one.
        // The values 512, -1 and 0 repeat those set by start_args.
        auto expected = llama::engine_arguments(s.app.model.string(), port, 512, -1, 0, llama::engine_threads_of(s.state), projector);
        std::string joined;
        for (auto const& a : expected)
            joined += a + "\n";
        EXPECT_EQ(read_file(out), joined);

        auto const key = reply["apiKey"].get<std::string>();
        // 64 lower-case hex digits, that is 32 bytes.
        EXPECT_TRUE(std::regex_match(key, std::regex("[0-9a-f]{64}"))) << key;
        EXPECT_EQ(read_file(out.string() + ".key"), key);
        // `joined` equals what the script received, as checked above. On Linux other users can
        // normally read a command line through /proc, while the environment is open only to the
        // same user, so the key travels in the environment.
        EXPECT_EQ(joined.find(key), std::string::npos);

        // Comparing the whole object also fails on an extra or missing field, not just on a wrong
        // value.
        EXPECT_EQ(reply, (json {
                             { "running", true },
                             { "port", port },
                             { "model", s.app.model.string() },
                             { "projector", projector ? json(*projector) : json(nullptr) },
                             { "context", 512 },
                             { "apiKey", key },
                         }));
        EXPECT_EQ(s.status(), reply);
        auto pid = llama::engine_pid(s.state);
        ASSERT_TRUE(pid.has_value());
        // The file holds the bare decimal id, with no newline after it.
        EXPECT_EQ(read_file(llama::pid_file(s.app.dir.path)), std::to_string(*pid));
    }
}

TEST(EngineSupervision, LogWindowKeepsTheLastSixtyLines)
{
    Supervised s;
    // 61 lines are one more than the window holds, so exactly one must be dropped. The exec keeps
    // the process running, which the null exit text at the end depends on.
    s.start("i=1; while [ $i -le 61 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exec sleep 60");
    ASSERT_TRUE(eventually([&] { return !lines_of(s.log()).empty() && lines_of(s.log()).back() == "line 61"; }));
    auto lines = lines_of(s.log());
    ASSERT_EQ(lines.size(), 60u);
    for (std::size_t i = 0; i < 60; ++i)
        EXPECT_EQ(lines[i], "line " + std::to_string(i + 2));
    EXPECT_TRUE(s.log()["exit"].is_null());
}

TEST(EngineSupervision, ReaderGoesOnPastBytesThatAreNotUtf8)
{
    Supervised s;
    // Then enough output to fill a pipe: an engine whose reader stopped
    // would block in its write and never print "done".
    s.start("printf 'bad \\377\\376 bytes\\r\\n' >&2; yes xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx | head -n 4000 >&2; "
            "echo done >&2; exec sleep 60");
    // "done" can arrive only if the reader drained the flood: 4000 lines are far more than the 64
    // KiB a Linux pipe holds by default.
    ASSERT_TRUE(eventually([&] {
        auto l = lines_of(s.log());
        return !l.empty() && l.back() == "done";
    }));
    // The flood pushed the bad line out of the window; it was read on,
    // which is what matters. Check its form with a short run.
    Supervised t;
    // The doubled backslash leaves \377 for the shell's printf, which writes the single byte 0xFF.
    t.start("printf 'bad \\377 bytes\\r\\n' >&2; echo after >&2; exec sleep 60");
    ASSERT_TRUE(eventually([&] { return lines_of(t.log()).size() == 2; }));
    // The invalid byte becomes U+FFFD, which is EF BF BD in UTF-8, and the carriage return before
    // the newline is removed.
    EXPECT_EQ(lines_of(t.log()), (std::vector<std::string> { "bad \xEF\xBF\xBD bytes", "after" }));
}

TEST(EngineSupervision, ExitsAreDescribedAndRunningEnds)
{
    struct Case {
        std::string body;
        std::string text;
    };
    // In the scripts `$$` is the shell's own id, so the engine dies by the signal itself rather
    // than by an exit status. Abort and kill have wordings of their own; signal 15, SIGTERM, shows
    // the general one.
    Case const cases[] = {
        { "echo bye >&2; exit 0", "the engine exited normally" },
        { "echo 'failed to load model' >&2; exit 3", "the engine exited with status 3" },
        { "kill -ABRT $$", "the engine aborted" },
        { "kill -KILL $$", "the system stopped the engine, which almost always means it ran out of memory" },
        { "kill -TERM $$", "the engine was stopped by signal 15" },
    };
    for (auto const& c : cases) {
        Supervised s;
        s.start(c.body);
        ASSERT_TRUE(eventually([&] { return s.ended(); })) << c.body;
        // Read without another wait, so the exit text has to be in place by the time `running`
        // turns false.
        EXPECT_EQ(s.log()["exit"], c.text) << c.body;
        // An engine that ended by itself leaves no trace of its port, model or key in the status.
        EXPECT_EQ(s.status(), (json { { "running", false }, { "port", 0 }, { "model", nullptr },
                                  { "projector", nullptr }, { "context", 0 }, { "apiKey", nullptr } }));
        EXPECT_FALSE(llama::engine_pid(s.state).has_value());
    }
}

TEST(EngineSupervision, StopKillsReapsAndKeepsTheLog)
{
    Supervised s;
    s.start("echo 'loading' >&2; exec sleep 60");
    // Waits for the line to be read first, so that there is a log to keep when the engine is
    // stopped.
    ASSERT_TRUE(eventually([&] { return lines_of(s.log()).size() == 1; }));
    pid_t const pid = *llama::engine_pid(s.state);

    EXPECT_TRUE(llama::stop_server(s.state).value().is_null());
    // Reaped, not a zombie: the id no longer names any process.
    EXPECT_FALSE(process_exists(pid));
    EXPECT_FALSE(fs::exists(llama::pid_file(s.app.dir.path)));
    EXPECT_FALSE(s.status()["running"].get<bool>());
    EXPECT_EQ(lines_of(s.log()), std::vector<std::string> { "loading" });
}

TEST(EngineSupervision, StopWithNothingRunningDeletesNothing)
{
    Supervised s;
    // Written by hand, with no engine in this state. Such a file can name an engine left by an
    // earlier run, and reap_orphan needs it to find that engine, so a stop with nothing to stop
    // must not remove it.
    write_file(llama::pid_file(s.app.dir.path), "12345");
    EXPECT_TRUE(llama::stop_server(s.state).value().is_null());
    EXPECT_TRUE(fs::exists(llama::pid_file(s.app.dir.path)));
}

TEST(EngineSupervision, SecondStartReplacesTheFirst)
{
    Supervised s;
    // The first engine keeps writing until it is killed.
    s.start("while :; do echo first >&2; sleep 0.01; done");
    ASSERT_TRUE(eventually([&] { return !lines_of(s.log()).empty(); }));
    // Copied before the second start, since the state will then hold the new engine's id.
    pid_t const first = *llama::engine_pid(s.state);

    // The second engine's last line comes a while after its first: once it
    // is there, a line left in the first engine's pipe would be too.
    s.start("echo second >&2; sleep 0.3; echo last >&2; exec sleep 60");
    // Checked without polling: the first engine must be both killed and reaped before the second
    // start returns.
    EXPECT_FALSE(process_exists(first));
    ASSERT_TRUE(eventually([&] {
        auto lines = lines_of(s.log());
        return !lines.empty() && lines.back() == "last";
    }));
    // Comparing the full list shows that the log begins afresh and that no "first" line slips in
    // late.
    EXPECT_EQ(lines_of(s.log()), (std::vector<std::string> { "second", "last" }));
    EXPECT_NE(*llama::engine_pid(s.state), first);
}

TEST(EngineSupervision, OverlappingStartsLeaveOneSupervisedEngine)
{
    Supervised s;
    // The script is written once, before the threads begin. Calling start() in each thread would
    // rewrite the file while another thread was executing it.
    auto exe = fake_engine(s.bin.path, "exec sleep 60");
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            // Each call must report success, even when a later one replaces its engine at once.
            auto r = llama::start_server_from(s.state, s.app.dir.path, { exe }, start_args(s.app.model));
            EXPECT_TRUE(r.has_value());
        });
    }
    for (auto& t : threads)
        t.join();
    // Read after the joins, when no start can still swap the engine.
    pid_t const kept = *llama::engine_pid(s.state);
    // Every other engine that was started is gone: the kept one is this
    // process's only child.
    EXPECT_EQ(children_of(::getpid()), std::vector<pid_t> { kept });
    (void)llama::stop_server_inner(s.state);
    EXPECT_FALSE(process_exists(kept));
}

TEST(EngineSupervision, BadFilesStopTheOldEngineAndStartNothing)
{
    // Arguments and expected errors are functions because the paths lie in temporary folders that
    // differ for each case, and some cases must first create files there.
    struct Case {
        std::string label;
        std::function<llama::StartArgs(Supervised&)> args;
        std::function<std::string(Supervised&)> error;
    };
    Case const cases[] = {
        { "missing model",
            [](Supervised& s) { return start_args(s.app.dir.path / "models" / "gone.gguf"); },
            [](Supervised& s) { return "model file not found: " + (s.app.dir.path / "models" / "gone.gguf").string(); } },
        { "missing projector",
            [](Supervised& s) {
                auto a = start_args(s.app.model);
                a.projector_path = (s.app.dir.path / "models" / "gone-mmproj.gguf").string();
                return a;
            },
            [](Supervised& s) {
                return "projector file not found: " + (s.app.dir.path / "models" / "gone-mmproj.gguf").string();
            } },
        { "model outside the models folder",
            [](Supervised& s) {
                // The file really exists, so the refusal can come only from where it lies. Its
                // path starts with the models folder as text, but the ".." leads out of it.
                write_file(s.app.dir.path / "elsewhere.gguf", "x");
                return start_args(s.app.dir.path / "models" / ".." / "elsewhere.gguf");
            },
            [](Supervised& s) {
                // The message repeats the path as it was given, with the ".." left in.
                return "model file is not in the models folder: "
                    + (s.app.dir.path / "models" / ".." / "elsewhere.gguf").string();
            } },
        { "link out of the models folder",
            [](Supervised& s) {
                write_file(s.bin.path / "secret", "x");
                // The link itself lies in the models folder and only its target is outside, so
                // comparing the given path alone would let it pass.
                fs::create_symlink(s.bin.path / "secret", s.app.dir.path / "models" / "link.gguf");
                return start_args(s.app.dir.path / "models" / "link.gguf");
            },
            [](Supervised& s) {
                return "model file is not in the models folder: " + (s.app.dir.path / "models" / "link.gguf").string();
            } },
        { "projector outside the models folder",
            [](Supervised& s) {
                auto a = start_args(s.app.model);
                // This is the script that start() wrote below, an existing file in another folder.
                a.projector_path = (s.bin.path / "llama-server").string();
                return a;
            },
            [](Supervised& s) {
                return "projector file is not in the models folder: " + (s.bin.path / "llama-server").string();
            } },
    };
    for (auto const& c : cases) {
        Supervised s;
        // An engine runs before the refused start, so the checks can tell whether the refusal
        // still stopped it.
        s.start("exec sleep 60");
        pid_t const old = *llama::engine_pid(s.state);
        auto exe = s.bin.path / "llama-server";
        // The arguments are built here, after the first start, so the files a case needs are in
        // place before the call checks them.
        auto r = llama::start_server_from(s.state, s.app.dir.path, { exe }, c.args(s));
        ASSERT_FALSE(r.has_value()) << c.label;
        EXPECT_EQ(r.error().text(), c.error(s)) << c.label;
        EXPECT_FALSE(process_exists(old)) << c.label;
        EXPECT_FALSE(llama::engine_pid(s.state).has_value()) << c.label;
        EXPECT_EQ(s.status()["port"], 0) << c.label;
        EXPECT_FALSE(fs::exists(llama::pid_file(s.app.dir.path))) << c.label;
    }
}

TEST(EngineSupervision, EngineThatCannotBeStartedIsAnError)
{
    Supervised s;
    auto exe = s.bin.path / "llama-server";
    // The file is found but cannot be executed, so the system's own error has to travel back to
    // the caller as text.
    write_file(exe, "#!/bin/sh\nexec sleep 60\n", fs::perms(0644)); // not executable
    auto r = llama::start_server_from(s.state, s.app.dir.path, { exe }, start_args(s.app.model));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), "failed to start llama-server: Permission denied");
    EXPECT_FALSE(llama::engine_pid(s.state).has_value());

    // A path where nothing exists gives the "not installed" message instead of an exec error.
    auto none = llama::start_server_from(s.state, s.app.dir.path, { s.bin.path / "missing" }, start_args(s.app.model));
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().text(),
        "The inference engine is not installed yet. Kelo downloads it once, about 10 MB, the first time you use a model.");
}

TEST(EngineSupervision, EngineDiesWithTheApplication)
{
    // A separate program starts an engine and ends without stopping it, as
    // a crashing application would.
    AppData app;
    TempDir bin;
    auto exe = fake_engine(bin.path, "exec sleep 60");
    std::string cmd = std::string(KELO_ENGINE_PARENT) + " '" + app.dir.path.string() + "' '" + exe.string() + "' '"
        + app.model.string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[64] = {};
    // The starter program prints the engine's process id as its first line.
    ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
    ::pclose(p);
    // pclose has waited for the starter to end, so from here on the engine has lost its parent.
    pid_t const engine = std::stoi(buf);
    ASSERT_GT(engine, 1);
    EXPECT_TRUE(eventually([&] {
        // Reparented to init (or a subreaper) and killed; /proc/<pid> stays
        // only while it is a zombie waiting for that reaper.
        std::ifstream stat("/proc/" + std::to_string(engine) + "/stat");
        // If the process is gone the file cannot be opened and the text stays empty, which counts
        // as ended.
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        return text.empty() || text.find(") Z") != std::string::npos;
    }));
}

TEST(EngineOrphan, KillsOnlyALeftoverEngine)
{
    TempDir dir;
    TempDir bin;
    auto const pid_path = llama::pid_file(dir.path);

    // The process becomes a child of this test, so its id stays reserved as a zombie until
    // wait_status collects it and cannot pass to another program meanwhile. If the exec fails, the
    // child leaves with 127 instead of running on as a second copy of the test.
    auto spawn = [](fs::path const& program) {
        pid_t pid = ::fork();
        if (pid == 0) {
            ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        return pid;
    };
    auto wait_status = [](pid_t pid) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        return status;
    };

    // A leftover engine: killed, file consumed.
    // The script itself must stay the process (no exec), to keep its name.
    auto engine = fake_engine(bin.path, "while :; do sleep 0.1; done");
    pid_t leftover = spawn(engine);
    // Between fork and exec the child still bears the test program's name, and reap_orphan could
    // take it for an unrelated process.
    ASSERT_TRUE(eventually([&] {
        return read_file("/proc/" + std::to_string(leftover) + "/comm") == "llama-server\n";
    }));
    write_file(pid_path, std::to_string(leftover));
    llama::reap_orphan(dir.path);
    int status = wait_status(leftover);
    // The raw wait status shows which signal ended the process, so this proves a SIGKILL rather
    // than a normal exit.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    EXPECT_FALSE(fs::exists(pid_path));

    // The id now names some other program: left alone, file consumed.
    auto other = bin.path / "other-program";
    write_file(other, "#!/bin/sh\nexec sleep 60\n", fs::perms(0755));
    // No wait for the exec is needed here: neither the test program's name nor the script's is the
    // engine's.
    pid_t unrelated = spawn(other);
    write_file(pid_path, "+" + std::to_string(unrelated) + "\n");
    llama::reap_orphan(dir.path);
    EXPECT_FALSE(fs::exists(pid_path));
    // A kill by reap_orphan is sent before it returns, so the first fatal
    // signal the process gets is ours unless reap_orphan killed it.
    ::kill(unrelated, SIGTERM);
    status = wait_status(unrelated);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the unrelated process was killed";

    // Text that is not a process id, and ids that would name a group.
    for (std::string text : { "not a number", "0", "1", "4294967295" }) {
        // To kill(), 0 means the caller's own process group. 4294967295 is 2^32 - 1, which becomes
        // -1 in a 32-bit pid_t, and -1 means every process the caller may signal.
        write_file(pid_path, text);
        llama::reap_orphan(dir.path);
        EXPECT_FALSE(fs::exists(pid_path)) << text;
    }
    // No file at all: nothing happens.
    llama::reap_orphan(dir.path);
}
