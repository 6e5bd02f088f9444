// Supervision of the local inference engine (llama-server): start, status,
// log window, stop, and removal of an engine left by an earlier run.
//
// The engine runs as one child process on a free port of 127.0.0.1. Each
// start gives it a fresh random API key in its environment (LLAMA_API_KEY),
// never on its command line; the key is answered to the page, which sends it
// as its bearer token. The engine is killed with the application if the
// application dies, and "llama.pid" in the app-data folder names it so that
// the next launch can remove one that survived anyway.
#pragma once

#include "engine_threads.h"
#include "base/result.h"

#include "base/json.h"

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace llama {

// The last lines of the engine's standard error, oldest first, shared with
// the reader thread of each start.
struct LogWindow {
    static constexpr std::size_t capacity = 60;

    std::mutex lock;
    std::deque<std::string> lines; // guarded by lock
    // Bumped by every start; a reader appends only while its own start is
    // the latest, so a killed engine's last lines never land in the log of
    // the engine that replaced it.
    std::uint64_t generation = 0; // guarded by lock
};

// The engine process this module started.
struct Child {
    pid_t pid = -1;
};

// The engine process, its settings and its log. Created empty at start-up
// and shared by the commands and the shell's exit handlers; each field sits
// behind its own mutex.
struct ServerState {
    std::mutex child_lock;
    std::optional<Child> child; // guarded by child_lock
    std::mutex port_lock;
    std::uint16_t port = 0; // guarded by port_lock
    std::mutex model_lock;
    std::optional<std::string> model; // guarded by model_lock
    std::mutex projector_lock;
    std::optional<std::string> projector; // guarded by projector_lock
    std::mutex context_lock;
    std::uint32_t context = 0; // guarded by context_lock
    std::shared_ptr<LogWindow> log = std::make_shared<LogWindow>();
    std::mutex last_exit_lock;
    std::optional<std::string> last_exit; // guarded by last_exit_lock
    std::mutex pid_file_lock;
    std::optional<std::filesystem::path> pid_file; // guarded by pid_file_lock
    std::mutex api_key_lock;
    std::optional<std::string> api_key; // guarded by api_key_lock
    std::mutex threads_lock;
    engine_threads::Threads threads; // of the last start; guarded by threads_lock

    // Held across a whole start, and by stop_server_inner, so that two
    // starts can never overlap and leave an engine without a handle. Always
    // taken before any other lock of this state.
    std::mutex start_lock;
};

// Arguments of `start_server`.
struct StartArgs {
    std::string model_path;
    std::optional<std::string> projector_path;
    std::uint32_t context_size = 0;
    std::int32_t gpu_layers = -1;
    std::int32_t reasoning_budget = 0;
};

// Command `start_server`: stops any running engine, checks the files, and
// starts the engine found by binary_path on a free port. Answers
// ServerStatus {running, port, model, projector, context, apiKey}. Fails
// with "model file not found: {}", "projector file not found: {}",
// "model file is not in the models folder: {}", "projector file is not in
// the models folder: {}", the not-installed text, "could not find a free
// port: {}", "could not read port: {}" or "failed to start llama-server: {}";
// after a failure no engine runs. Blocks for the spawn only, not for the
// model load. Any thread.
base::Result<OrderedJson> start_server(ServerState& state, std::filesystem::path const& app_data,
    std::filesystem::path const& resources, StartArgs const& args);

// The same, with the engine looked for in `candidates` (first existing one)
// instead of the usual places. For tests and benchmarks.
base::Result<OrderedJson> start_server_from(ServerState& state, std::filesystem::path const& app_data,
    std::vector<std::filesystem::path> const& candidates, StartArgs const& args);

// Command `server_status`: ServerStatus; notices and records an exit.
// Never fails. Any thread.
base::Result<OrderedJson> server_status(ServerState& state);

// Command `stop_server`: stop_server_inner, then null. Never fails.
base::Result<OrderedJson> stop_server(ServerState& state);

// Command `server_log`: ServerLog {lines, exit}. Never fails.
base::Result<OrderedJson> server_log(ServerState& state);

// Stops the engine, blocking until its process has been killed and reaped,
// and deletes the pid file. Nothing to do when none runs. The log window and
// the last exit survive. Never fails. Safe to call from any thread.
base::Result<void> stop_server_inner(ServerState& state);

// Kills an engine left running by an earlier run, named by "llama.pid" in
// the app-data folder, and only if that process is still a llama-server.
// The pid file is consumed. Best-effort: reports nothing.
void reap_orphan(std::filesystem::path const& app_data);

// The engine's process id while this module holds it (also once it has
// exited but before server_status has noticed); for the memory figures.
std::optional<pid_t> engine_pid(ServerState& state);

// Where the engine is looked for, in order: the installed runtime
// (<app_data>/runtime/<version>/llama-server), the application's resources
// (<resources>/llama/llama-server), and the source tree's resources/llama/
// for development builds.
std::vector<std::filesystem::path> engine_candidates(std::filesystem::path const& app_data,
    std::filesystem::path const& resources);

// The first candidate whose metadata can be read, else the not-installed text.
base::Result<std::filesystem::path> binary_path(std::vector<std::filesystem::path> const& candidates);

// A port on 127.0.0.1 that was free a moment ago.
base::Result<std::uint16_t> free_port();

// The engine's argument vector after the program name, in its fixed order:
// the thread settings (and the threads' polling level) after the reasoning budget, and --mmproj last only
// when a projector is given.
std::vector<std::string> engine_arguments(std::string const& model_path, std::uint16_t port,
    std::uint32_t context_size, std::int32_t gpu_layers, std::int32_t reasoning_budget,
    engine_threads::Threads threads, std::optional<std::string> const& projector_path);

// The thread settings a start gives the engine now: the rule applied to the
// CPUs the calling thread may use and how busy they are. Waits a moment.
engine_threads::Threads engine_threads_now();

// The thread settings the last start gave the engine.
engine_threads::Threads engine_threads_of(ServerState& state);

// Words for a wait status, as server_log's `exit` shows them.
std::string describe_exit(int wait_status);

// "llama.pid" under the app-data folder.
std::filesystem::path pid_file(std::filesystem::path const& app_data);

// Reads a pid file's text: white space trimmed, one leading "+" allowed,
// decimal digits within 32 bits unsigned.
std::optional<std::uint32_t> parse_pid(std::string_view text);


// Appends one line to the log window of start `generation`, dropping the
// oldest when full; a line from an older start is dropped.
void append_log_line(LogWindow& log, std::uint64_t generation, std::string line);

} // namespace llama
