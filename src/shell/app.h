// The application shell: builder, plug-ins, managed states, the command
// bridge's dispatch, events to the page, run events and worker pools.
// Platform calls (GTK, WebKitGTK) live in the GTK side's files (app_gtk.h
// lists them); this header names none of them, so modules and tests can
// use it without a display.
//
// Threads. The GTK main thread draws, routes page calls and answers them;
// it runs the run and window events, the menu, and the commands that only
// look at memory (paths, policy checks, state under a short lock). The
// task pool (`tasks()`) runs the program's task commands (downloads, the
// engine start, the runtime install, transcription); it grows while every
// worker is busy, since a download holds its thread for minutes. The
// blocking pool (`blocking()`) runs everything that touches the disk or
// may wait: every file plug-in command, HTTP fetches, and the engine
// install, which its command waits for through `block_on`. Workers of either
// pool answer through their `Responder` or `run_on_main`, so every answer
// and every GTK call happens on the main thread. Outside the pools, the
// engine's spawner is one thread that lives as long as the process (the
// engine dies with the thread that forked it) and forks for the workers
// that ask it; and one reader thread per engine process drains its
// standard error into the log window. Neither touches GTK state. Work on the disk is counted
// (`disk_work`), so that the exit path can wait until the page's last
// saves have reached the disk.
#pragma once

#include "shell/context.h"
#include "shell/pool.h"
#include "shell/result.h"
#include "shell/window.h"

#include "base/json.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

namespace shell {

// Replies and events: their keys go to the page in the order they were built.

class App;

// Answers one page call, exactly once. Safe to use from any thread; the
// answer reaches the page on the main thread. A responder dropped without an
// answer answers with an error, so no call is left pending.
class Responder {
public:
    enum class Kind { Json, Bytes, Error };
    using Sink = std::function<void(Kind, std::string body)>;

    explicit Responder(Sink sink) : m_sink(std::move(sink)) {}
    ~Responder();

    Responder(Responder const&) = delete;
    Responder& operator=(Responder const&) = delete;

    void json(OrderedJson const& value);
    void bytes(std::vector<unsigned char> const& data);
    void error(std::string text);
    // A Result<Json>: the value or its error text.
    void result(Result<Json> const& r);

    bool answered() const { return m_answered.load(); }

private:
    void send(Kind kind, std::string body);

    Sink m_sink;
    std::atomic<bool> m_answered { false };
};

using Bytes = std::vector<unsigned char>;

struct Invoke {
    std::string name;
    Json args;
    std::shared_ptr<Responder> reply;
    // Raw bytes sent with the call (file writes), beside its JSON arguments.
    std::shared_ptr<Bytes const> body = nullptr;
};

// The program's handler of its own commands: answers true when it knows the
// name (and then replies through the responder), false otherwise.
using InvokeHandler = std::function<bool(App&, Invoke&)>;

enum class RunEvent { Ready, ExitRequested, Exit };
enum class WindowEvent { Destroyed, ScaleFactorChanged, Moved, Resized, CloseRequested };

struct Paths {
    std::filesystem::path app_data;   // also the app config folder
    std::filesystem::path app_config;
    std::filesystem::path app_cache;
    std::filesystem::path resources;
};

// A plug-in command: checked against the permission policy before it runs.
using PluginCommand = std::function<void(App&, Json const& args, std::shared_ptr<Responder>, Bytes const* body)>;

struct Plugin {
    std::string name;
    std::function<Result<void>(App&)> setup;                 // at build, in registration order
    std::function<void(App&, WindowHandle&)> window_created; // after a window is made
    std::function<void(App&, WindowHandle&, WindowEvent)> window_event;
    std::function<void(App&, RunEvent)> run_event;           // before the program's callback
    std::map<std::string, PluginCommand, std::less<>> commands;
};

// The application menu as data; the platform draws it.
struct MenuItem {
    enum class Kind {
        Custom, Separator, About, Quit, Undo, Redo, Cut, Copy, Paste, SelectAll, Minimize, Maximize, CloseWindow
    };
    Kind kind = Kind::Custom;
    std::string id;          // Custom only
    std::string text;        // Custom and About
    std::string accelerator; // "CmdOrCtrl+K"; none on the editing items
};

struct Submenu {
    std::string title;
    std::vector<MenuItem> items;
};

struct AboutInfo {
    std::string name, version, short_version, copyright, credits;
    std::vector<unsigned char> icon_png;
};

struct Menu {
    std::vector<Submenu> submenus;
    AboutInfo about;
};

class App {
public:
    virtual ~App() = default;

    Context const& context() const { return m_context; }
    Paths const& paths() const { return m_paths; }

    template<typename T>
    T* state()
    {
        auto it = m_states.find(std::type_index(typeid(T)));
        return it == m_states.end() ? nullptr : static_cast<T*>(it->second.get());
    }

    // Sends an event to every listener of the page. Any thread.
    virtual void emit(std::string const& name, OrderedJson const& payload) = 0;
    // Runs fn on the main thread, soon. Any thread.
    virtual void run_on_main(std::function<void()> fn) = 0;

    TaskPool& tasks() { return m_tasks; }
    TaskPool& blocking() { return m_blocking; }

    // Disk work in progress for the page (file plug-in commands): held by
    // a guard from the call's arrival until its answer. Any thread.
    class DiskWork {
    public:
        explicit DiskWork(App& app) : m_app(&app) { app.m_disk_busy.fetch_add(1); }
        ~DiskWork();
        DiskWork(DiskWork const&) = delete;
        DiskWork& operator=(DiskWork const&) = delete;

    private:
        App* m_app;
    };
    std::shared_ptr<DiskWork> disk_work() { return std::make_shared<DiskWork>(*this); }
    // True when no disk work runs and none ended in the last `quiet`.
    bool disk_idle(std::chrono::milliseconds quiet) const;

    // Runs fn on the blocking pool and waits for it: for a command on the
    // task pool whose work touches the disk (the engine install). Never on
    // the main thread.
    template<typename F>
    auto block_on(F fn) -> decltype(fn())
    {
        std::packaged_task<decltype(fn())()> task(std::move(fn));
        auto fut = task.get_future();
        m_blocking.spawn([&task] { task(); });
        return fut.get();
    }

    // The window with this label, or null once it is gone. Main thread.
    virtual WindowHandle* window(std::string_view label) = 0;
    // Monitors as the system reports them, before any window exists.
    virtual Result<std::vector<Monitor>> monitors() = 0;
    virtual Result<void> set_menu(Menu const& menu) = 0;

    // Ends the event loop through ExitRequested and Exit. Any thread.
    virtual void request_exit() = 0;
    // Like request_exit, then starts the program again.
    virtual void request_restart() = 0;

    // Routes one page call: plug-in calls ("plugin:<name>|<command>")
    // through the permission policy, the rest to the invoke handler, else
    // "Command <name> not found". Main thread.
    void dispatch(Invoke call, std::string_view window_label, PageOrigin origin);

    bool automation() const { return m_automation; }

protected:
    friend class Builder;
    App() : m_tasks("task"), m_blocking("blocking") {}

    Context m_context;
    Paths m_paths;
    std::vector<Plugin> m_plugins;
    std::map<std::type_index, std::shared_ptr<void>> m_states;
    std::function<Result<void>(App&)> m_setup;
    std::function<void(App&, std::string const&)> m_menu_event;
    InvokeHandler m_invoke;
    std::function<void(App&, WindowHandle&, WindowEvent)> m_window_event;
    bool m_automation = false;
    // Before the pools: their workers may still end disk work as the pools
    // are destroyed.
    std::atomic<int> m_disk_busy { 0 };
    std::atomic<int64_t> m_disk_last_ms { 0 }; // steady clock, when the last disk work ended
    TaskPool m_tasks;
    TaskPool m_blocking;
};

struct BuildOptions {
    bool automation = false; // started by WebDriver (local builds only)
};

class Builder {
public:
    Builder& plugin(Plugin p);

    // Registers a shared state. A second state of the same type stops the
    // build with "state <type> is already managed".
    template<typename T>
    Builder& manage(std::shared_ptr<T> value)
    {
        auto key = std::type_index(typeid(T));
        if (m_states.contains(key))
            m_errors.push_back("state " + std::string(typeid(T).name()) + " is already managed");
        else
            m_states.emplace(key, std::move(value));
        return *this;
    }

    Builder& setup(std::function<Result<void>(App&)> fn);
    Builder& on_menu_event(std::function<void(App&, std::string const&)> fn);
    Builder& invoke_handler(InvokeHandler fn);
    Builder& on_window_event(std::function<void(App&, WindowHandle&, WindowEvent)> fn);

    // Makes the application, creates its folders' paths and runs the
    // plug-ins' setup hooks in registration order.
    Result<std::unique_ptr<App>> build(Context context, BuildOptions options);

private:
    std::vector<Plugin> m_plugins;
    std::map<std::type_index, std::shared_ptr<void>> m_states;
    std::vector<std::string> m_errors;
    std::function<Result<void>(App&)> m_setup;
    std::function<void(App&, std::string const&)> m_menu_event;
    InvokeHandler m_invoke;
    std::function<void(App&, WindowHandle&, WindowEvent)> m_window_event;
};

// Runs the event loop until exit; calls on_run for every run event on the
// main thread. Returns the process's exit status.
int run_app(App& app, std::function<void(App&, RunEvent)> on_run);

// Folders from the XDG environment: app data and config in
// $XDG_DATA_HOME/<id>, cache in $XDG_CACHE_HOME/<id>, resources beside the
// executable ("resources/").
Paths resolve_paths(std::string const& identifier);

} // namespace shell
