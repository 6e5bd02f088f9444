/*
 * Builder collects plug-ins, states and hooks, and build moves them into a platform app before
 * running the plug-ins' setup. From then on dispatch routes each page call to a plug-in command or
 * the program's handler, and the call's Responder carries the answer to its sink. Disk work is
 * tracked by a counter and an end time, which disk_idle reads together.
 */
#include "shell/app.h"

#include "shell/bridge.h"
#include "shell/plugins.h"

#include <cstdlib>

namespace shell {

Responder::~Responder()
{
    if (!m_answered.load())
        send(Kind::Error, to_json_text(Json("command ended without an answer")));
}

void Responder::send(Kind kind, std::string body)
{
    // The exchange sets the flag and reads its old value in one step, so when two threads answer
    // at once only the first reaches the sink.
    if (m_answered.exchange(true))
        return;
    if (m_sink)
        m_sink(kind, std::move(body));
}

void Responder::json(OrderedJson const& value) { send(Kind::Json, to_json_text(value)); }

void Responder::bytes(std::vector<unsigned char> const& data) { send(Kind::Bytes, std::string(data.begin(), data.end())); }

// The text is encoded as a JSON string, so quotes and line breaks in it stay valid for the reader.
void Responder::error(std::string text) { send(Kind::Error, to_json_text(Json(std::move(text)))); }

void Responder::result(Result<Json> const& r)
{
    if (r.has_value())
        json(r.value());
    else
        error(r.error().text());
}

namespace {

int64_t steady_ms()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

} // namespace

App::DiskWork::~DiskWork()
{
    // The end time is stored before the count drops, so a reader that sees zero also sees this
    // end. In the other order disk_idle could pair a zero count with an older time and report
    // quiet too early.
    m_app->m_disk_last_ms.store(steady_ms());
    m_app->m_disk_busy.fetch_sub(1);
}

bool App::disk_idle(std::chrono::milliseconds quiet) const
{
    // With quiet at 300, work that ended at 1000 ms is still too recent at 1200 and passes from
    // 1300 on.
    return m_disk_busy.load() == 0 && steady_ms() - m_disk_last_ms.load() >= quiet.count();
}

void App::dispatch(Invoke call, std::string_view window_label, PageOrigin origin)
{
    constexpr std::string_view plugin_prefix = "plugin:";
    std::string_view name = call.name;
    // "plugin:a|b" splits into plug-in "a" and command "b". A name with this prefix is never
    // offered to the invoke handler, even when no plug-in matches.
    if (name.substr(0, plugin_prefix.size()) == plugin_prefix) {
        auto rest = name.substr(plugin_prefix.size());
        auto bar = rest.find('|');
        if (bar != std::string_view::npos) {
            auto plugin_name = rest.substr(0, bar);
            auto command_name = rest.substr(bar + 1);
            for (auto& p : m_plugins) {
                if (p.name != plugin_name)
                    continue;
                auto it = p.commands.find(command_name);
                // The first plug-in with the name decides; a later one of the same name is not
                // searched.
                if (it == p.commands.end())
                    break;
                if (auto allowed = m_context.permissions.check(plugin_name, command_name, window_label, origin); !allowed) {
                    call.reply->error(allowed.error().text());
                    return;
                }
                // The body goes as a plain pointer, and this call's share in it ends when dispatch
                // returns. A command that continues on a worker must copy the bytes it needs.
                it->second(*this, call.args, call.reply, call.body.get());
                return;
            }
        }
    } else if (m_invoke && m_invoke(*this, call)) {
        return;
    }
    call.reply->error("Command " + call.name + " not found");
}

Builder& Builder::plugin(Plugin p)
{
    m_plugins.push_back(std::move(p));
    return *this;
}

Builder& Builder::setup(std::function<Result<void>(App&)> fn)
{
    m_setup = std::move(fn);
    return *this;
}

Builder& Builder::on_menu_event(std::function<void(App&, std::string const&)> fn)
{
    m_menu_event = std::move(fn);
    return *this;
}

Builder& Builder::invoke_handler(InvokeHandler fn)
{
    m_invoke = std::move(fn);
    return *this;
}

Builder& Builder::on_window_event(std::function<void(App&, WindowHandle&, WindowEvent)> fn)
{
    m_window_event = std::move(fn);
    return *this;
}

// Made by the platform side (app_gtk.cpp), registered under the
// application's identifier.
std::unique_ptr<App> make_platform_app(BuildOptions const& options, std::string const& identifier);

Result<std::unique_ptr<App>> Builder::build(Context context, BuildOptions options)
{
    // Only the first registration error is reported, before any platform app is made.
    if (!m_errors.empty())
        return Error(m_errors.front());
    auto app = make_platform_app(options, context.identifier);
    if (!app)
        return Error("could not initialise GTK (is a display available?)");
    app->m_context = std::move(context);
    app->m_paths = resolve_paths(app->m_context.identifier);
    app->m_plugins = std::move(m_plugins);
    // The shell's own built-in plug-ins, after the program's.
    app->m_plugins.push_back(path_plugin());
    app->m_states = std::move(m_states);
    app->m_setup = std::move(m_setup);
    app->m_menu_event = std::move(m_menu_event);
    app->m_invoke = std::move(m_invoke);
    app->m_window_event = std::move(m_window_event);
    app->m_automation = options.automation;
    // Runs after the states, paths and context are in place, so a setup hook can use them. The
    // first failure ends the build and destroys the app.
    for (auto& p : app->m_plugins) {
        if (!p.setup)
            continue;
        if (auto r = p.setup(*app); !r)
            return Error("plugin " + p.name + " failed to set up: " + r.error().text());
    }
    return app;
}

Paths resolve_paths(std::string const& identifier)
{
    auto env_dir = [](char const* var, char const* fallback) -> std::filesystem::path {
        char const* v = std::getenv(var);
        // A relative or empty value is ignored. With HOME=/home/u and XDG_DATA_HOME unset, data
        // for "x" goes to /home/u/.local/share/x.
        if (v && *v && v[0] == '/')
            return v;
        char const* home = std::getenv("HOME");
        return std::filesystem::path(home && *home ? home : "/tmp") / fallback;
    };
    Paths p;
    p.app_data = env_dir("XDG_DATA_HOME", ".local/share") / identifier;
    p.app_config = p.app_data;
    p.app_cache = env_dir("XDG_CACHE_HOME", ".cache") / identifier;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    // If the link cannot be read, the path is relative to the working directory.
    p.resources = ec ? std::filesystem::path("resources") : exe.parent_path() / "resources";
    return p;
}

} // namespace shell
