// Engine benchmark: the packed engine (packed by scripts/pack-runtime,
// installed by runtime_install, started by start_server) against the same
// engine build started directly from engine/build's folder, side by side.
//
// For each it prints the time from the start to the first 2xx /health and
// the generation speed of a fixed 256-token greedy completion (median of a
// few runs), then the ratio packed / direct.
//
// Usage: kelo_engine_bench [model.gguf] [runs]
//   model defaults to the test fixture, runs to 5.
#include "llama.h"
#include "runtime.h"

#include <httplib.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// Tokens per second of one greedy 256-token completion, by the engine's
// own timing of the generation.
double generation_speed(std::uint16_t port, std::string const& key)
{
    httplib::Client c("127.0.0.1", port);
    c.set_read_timeout(600);
    json const body {
        { "prompt", "Once upon a time" },
        { "n_predict", 256 },
        { "temperature", 0 },
        { "top_k", 1 },
        { "ignore_eos", true },
        { "cache_prompt", false },
        { "stream", false },
    };
    auto r = c.Post("/completion", { { "Authorization", "Bearer " + key } }, body.dump(), "application/json");
    if (!r || r->status != 200)
        return 0;
    auto j = json::parse(r->body, nullptr, false);
    if (j.is_discarded() || !j.contains("timings"))
        return 0;
    auto const& t = j["timings"];
    double ms = t.value("predicted_ms", 0.0);
    int n = t.value("predicted_n", 0);
    return ms > 0 ? n * 1000.0 / ms : 0;
}

struct Figures {
    double ready_ms = 0;
    double tokens_per_s = 0;
};

// The engine as the application runs it: installed and supervised.
Figures bench_packed(fs::path const& exe, fs::path const& app_data, fs::path const& model, int runs)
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
        speed.push_back(generation_speed(port, r.value()["apiKey"].get<std::string>()));
        (void)llama::stop_server_inner(state);
    }
    return { median(ready), median(speed) };
}

// The same build run straight from its build folder, without supervision.
Figures bench_direct(fs::path const& exe, fs::path const& model, int runs)
{
    std::vector<double> ready, speed;
    for (int i = 0; i < runs; ++i) {
        auto port = llama::free_port().value();
        std::string const key = "bench-direct-key";
        auto args = llama::engine_arguments(model.string(), port, 1024, -1, 0, std::nullopt);
        std::vector<std::string> owned { exe.string() };
        owned.insert(owned.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : owned)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        std::vector<std::string> env_owned;
        for (char** e = environ; *e; ++e)
            env_owned.emplace_back(*e);
        env_owned.push_back("LLAMA_API_KEY=" + key);
        std::vector<char*> envp;
        for (auto& e : env_owned)
            envp.push_back(e.data());
        envp.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        pid_t pid = 0;
        auto const started = Clock::now();
        if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
            std::fprintf(stderr, "direct engine did not start\n");
            std::exit(1);
        }
        posix_spawn_file_actions_destroy(&actions);
        ready.push_back(wait_healthy(port, started));
        speed.push_back(generation_speed(port, key));
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
    }
    return { median(ready), median(speed) };
}

} // namespace

int main(int argc, char** argv)
{
    fs::path model = argc > 1 ? fs::path(argv[1]) : fs::path(KELO_FIXTURE_MODEL);
    int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;

    auto const engine_dir = fs::path(run_output(std::string(KELO_ENGINE_BUILD) + " --print 2>/dev/null"));
    if (engine_dir.empty() || !fs::exists(engine_dir / "llama-server")) {
        std::fprintf(stderr, "the engine is not built: run engine/build\n");
        return 1;
    }

    // Pack and install into a scratch app-data folder, as a user's first
    // model load does.
    std::string tmpl = (fs::temp_directory_path() / "kelo-bench-XXXXXX").string();
    fs::path const app = ::mkdtemp(tmpl.data());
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
    auto const model_copy = app / "models" / model.filename();
    fs::copy_file(model, model_copy);

    auto packed = bench_packed(runtime::runtime_dir(app, *manifest) / "llama-server", app, model_copy, runs);
    auto direct = bench_direct(engine_dir / "llama-server", model_copy, runs);

    std::printf("engine %s, model %s, median of %d runs\n", manifest->version.c_str(), model.filename().c_str(), runs);
    std::printf("%-28s %12s %12s %8s\n", "", "packed", "direct", "ratio");
    std::printf("%-28s %12.1f %12.1f %8.3f\n", "start to first 2xx /health ms", packed.ready_ms, direct.ready_ms,
        direct.ready_ms > 0 ? packed.ready_ms / direct.ready_ms : 0.0);
    std::printf("%-28s %12.1f %12.1f %8.3f\n", "256-token greedy tokens/s", packed.tokens_per_s, direct.tokens_per_s,
        direct.tokens_per_s > 0 ? packed.tokens_per_s / direct.tokens_per_s : 0.0);

    std::error_code ec;
    fs::remove_all(app, ec);
    return 0;
}
