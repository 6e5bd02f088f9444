// Start-up, shut-down and the command dispatcher.
#pragma once

#include "shell/app.h"
#include "shell/args.h"

#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace lib {

enum class Runs { Inline, Task };

// A command's success: a JSON value, or raw bytes (read_dropped_file).
struct Answer {
    OrderedJson json;
    std::optional<std::vector<unsigned char>> bytes;
    Answer(OrderedJson value = nullptr) : json(std::move(value)) {}
    static Answer raw(std::vector<unsigned char> data)
    {
        Answer a;
        a.bytes = std::move(data);
        return a;
    }
};

using Body = std::function<base::Result<Answer>(shell::App&, shell::Args const&)>;

struct Command {
    std::string_view name;
    Runs runs;
    Body body;
};

// The commands this build answers.
std::span<Command const> command_table();

// Routes one call through a table: false when the name is not in it (the
// shell then answers "Command <name> not found"). Inline bodies run before
// this returns; task bodies are moved to the shell's task pool, where their
// arguments are read too.
bool dispatch_with(std::span<Command const> table, shell::App& app, shell::Invoke& call);

bool dispatch_command(shell::App& app, shell::Invoke& call);
base::Result<void> setup_app(shell::App& app);
void route_menu_event(shell::App& app, std::string const& id);
void on_window_destroyed(shell::App& app, shell::WindowHandle& window, shell::WindowEvent event);
void on_run_event(shell::App& app, shell::RunEvent event);

// Assembles and runs the application; returns the exit status.
int run(int argc, char** argv);

} // namespace lib
