// The GTK side's application and its loop: start-up, run events, work
// posted to the main thread, and the exit, which waits for the page's last
// saves. Every call here runs on the main thread.
#include "shell/app_gtk.h"

#include "shell/bridge.h"

#include <glib-unix.h>

#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace shell {

namespace {

// Time the web view gets to commit its storage before the process ends;
// after it, the exit waits until the page's file writes have reached the
// disk (the page saves its history as the window hides), up to a limit.
constexpr gint64 storage_flush_ms = 800;
constexpr gint64 disk_quiet_ms = 300;
constexpr gint64 storage_wait_limit_ms = 20000;

} // namespace

void GtkApp::after_storage_settles(std::function<void()> then)
{
    struct Wait {
        GtkApp* app;
        std::function<void()> then;
        gint64 start;
    };
    auto* wait = new Wait { this, std::move(then), g_get_monotonic_time() / 1000 };
    g_timeout_add(50, [](gpointer p) -> gboolean {
        auto* w = static_cast<Wait*>(p);
        gint64 waited = g_get_monotonic_time() / 1000 - w->start;
        bool settled = waited >= storage_flush_ms && w->app->disk_idle(std::chrono::milliseconds(disk_quiet_ms));
        if (!settled && waited < storage_wait_limit_ms)
            return G_SOURCE_CONTINUE;
        auto then = std::move(w->then);
        delete w;
        then();
        return G_SOURCE_REMOVE;
    }, wait);
}

GtkApp::GtkApp(BuildOptions const& options, std::string const& identifier)
{
    // Buffers of a MiB or more (an archive being unpacked, a history file
    // on its way to the disk) get pages of their own, given back when
    // freed. Left to itself, glibc raises this threshold to the largest
    // buffer freed so far and from then on keeps as much free memory in
    // each thread's heap (measured: 16 MB held after the runtime's install,
    // 18 MB more after a reply in a 5 MB conversation).
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    m_launch_key = random_key();
    GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
    if (options.automation)
        flags = G_APPLICATION_NON_UNIQUE; // each WebDriver session gets its own instance
    m_gtk = gtk_application_new(identifier.c_str(), flags);
}

GtkApp::~GtkApp()
{
    if (m_gtk)
        g_object_unref(m_gtk);
}

void GtkApp::run_on_main(std::function<void()> fn)
{
    auto* boxed = new std::function<void()>(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void GtkApp::request_exit()
{
    run_on_main([this] { begin_exit(); });
}

void GtkApp::request_restart()
{
    m_restart = true;
    request_exit();
}

void GtkApp::fire_run_event(RunEvent e)
{
    for (auto& p : m_plugins)
        if (p.run_event)
            p.run_event(*this, e);
    if (m_on_run)
        m_on_run(*this, e);
}

void GtkApp::begin_exit()
{
    if (m_exiting)
        return;
    m_exiting = true;
    fire_run_event(RunEvent::ExitRequested);
    if (m_window && gtk_widget_get_visible(m_window)) {
        // Hide at once, then give the web view's storage and the page's
        // saves time to reach the disk.
        gtk_widget_hide(m_window);
        after_storage_settles([this] { finish_exit(); });
        return;
    }
    finish_exit();
}

void GtkApp::finish_exit()
{
    fire_run_event(RunEvent::Exit);
    if (m_window) {
        GtkWidget* w = m_window;
        gtk_widget_destroy(w);
    }
    g_application_quit(G_APPLICATION(m_gtk));
}

void GtkApp::activate()
{
    if (m_activated) {
        // A second start of the application: show the running one.
        if (m_window)
            gtk_window_present(GTK_WINDOW(m_window));
        return;
    }
    m_activated = true;
    g_application_hold(G_APPLICATION(m_gtk));
    create_main_window();
    if (m_setup) {
        if (auto r = m_setup(*this); !r) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n", r.error().text().c_str());
            m_setup_failed = true;
            std::fflush(stderr);
            _exit(101);
        }
    }
    // Shown only now: GTK applies a resize of a shown window at its next
    // configure event, so the placement of the setup hook reads and sets
    // the size the window will be shown at.
    gtk_widget_show_all(m_window);
    fire_run_event(RunEvent::Ready);
}

int GtkApp::run(std::function<void(App&, RunEvent)> on_run)
{
    m_on_run = std::move(on_run);
    // Read now: an installed update swaps the program's folder, after which
    // this process's own link names the removed copy.
    std::error_code exe_error;
    auto const exe = std::filesystem::read_symlink("/proc/self/exe", exe_error);
    g_signal_connect(m_gtk, "activate", G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<GtkApp*>(self)->activate(); }), this);
    auto on_signal = +[](gpointer self) -> gboolean {
        static_cast<GtkApp*>(self)->begin_exit();
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGTERM, on_signal, this);
    g_unix_signal_add(SIGINT, on_signal, this);
    g_unix_signal_add(SIGHUP, on_signal, this);
    int status = g_application_run(G_APPLICATION(m_gtk), 0, nullptr);
    if (m_restart) {
        if (!exe_error) {
            std::string path = exe.string();
            char* argv[] = { path.data(), nullptr };
            execv(path.c_str(), argv);
        }
    }
    return status;
}


std::unique_ptr<App> make_platform_app(BuildOptions const& options, std::string const& identifier)
{
    // The web view draws without hardware acceleration (web_view_gtk.cpp),
    // into shared memory: the renderer that passes GPU buffers to this
    // process is never used, and setting it up cost this process about
    // 5 MB. Set before GTK and WebKit start, unless the user set it.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!gtk_init_check(nullptr, nullptr))
        return nullptr;
    return std::make_unique<GtkApp>(options, identifier);
}

int run_app(App& app, std::function<void(App&, RunEvent)> on_run)
{
    return static_cast<GtkApp&>(app).run(std::move(on_run));
}

} // namespace shell
