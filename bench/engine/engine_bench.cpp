// Engine benchmark, in two parts.
//
// 1. The packed engine (packed by scripts/pack-runtime, installed by
//    runtime_install, started by start_server) against the same engine
//    build started directly from engine/build's folder: the time from the
//    start to the first 2xx /health and the speed of a fixed greedy
//    completion (median of a few runs), then the ratio packed / direct.
// 2. Thread settings: generation tokens/s for each model with 0, 1 and 2
//    other cores kept busy (from before the engine's start), with the
//    engine's default threads against the rule the application starts it
//    with (engine_threads: of the usable cores those not kept busy by
//    others, less one for generation, all for prompt work up to four and
//    all but one past that; threads that sleep between steps, `--poll 0`)
//    and against the rule's quiet choice (the load coming after the
//    start); then prompt tokens/s for a chat's 200-token prompt and a
//    2,000-token one with both. Every run generates the same number of
//    tokens (`ignore_eos`): attention cost grows with the length. When run
//    as root, the engine runs as the unprivileged user 65534 (setpriv), as a
//    desktop user's would.
//
// Usage: kelo_engine_bench [--runs N] [--tokens N] [--busy-max K] [--also N,M...] [--try 'NAME=OPTIONS']...
//                          [--timeout S] [model.gguf ...]
//   --also adds settings with those --threads values; --try adds one with
//   engine options of its own on top of the rule's (for example
//   'poll0=--poll 0' or 't2=--threads 2'; a later option wins); a request
//   that takes longer than --timeout seconds (60) counts as 0 tokens/s.
//   models default to the test fixture (with its 4096-token context: the
//   2,000-token prompt does not fit the original's 512) and, when present, the 270M bench
//   model in ~/.cache/kelo-bench/bench-270m.gguf (made by
//   ../shared/tools/make-bench-model.py; never inside the repository).
#include "llama.h"
#include "runtime.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

std::string run_output(std::string const& cmd)
{
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[4096];
        while (std::fgets(buf, sizeof buf, p))
            out += buf;
        if (::pclose(p) != 0)
            return "";
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
        out.pop_back();
    // The last line is the path the script prints.
    auto nl = out.rfind('\n');
    return nl == std::string::npos ? out : out.substr(nl + 1);
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Milliseconds until /health answers 2xx, or a negative number after 120 s.
double wait_healthy(std::uint16_t port, Clock::time_point started)
{
    auto const until = started + std::chrono::seconds(120);
    while (Clock::now() < until) {
        httplib::Client c("127.0.0.1", port);
        c.set_connection_timeout(0, 200000);
        if (auto r = c.Get("/health"); r && r->status / 100 == 2)
            return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return -1;
}

// A request that takes longer than this counts as a speed of 0.
int request_timeout_s = 60;

std::optional<json> post(std::uint16_t port, std::string const& key, std::string const& path, json const& body)
{
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(request_timeout_s);
    auto r = c.Post(path, { { "Authorization", "Bearer " + key } }, body.dump(), "application/json");
    if (!r || r->status != 200)
        return std::nullopt;
    auto j = json::parse(r->body, nullptr, false);
    if (j.is_discarded())
        return std::nullopt;
    return j;
}

// Tokens per second of one greedy completion of exactly `tokens` tokens,
// by the engine's own timing of the generation.
double generation_speed(std::uint16_t port, std::string const& key, int tokens)
{
    json const body {
        { "prompt", "Once upon a time" },
        { "n_predict", tokens },
        { "temperature", 0 },
        { "top_k", 1 },
        { "ignore_eos", true },
        { "cache_prompt", false },
        { "stream", false },
    };
    auto j = post(port, key, "/completion", body);
    if (!j || !j->contains("timings"))
        return 0;
    auto const& t = (*j)["timings"];
    double ms = t.value("predicted_ms", 0.0);
    int n = t.value("predicted_n", 0);
    return ms > 0 ? n * 1000.0 / ms : 0;
}

// Prompt tokens per second for a prompt of exactly `tokens` tokens (a
// story's text, tokenised by the engine, repeated to length).
double prompt_speed(std::uint16_t port, std::string const& key, int tokens)
{
    std::string text;
    for (int i = 0; i < 60; ++i)
        text += "The little fox ran through the tall grass to find her friend the owl, who lived in an old oak tree. "
                "They talked about the river, the hills and the long winter that was coming. ";
    auto t = post(port, key, "/tokenize", json { { "content", text } });
    if (!t || !(*t)["tokens"].is_array() || (*t)["tokens"].empty())
        return 0;
    auto const& ids = (*t)["tokens"];
    json prompt = json::array();
    for (int i = 0; i < tokens; ++i)
        prompt.push_back(ids[static_cast<std::size_t>(i) % ids.size()]);
    json const body {
        { "prompt", prompt },
        { "n_predict", 1 },
        { "temperature", 0 },
        { "cache_prompt", false },
        { "stream", false },
    };
    auto j = post(port, key, "/completion", body);
    if (!j || !j->contains("timings"))
        return 0;
    auto const& tm = (*j)["timings"];
    double ms = tm.value("prompt_ms", 0.0);
    int n = tm.value("prompt_n", 0);
    return ms > 0 ? n * 1000.0 / ms : 0;
}

struct Figures {
    double ready_ms = 0;
    double tokens_per_s = 0;
};

// The engine as the application runs it: installed and supervised.
Figures bench_packed(fs::path const& exe, fs::path const& app_data, fs::path const& model, int runs, int tokens)
{
    std::vector<double> ready, speed;
    llama::ServerState state;
    for (int i = 0; i < runs; ++i) {
        llama::StartArgs args;
        args.model_path = model.string();
        args.context_size = 1024;
        auto const started = Clock::now();
        auto r = llama::start_server_from(state, app_data, { exe }, args);
        if (!r) {
            std::fprintf(stderr, "packed engine did not start: %s\n", r.error().text().c_str());
            std::exit(1);
        }
        auto port = r.value()["port"].get<std::uint16_t>();
        ready.push_back(wait_healthy(port, started));
        speed.push_back(generation_speed(port, r.value()["apiKey"].get<std::string>(), tokens));
        (void)llama::stop_server_inner(state);
    }
    return { median(ready), median(speed) };
}

// An engine started straight from a build folder, without supervision.
struct Direct {
    pid_t pid = -1;
    std::uint16_t port = 0;
    std::string key = "bench-direct-key";
    Clock::time_point started;

    ~Direct()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

// `threads` none: the engine's own default (no thread or polling options).
std::unique_ptr<Direct> start_direct(fs::path const& exe, fs::path const& model, std::uint32_t context,
    std::optional<engine_threads::Threads> threads, bool unprivileged, std::vector<std::string> const& extra = {})
{
    auto d = std::make_unique<Direct>();
    d->port = llama::free_port().value();
    auto args = llama::engine_arguments(model.string(), d->port, context, -1, 0, threads.value_or(engine_threads::Threads {}),
        std::nullopt);
    if (!threads) {
        // The engine's own defaults: none of the thread options.
        for (char const* option : { "--threads", "--threads-batch", "--poll" }) {
            auto at = std::find(args.begin(), args.end(), option);
            if (at != args.end())
                args.erase(at, at + 2);
        }
    }
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<std::string> owned;
    if (unprivileged)
        owned = { "/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups" };
    owned.push_back(exe.string());
    owned.insert(owned.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : owned)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_owned;
    for (char** e = environ; *e; ++e)
        env_owned.emplace_back(*e);
    env_owned.push_back("LLAMA_API_KEY=" + d->key);
    std::vector<char*> envp;
    for (auto& e : env_owned)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    d->started = Clock::now();
    if (posix_spawn(&d->pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        std::fprintf(stderr, "the engine did not start\n");
        std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    return d;
}

Figures bench_direct(fs::path const& exe, fs::path const& model, int runs, int tokens)
{
    std::vector<double> ready, speed;
    for (int i = 0; i < runs; ++i) {
        auto d = start_direct(exe, model, 1024, engine_threads::choose(engine_threads::read_cpu_facts()), false);
        ready.push_back(wait_healthy(d->port, d->started));
        speed.push_back(generation_speed(d->port, d->key, tokens));
    }
    return { median(ready), median(speed) };
}

// Other programs keeping `count` cores busy until the value goes, each
// pinned to one of the CPUs the engine may use (the last ones), as a
// program busy on one core would be.
struct BusyCores {
    std::vector<pid_t> pids;

    explicit BusyCores(int count)
    {
        cpu_set_t allowed;
        CPU_ZERO(&allowed);
        ::sched_getaffinity(0, sizeof allowed, &allowed);
        std::vector<int> cpus;
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(cpu, &allowed))
                cpus.push_back(cpu);
        for (int i = 0; i < count; ++i) {
            pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                if (!cpus.empty()) {
                    cpu_set_t one;
                    CPU_ZERO(&one);
                    CPU_SET(cpus[cpus.size() - 1 - static_cast<std::size_t>(i) % cpus.size()], &one);
                    ::sched_setaffinity(0, sizeof one, &one);
                }
                volatile std::uint64_t spin = 0;
                for (;;)
                    spin = spin + 1;
            }
            if (pid > 0)
                pids.push_back(pid);
        }
    }
    ~BusyCores()
    {
        for (pid_t pid : pids) {
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    }
};

struct Setting {
    std::string name;
    std::optional<engine_threads::Threads> threads;
    std::vector<std::string> extra = {};
    // Chosen at each start, as the application does, with the other
    // programs already busy.
    bool live = false;
};

std::vector<std::string> words(std::string const& text)
{
    std::vector<std::string> out;
    std::stringstream in(text);
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// "2.35", or "default 0" when the engine's default gave nothing (timed out).
std::string ratio_text(double value, double reference)
{
    if (reference <= 0)
        return "default 0";
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", value / reference);
    return text;
}

// The machine's load, printed with every table: the machine is shared.
void print_load()
{
    if (FILE* p = ::popen("uptime", "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, p))
            std::fputs(line, stdout);
        ::pclose(p);
    }
}

std::string setting_label(Setting const& s)
{
    if (!s.threads || !s.extra.empty() || s.live)
        return s.name;
    return s.name + " (" + std::to_string(s.threads->generation) + "/" + std::to_string(s.threads->batch) + ")";
}

} // namespace

int main(int argc, char** argv)
{
    int runs = 3;
    int tokens = 128;
    int busy_max = 2;
    std::vector<int> also; // extra --threads values to compare
    std::vector<std::string> tries; // NAME=OPTIONS
    std::vector<fs::path> models;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--runs" && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (a == "--tokens" && i + 1 < argc)
            tokens = std::max(8, std::atoi(argv[++i]));
        else if (a == "--timeout" && i + 1 < argc)
            request_timeout_s = std::max(1, std::atoi(argv[++i]));
        else if (a == "--busy-max" && i + 1 < argc)
            busy_max = std::max(0, std::atoi(argv[++i]));
        else if (a == "--also" && i + 1 < argc) {
            std::stringstream list(argv[++i]);
            for (std::string n; std::getline(list, n, ',');)
                also.push_back(std::max(1, std::atoi(n.c_str())));
        } else if (a == "--try" && i + 1 < argc)
            tries.push_back(argv[++i]);
        else
            models.push_back(a);
    }
    if (models.empty()) {
        models.push_back(KELO_FIXTURE_MODEL);
        if (char const* home = std::getenv("HOME"); home && fs::exists(fs::path(home) / ".cache/kelo-bench/bench-270m.gguf"))
            models.push_back(fs::path(home) / ".cache/kelo-bench/bench-270m.gguf");
    }

    auto const engine_dir = fs::path(run_output(std::string(KELO_ENGINE_BUILD) + " --print 2>/dev/null"));
    if (engine_dir.empty() || !fs::exists(engine_dir / "llama-server")) {
        std::fprintf(stderr, "the engine is not built: run engine/build\n");
        return 1;
    }

    // Pack and install into a scratch app-data folder, as a user's first
    // model load does. Readable by the unprivileged user the engine runs as.
    std::string tmpl = (fs::temp_directory_path() / "kelo-bench-XXXXXX").string();
    fs::path const app = ::mkdtemp(tmpl.data());
    fs::permissions(app, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read
            | fs::perms::others_exec);
    auto const packed_dir = app / "pack";
    auto const json_path = fs::path(run_output(std::string(KELO_PACK_RUNTIME) + " --kind local --engine '"
        + engine_dir.string() + "' --out '" + packed_dir.string() + "' 2>/dev/null"));
    std::ifstream in(json_path);
    std::stringstream text;
    text << in.rdbuf();
    auto manifest = runtime::parse_manifest(text.str());
    if (!manifest) {
        std::fprintf(stderr, "%s\n", manifest.error().text().c_str());
        return 1;
    }
    fs::create_directories(app / "runtime");
    fs::copy_file(packed_dir / manifest->archive, app / "runtime" / manifest->archive);
    if (auto r = runtime::runtime_install(app, *manifest); !r) {
        std::fprintf(stderr, "install failed: %s\n", r.error().text().c_str());
        return 1;
    }
    fs::create_directories(app / "models");
    std::vector<fs::path> copies;
    for (auto const& m : models) {
        copies.push_back(app / "models" / m.filename());
        fs::copy_file(m, copies.back(), fs::copy_options::overwrite_existing);
    }

    // 1. Packed against direct, on the first model.
    auto packed = bench_packed(runtime::runtime_dir(app, *manifest) / "llama-server", app, copies.front(), runs, tokens);
    auto direct = bench_direct(engine_dir / "llama-server", copies.front(), runs, tokens);

    print_load();
    std::printf("engine %s, model %s, median of %d runs\n", manifest->version.c_str(), models.front().filename().c_str(),
        runs);
    std::printf("%-28s %12s %12s %8s\n", "", "packed", "direct", "ratio");
    std::printf("%-28s %12.1f %12.1f %8.3f\n", "start to first 2xx /health ms", packed.ready_ms, direct.ready_ms,
        direct.ready_ms > 0 ? packed.ready_ms / direct.ready_ms : 0.0);
    std::printf("%-28s %12.1f %12.1f %8.3f\n", (std::to_string(tokens) + "-token greedy tokens/s").c_str(),
        packed.tokens_per_s, direct.tokens_per_s, direct.tokens_per_s > 0 ? packed.tokens_per_s / direct.tokens_per_s : 0.0);
    std::fflush(stdout);

    // 2. Thread settings, on the installed engine, which the unprivileged
    // user can read (the build cache may lie in a private home).
    auto const installed = runtime::runtime_dir(app, *manifest) / "llama-server";
    for (auto const& entry : fs::recursive_directory_iterator(app)) {
        std::error_code perm_ec;
        fs::permissions(entry.path(), fs::perms::others_read | fs::perms::group_read
                | (entry.is_directory() || (entry.status().permissions() & fs::perms::owner_exec) != fs::perms::none
                        ? fs::perms::others_exec | fs::perms::group_exec
                        : fs::perms::none),
            fs::perm_options::add, perm_ec);
    }
    auto const facts = engine_threads::read_cpu_facts();
    auto const rule = engine_threads::choose(facts);
    bool const unprivileged = ::geteuid() == 0;
    std::vector<Setting> settings { { "default", std::nullopt }, { "rule", rule, {}, true }, { "quiet rule", rule } };
    for (int n : also)
        settings.push_back({ "threads " + std::to_string(n), engine_threads::Threads { n, rule.batch } });
    for (auto const& t : tries) {
        auto eq = t.find('=');
        settings.push_back({ t.substr(0, eq), rule, eq == std::string::npos ? std::vector<std::string> {} : words(t.substr(eq + 1)) });
    }
    std::printf("\n");
    print_load();
    std::printf("thread settings: %zu CPUs allowed, %d usable cores; quiet rule --threads %d --threads-batch %d "
                "(the rule leaves out the cores other programs keep busy at the engine's start); engine run as %s\n",
        facts.allowed.size(), engine_threads::usable_cores(facts), rule.generation, rule.batch,
        unprivileged ? "uid 65534 (setpriv)" : "this user");
    std::printf("generation tokens/s, %d tokens (ignore_eos), median of %d runs\n", tokens, runs);
    std::printf("%-24s %-6s", "model", "busy");
    for (auto const& s : settings)
        std::printf(" %20s", setting_label(s).c_str());
    std::printf(" %12s %12s\n", "rule/default", "rule chose");
    for (auto const& model : copies) {
        for (int busy = 0; busy <= busy_max; ++busy) {
            std::vector<std::vector<double>> speeds(settings.size());
            engine_threads::Threads chosen;
            for (int r = 0; r < runs; ++r) {
                for (std::size_t i = 0; i < settings.size(); ++i) {
                    // Busy before the engine starts: the rule sees them.
                    BusyCores load(busy);
                    auto threads = settings[i].threads;
                    if (settings[i].live)
                        threads = chosen = engine_threads::for_engine_start();
                    auto d = start_direct(installed, model, 4096, threads, unprivileged, settings[i].extra);
                    if (wait_healthy(d->port, d->started) < 0) {
                        std::fprintf(stderr, "the engine did not become ready\n");
                        continue;
                    }
                    speeds[i].push_back(generation_speed(d->port, d->key, tokens));
                }
            }
            std::printf("%-24s %-6d", model.filename().c_str(), busy);
            for (auto const& s : speeds)
                std::printf(" %20.1f", median(s));
            double const def = median(speeds[0]);
            std::printf(" %12s %12s\n", ratio_text(median(speeds[1]), def).c_str(),
                (std::to_string(chosen.generation) + "/" + std::to_string(chosen.batch)).c_str());
            std::fflush(stdout);
        }
    }

    for (int const prompt_tokens : { 200, 2000 }) {
        std::printf("\n");
        print_load();
        std::printf("prompt tokens/s, %d-token prompt, no other busy core, median of %d runs\n", prompt_tokens, runs);
        std::printf("%-24s", "model");
        for (auto const& s : settings)
            std::printf(" %20s", setting_label(s).c_str());
        std::printf(" %12s\n", "rule/default");
        for (auto const& model : copies) {
            std::vector<std::vector<double>> speeds(settings.size());
            for (int r = 0; r < runs; ++r) {
                for (std::size_t i = 0; i < settings.size(); ++i) {
                    auto d = start_direct(installed, model, 4096, settings[i].threads, unprivileged, settings[i].extra);
                    if (wait_healthy(d->port, d->started) >= 0)
                        speeds[i].push_back(prompt_speed(d->port, d->key, prompt_tokens));
                }
            }
            std::printf("%-24s", model.filename().c_str());
            for (auto const& s : speeds)
                std::printf(" %20.1f", median(s));
            double const def = median(speeds[0]);
            std::printf(" %12s\n", ratio_text(median(speeds[1]), def).c_str());
            std::fflush(stdout);
        }
    }

    std::error_code ec;
    fs::remove_all(app, ec);
    return 0;
}
