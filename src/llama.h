// Supervision of the local inference engine (llama-server): start, status,
// log window, stop, and removal of an engine left by an earlier run.
#pragma once

#include "shell/result.h"

#include <filesystem>
#include <mutex>

namespace llama {

// The engine process, its settings and its log. Created empty at start-up
// and shared by the commands and the shell's exit handlers; each field sits
// behind its own mutex.
struct ServerState {
    std::mutex process_lock; // guards the engine process (none yet)
};

// Stops the engine, blocking until its process has been killed and reaped.
// Nothing to do when none runs. Safe to call from any thread.
shell::Result<void> stop_server_inner(ServerState& state);

// Kills an engine left running by an earlier run, named by "llama.pid" in
// the app-data folder. Best-effort: reports nothing.
void reap_orphan(std::filesystem::path const& app_data);

} // namespace llama
