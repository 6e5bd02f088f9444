/*
 * Starts and ends the application and answers the page's calls by command name. run registers
 * plugins, shared state and handlers, has the context built on a separate thread, then gives
 * control to the shell, which calls back into setup, dispatch, window and exit functions. A call
 * is looked up in one fixed table, its body runs at once or in a task, and its Result becomes a
 * reply of JSON, bytes or error text. Command bodies work on the state objects managed in run, so
 * those must be in place before the first call. Destroying a window and leaving the program both
 * stop the server.
 */
#include "lib.h"

#include "documents.h"
#include "download.h"
#include "geometry.h"
#include "licenses.h"
#include "llama.h"
#include "memory.h"
#include "menu.h"
#include "runtime.h"
#include "secrets.h"
#include "shell/appearance.h"
#include "shell/compiled_texts.h"
#include "shell/plugins.h"
#include "shell/plugins/page_plugins.h"
#include "shell/plugins/updater_plugin.h"
#include "update.h"
#include "voice.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

namespace lib {

namespace {

using shell::App;
using shell::Args;
using base::Error;
using base::Result;

// A new state type needs its own manage call in run before a body may ask for it here. The window
// and exit handlers test the pointer instead of using this.
template<typename T>
T& state_of(App& app)
{
    // Registered before the first call (see run); never missing.
    return *app.state<T>();
}


// Built on first use and kept for the life of the process, so spans over the list and pointers to
// its entries stay valid. TRY leaves a body with the error when its expression fails, which is why
// arguments are read before any work starts.
std::vector<Command> const& table()
{
    static std::vector<Command> const commands = {
        // The notices are read from disk and the keyring may wait on an
        // unlock prompt: off the main thread, like every other slow call.
        { "licenses", Runs::Task,
          [](App& app, Args const&) -> Result<Answer> { return Answer(TRY(licenses::licenses(app))); } },
        { "store_session_token", Runs::Task,
          [](App& app, Args const& a) -> Result<Answer> {
              auto token = TRY(a.text("token"));
              if (auto r = secrets::store_session_token(app.context().identifier, token); !r)
                  return r.error();
              return Answer();
          } },
        { "load_session_token", Runs::Task,
          [](App& app, Args const&) -> Result<Answer> {
              auto token = TRY(secrets::load_session_token(app.context().identifier));
              // Having no stored token is a success that answers null, so the page can tell it
              // from a keyring that failed.
              return token ? Answer(*token) : Answer();
          } },
        { "clear_session_token", Runs::Task,
          [](App& app, Args const&) -> Result<Answer> {
              if (auto r = secrets::clear_session_token(app.context().identifier); !r)
                  return r.error();
              return Answer();
          } },
        { "download_start", Runs::Task,
          [](App& app, Args const& a) -> Result<Answer> {
              // All five arguments are read before the download starts, and the first bad one is
              // the one reported: if id and url are both wrong, the answer names id.
              auto id = TRY(a.text("id"));
              auto url = TRY(a.text("url"));
              auto filename = TRY(a.text("filename"));
              auto expected = TRY(a.u64("expectedSize"));
              auto dir = TRY(a.optional_text("dir"));
              // Filled by position, so this order has to follow the field order of StartArgs.
              download::StartArgs args { id, url, filename, expected, dir };
              auto r = download::start(state_of<download::DownloadState>(app), app.paths().app_data, args,
                                       [&app](std::string const& name, Json const& payload) { app.emit(name, payload); });
              if (!r)
                  return r.error();
              return Answer();
          } },
        { "download_cancel", Runs::Inline,
          [](App& app, Args const& a) -> Result<Answer> {
              // The id is the one given to download_start. Both commands use the same
              // DownloadState, which is how a call on this thread reaches a download held by a
              // task.
              auto id = TRY(a.text("id"));
              auto r = download::cancel(state_of<download::DownloadState>(app), id);
              if (!r)
                  return r.error();
              return Answer();
          } },
        { "runtime_ready", Runs::Inline,
          [](App& app, Args const&) -> Result<Answer> {
              // Takes the same folder and manifest as runtime_install, so both commands speak of
              // the same installation.
              auto ready = TRY(runtime::runtime_ready(app.paths().app_data, runtime::manifest()));
              return Answer(ready);
          } },
        { "runtime_manifest", Runs::Inline,
          [](App&, Args const&) -> Result<Answer> { return Answer(runtime::to_json(runtime::manifest())); } },
        { "runtime_install", Runs::Task,
          [](App& app, Args const&) -> Result<Answer> {
              // Checking and unpacking the archive blocks for a while: the
              // blocking pool does it while this task waits.
              auto r = app.block_on([&app] { return runtime::runtime_install(app.paths().app_data, runtime::manifest()); });
              if (!r)
                  return r.error();
              return Answer();
          } },
        { "start_server", Runs::Task,
          [](App& app, Args const& a) -> Result<Answer> {
              auto model = TRY(a.text("modelPath"));
              auto projector = TRY(a.optional_text("projectorPath"));
              // The context size is read as unsigned, so -1 is refused here. The two numbers after
              // it are read as signed, so a negative value passes on to llama::start_server.
              auto context = TRY(a.u32("contextSize"));
              auto gpu_layers = TRY(a.i32("gpuLayers"));
              auto budget = TRY(a.i32("reasoningBudget"));
              llama::StartArgs args { model, projector, context, gpu_layers, budget };
              auto status = TRY(llama::start_server(state_of<llama::ServerState>(app), app.paths().app_data,
                                                    app.paths().resources, args));
              return Answer(status);
          } },
        { "stop_server", Runs::Task,
          [](App& app, Args const&) -> Result<Answer> {
              auto r = TRY(llama::stop_server(state_of<llama::ServerState>(app)));
              return Answer(r);
          } },
        { "server_status", Runs::Task,
          [](App& app, Args const&) -> Result<Answer> {
              auto r = TRY(llama::server_status(state_of<llama::ServerState>(app)));
              return Answer(r);
          } },
        { "server_log", Runs::Inline,
          [](App& app, Args const&) -> Result<Answer> {
              auto r = TRY(llama::server_log(state_of<llama::ServerState>(app)));
              return Answer(r);
          } },
        // Memory figures read /proc only and answer in well under a millisecond,
        // so they stay inline without stalling the window.
        { "server_memory", Runs::Inline,
          [](App& app, Args const&) -> Result<Answer> {
              // The pid is asked for on each call, because the server may have been started or
              // stopped since the last one.
              return Answer(memory::server_memory(llama::engine_pid(state_of<llama::ServerState>(app))));
          } },
        { "system_memory", Runs::Inline,
          [](App&, Args const&) -> Result<Answer> { return Answer(memory::system_memory()); } },
        { "read_dropped_file", Runs::Task,
          [](App& app, Args const& a) -> Result<Answer> {
              auto path = TRY(a.text("path"));
              auto max_bytes = TRY(a.u64("maxBytes"));
              // The closure may borrow path and max_bytes because block_on returns only once the
              // work is done, while both locals still exist.
              auto bytes = TRY(app.block_on([&] { return documents::read_dropped_file(state_of<shell::DroppedFiles>(app), path, max_bytes); }));
              return Answer::raw(std::move(bytes));
          } },
        { "memory_report", Runs::Inline,
          [](App& app, Args const&) -> Result<Answer> {
              return Answer(memory::memory_report(::getpid(), llama::engine_pid(state_of<llama::ServerState>(app))));
          } },
        { "voice_model_ready", Runs::Inline,
          [](App& app, Args const& a) -> Result<Answer> {
              auto file = TRY(a.text("file"));
              auto ready = TRY(voice::voice_model_ready(app.paths().app_data, file));
              return Answer(ready);
          } },
        // Waits up to 5 s for the microphone, holding the window meanwhile.
        { "voice_start", Runs::Inline,
          [](App& app, Args const&) -> Result<Answer> {
              auto r = voice::voice_start(state_of<voice::VoiceState>(app),
                                          [&app](std::string const& name, OrderedJson const& payload) { app.emit(name, payload); });
              if (!r)
                  return r.error();
              return Answer();
          } },
        // The model load and the transcription run inline in this task.
        { "voice_stop", Runs::Task,
          [](App& app, Args const& a) -> Result<Answer> {
              auto file = TRY(a.text("file"));
              // A call without a valid file argument has already left by now, so voice_stop has
              // not been called and the recording state is untouched.
              auto text = TRY(voice::voice_stop(state_of<voice::VoiceState>(app), app.paths().app_data, file));
              return Answer(text);
          } },
        { "voice_cancel", Runs::Inline,
          [](App& app, Args const&) -> Result<Answer> {
              auto r = voice::voice_cancel(state_of<voice::VoiceState>(app));
              if (!r)
                  return r.error();
              return Answer();
          } },
        { "voice_unload", Runs::Inline,
          [](App& app, Args const&) -> Result<Answer> {
              auto r = voice::voice_unload(state_of<voice::VoiceState>(app));
              if (!r)
                  return r.error();
              return Answer();
          } },
        { "voice_loaded", Runs::Inline,
          [](App& app, Args const&) -> Result<Answer> {
              auto loaded = TRY(voice::voice_loaded(state_of<voice::VoiceState>(app)));
              return Answer(std::move(loaded));
          } },
        { "voice_delete", Runs::Inline,
          [](App& app, Args const& a) -> Result<Answer> {
              auto file = TRY(a.text("file"));
              auto r = voice::voice_delete(state_of<voice::VoiceState>(app), app.paths().app_data, file);
              if (!r)
                  return r.error();
              return Answer();
          } },
    };
    return commands;
}

// The order of the tests matters. A failed Result has no value to look into, so errors go first. A
// raw Answer also carries a null json member, so bytes must be tested before it, or file contents
// would go out as null. An empty file still counts as bytes, since the optional is set even when
// its vector is empty.
void answer(shell::Responder& reply, Result<Answer> const& r)
{
    if (!r)
        return reply.error(r.error().text());
    if (r.value().bytes)
        return reply.bytes(*r.value().bytes);
    reply.json(r.value().json);
}

} // namespace

std::span<Command const> command_table() { return table(); }

// Takes the first entry whose name matches, so a second entry with the same name would not be
// reached. When it returns false, neither the arguments nor the reply have been touched, and the
// shell can still answer the call. True means the call was accepted, not that it succeeded: errors
// travel through the reply.
bool dispatch_with(std::span<Command const> commands, App& app, shell::Invoke& call)
{
    // Byte-for-byte, whole-name comparison: case and every character count.
    Command const* found = nullptr;
    for (auto const& c : commands)
        if (c.name == call.name) {
            found = &c;
            break;
        }
    if (!found)
        return false;
    // The inline path can borrow the caller's arguments, as the body has finished and the reply is
    // sent before this function returns.
    if (found->runs == Runs::Inline) {
        Args args(found->name, call.args);
        answer(*call.reply, found->body(app, args));
        return true;
    }
    // The task owns the whole request; nothing waits on it or cancels it.
    app.tasks().spawn([&app, body = found->body, name = found->name, args_json = std::move(call.args),
                       reply = call.reply] {
        // Args is built from the task's own copy, because the caller's Invoke may be gone by now.
        // The body is a copy too, but name is a string_view: a table passed to dispatch_with needs
        // name texts that outlive its tasks, as string literals do.
        Args args(name, args_json);
        answer(*reply, body(app, args));
    });
    return true;
}

bool dispatch_command(App& app, shell::Invoke& call) { return dispatch_with(table(), app, call); }

// Only the menu can make setup return an error. The results of the first two steps are not looked
// at, and a missing main window is skipped.
Result<void> setup_app(App& app)
{
    llama::reap_orphan(app.paths().app_data);
    if (auto* w = app.window("main"))
        geometry::ensure_visible(*w, app.paths().app_config);
    auto m = menu::build(app);
    if (!m)
        return m.error();
    if (auto r = app.set_menu(m.value()); !r)
        return r;
    return base::ok();
}

void route_menu_event(App& app, std::string const& id) { menu::handle_event(app, id); }

// Registered for window events in general, so the early return is what keeps a resize from
// stopping the server. The handle is ignored: any window's destruction counts. The result is
// dropped because no call is waiting for it.
void on_window_destroyed(App& app, shell::WindowHandle&, shell::WindowEvent event)
{
    if (event != shell::WindowEvent::Destroyed)
        return;
    if (auto* server = app.state<llama::ServerState>())
        (void)llama::stop_server_inner(*server);
}

// Acts on both exit events, so a shutdown that sends the two runs this twice. stop_server_inner
// therefore has to bear repeated calls, including one after on_window_destroyed has already
// stopped the server.
void on_run_event(App& app, shell::RunEvent event)
{
    if (event != shell::RunEvent::ExitRequested && event != shell::RunEvent::Exit)
        return;
    if (auto* server = app.state<llama::ServerState>())
        (void)llama::stop_server_inner(*server);
    if (auto* w = app.window("main"))
        geometry::remember_scale(*w, app.paths().app_config);
    else if (event == shell::RunEvent::Exit)
        // The window was closed before the exit: keep its last scale too,
        // so the saved geometry stays usable at the next start.
        geometry::remember_last_scale(app.paths().app_config);
}

namespace {

// Carries the input to context_thread and the outcome back. It lives on the stack of run, which
// reads it only after joining the thread, so it needs no lock. Success means that context is set
// and panicked is false.
struct ContextJob {
    shell::EmbeddedTable assets;
    std::optional<shell::Context> context;
    bool panicked = false;
};

// Builds the application context from the compiled-in texts. A text that
// does not parse ends this thread abnormally.
void* context_thread(void* p)
{
    auto* job = static_cast<ContextJob*>(p);
    // An exception leaving a thread's start function would end the process through std::terminate.
    // Catching it here lets run report the failure and choose the exit status.
    try {
        auto ctx = shell::build_context(compiled::config_json, compiled::permissions_json, compiled::services,
                                        std::move(job->assets));
        // Turned into a throw so that a failed build and an exception from the steps below leave
        // by the same catch.
        if (!ctx)
            throw std::runtime_error(ctx.error().text());
        ctx.value().window_icon.assign(compiled::window_icon_rgba,
                                       compiled::window_icon_rgba + compiled::window_icon_rgba_size);
        ctx.value().about_icon_png.assign(compiled::about_icon_png, compiled::about_icon_png + compiled::about_icon_png_size);
        // Set last, so context stays empty unless all the steps before it worked.
        job->context = std::move(ctx.value());
    } catch (std::exception const& e) {
        std::fprintf(stderr, "thread 'context' panicked: %s\n", e.what());
        job->panicked = true;
    }
    return nullptr;
}

// Ties the saved window geometry to the shell's events. A failure to discard off-screen state is
// ignored, so it does not prevent the start.
shell::Plugin geometry_plugin()
{
    shell::Plugin p;
    p.name = "geometry";
    p.setup = [](App& app) -> Result<void> {
        (void)geometry::discard_offscreen_state(app.paths().app_config, app.monitors());
        return base::ok();
    };
    p.window_event = [](App&, shell::WindowHandle& w, shell::WindowEvent e) {
        // The scale is read again on a resize as well as on a scale change. If the window cannot
        // tell it, the value noted before stays in use.
        if (e == shell::WindowEvent::ScaleFactorChanged || e == shell::WindowEvent::Resized)
            if (auto s = w.scale_factor())
                geometry::note_scale(s.value());
    };
    return p;
}

// The application's own updates: the configured endpoints in order, the
// configured key, and the folder this process was started from.
shell::UpdaterBackend updater_backend()
{
    auto const& installation = update::current_installation();
    shell::UpdaterBackend b;
    b.check = [](shell::Context const& c, update::Transfer const& t) -> Result<std::optional<update::Release>> {
        // Starts as an error, so an empty endpoint list is reported as a failure and not as "no
        // update".
        Result<std::optional<update::Release>> last = base::Error("no update endpoint is configured");
        // The test asks whether the check succeeded, not whether it found a release. If the first
        // endpoint fails and the second answers that there is none, the search ends with that
        // answer. If both fail, the second error is returned.
        for (auto const& endpoint : c.update_endpoints)
            if ((last = update::check(endpoint, c.version_text, t)))
                break;
        return last;
    };
    // Capturing by value copies the installation even though the local is a reference, so the
    // closure owns what it needs after this function returns.
    b.install = [installation](shell::Context const& c, update::Release const& r, update::Transfer const& t) {
        return update::download_and_install(r, c.update_pubkey, installation.folder, installation.executable, t);
    };
    return b;
}

// _exit runs no destructors or exit handlers and does not flush stdio, hence the flush by hand. As
// this never returns, run can use the checked values after it without another branch.
[[noreturn]] void fail_start(std::string const& message)
{
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    _exit(101);
}

} // namespace

// Plugins, state and handlers are all given to the builder before build is called. Each way out,
// failure or normal end, goes through _exit, so control does not come back to the caller.
int run(int argc, char** argv)
{
    shell::BuildOptions options;
    // The flag alone is not enough: with KELO_LOCAL_SERVICES at 0 it leaves automation false.
    // Other arguments are ignored.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0)
            options.automation = KELO_LOCAL_SERVICES != 0; // WebDriver only drives local builds

    shell::Builder builder;
    builder.plugin(geometry_plugin())
        .plugin(shell::window_state_plugin())
        .plugin(shell::opener_plugin())
        .plugin(shell::http_plugin())
        .plugin(shell::fs_plugin())
        .plugin(shell::updater_plugin(updater_backend()))
        .plugin(shell::process_plugin())
        .plugin(shell::window_plugin())
        .plugin(shell::event_plugin())
        .plugin(shell::app_plugin())
        .plugin(shell::appearance_plugin());

    // These are the four types that the command bodies fetch through state_of, which does not
    // check for a missing one.
    builder.manage(std::make_shared<llama::ServerState>())
        .manage(std::make_shared<download::DownloadState>())
        .manage(std::make_shared<voice::VoiceState>())
        .manage(std::make_shared<shell::DroppedFiles>());

    builder.setup(setup_app).on_menu_event(route_menu_event).invoke_handler(dispatch_command).on_window_event(on_window_destroyed);

    // The context is built on a thread with an 8 MiB stack.
    ContextJob job;
    // Has to be filled before the thread starts, because context_thread moves the table out of the
    // job.
    job.assets = embedded_gen::make_table();
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
    pthread_t thread;
    // pthread_create returns its error number and does not set errno, so strerror is given err.
    if (int err = pthread_create(&thread, &attr, context_thread, &job); err != 0)
        fail_start(std::string("unable to create thread with 8MiB stack: ") + std::strerror(err));
    pthread_attr_destroy(&attr);
    // Joining keeps job alive for as long as the thread uses it and makes the thread's writes
    // visible to the check below.
    pthread_join(thread, nullptr);
    if (job.panicked || !job.context)
        fail_start("the generated application context panicked during its creation");

    // Moves the context out of the job, which the check above has shown to be filled.
    auto app = builder.build(std::move(*job.context), options);
    if (!app)
        fail_start("error while building the application: " + app.error().text());
    int status = shell::run_app(*app.value(), on_run_event);
    // Tasks may still be running (a download holds its thread for minutes,
    // its ".part" stays for a later resume): end the process without
    // waiting for them or running destructors under their feet.
    std::fflush(nullptr);
    // _exit does not write out buffered output, so all streams are flushed just before it.
    _exit(status);
}

} // namespace lib
