// GTK 3 + WebKitGTK 4.1 side of the shell: the application and its loop,
// the one window with its web view, the app scheme serving the embedded page
// and carrying the command bridge, events into the page, the page guards and
// the WebDriver hooks of local builds. Every call here runs on the main thread.
#include "shell/app.h"
#include "shell/bridge.h"
#include "shell/compiled_texts.h"
#include "shell/csp.h"
#include "shell/drop_gtk.h"

#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace shell {

namespace {

constexpr char const* scheme_name = "kelo";
// Time the web view gets to commit its storage before the process ends;
// after it, the exit waits until the page's file writes have reached the
// disk (the page saves its history as the window hides), up to a limit.
constexpr gint64 storage_flush_ms = 800;
constexpr gint64 disk_quiet_ms = 300;
constexpr gint64 storage_wait_limit_ms = 20000;

// Calls then() on the main loop once the web view's storage and the page's
// last saves have had their time.
void after_storage_settles(App& app, void (*then)())
{
    struct Wait {
        App* app;
        void (*then)();
        gint64 start;
    };
    auto* wait = new Wait { &app, then, g_get_monotonic_time() / 1000 };
    g_timeout_add(50, [](gpointer p) -> gboolean {
        auto* w = static_cast<Wait*>(p);
        gint64 waited = g_get_monotonic_time() / 1000 - w->start;
        bool settled = waited >= storage_flush_ms && w->app->disk_idle(std::chrono::milliseconds(disk_quiet_ms));
        if (!settled && waited < storage_wait_limit_ms)
            return G_SOURCE_CONTINUE;
        auto then = w->then;
        delete w;
        then();
        return G_SOURCE_REMOVE;
    }, wait);
}
// Past half of this the web process frees its caches, past 80 % it collects
// harder; the page with a long history and a reply on screen stays below.
constexpr guint web_memory_limit_mb = 200;

class GtkWindowHandle;

class GtkApp final : public App {
public:
    explicit GtkApp(BuildOptions const& options);
    ~GtkApp() override;

    void emit(std::string const& name, OrderedJson const& payload) override;
    void run_on_main(std::function<void()> fn) override;
    WindowHandle* window(std::string_view label) override;
    Result<std::vector<Monitor>> monitors() override;
    Result<void> set_menu(Menu const& menu) override;
    void request_exit() override;
    void request_restart() override;

    int run(std::function<void(App&, RunEvent)> on_run);

    // GTK callbacks.
    void activate();
    void create_main_window();
    void set_window_icon();
    void on_scheme_request(WebKitURISchemeRequest* request);
    void serve_bridge(WebKitURISchemeRequest* request);
    void serve_asset(WebKitURISchemeRequest* request);
    void close_window();
    void window_destroyed();
    void window_event(WindowEvent e);
    void begin_exit();
    void finish_exit();
    void fire_run_event(RunEvent e);
    WebKitWebView* main_view() const { return m_view; }

    std::string m_launch_key;
    GtkApplication* m_gtk = nullptr;
    WebKitWebContext* m_web_context = nullptr;
    GtkWidget* m_window = nullptr;
    GtkWidget* m_box = nullptr;
    GtkWidget* m_menubar = nullptr;
    WebKitWebView* m_view = nullptr;
    std::unique_ptr<GtkWindowHandle> m_handle;
    std::function<void(App&, RunEvent)> m_on_run;
    bool m_exiting = false;
    bool m_restart = false;
    bool m_activated = false;
    bool m_setup_failed = false;
    AboutInfo m_about;
};

class GtkWindowHandle final : public WindowHandle {
public:
    GtkWindowHandle(std::string label, GtkWindow* window) : m_label(std::move(label)), m_window(window) {}

    std::string const& label() const override { return m_label; }

    Result<double> scale_factor() const override
    {
        return static_cast<double>(gtk_widget_get_scale_factor(GTK_WIDGET(m_window)));
    }

    int scale() const { return std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(m_window))); }

    Result<PhysicalSize> inner_size() const override
    {
        int w = 0, h = 0;
        gtk_window_get_size(m_window, &w, &h);
        return PhysicalSize { static_cast<uint32_t>(std::max(0, w * scale())), static_cast<uint32_t>(std::max(0, h * scale())) };
    }

    // Before the window is shown GTK reports the size it will ask for, with
    // every resize so far; the frame is not known yet.
    bool mapped() const { return gtk_widget_get_mapped(GTK_WIDGET(m_window)); }

    Result<PhysicalSize> outer_size() const override
    {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
        if (!gdk || !mapped())
            return inner_size();
        GdkRectangle r;
        gdk_window_get_frame_extents(gdk, &r);
        return PhysicalSize { static_cast<uint32_t>(std::max(0, r.width * scale())), static_cast<uint32_t>(std::max(0, r.height * scale())) };
    }

    Result<PhysicalPosition> outer_position() const override
    {
        if (!mapped() && m_asked_position)
            return *m_asked_position;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
        if (!gdk || !mapped()) {
            int x = 0, y = 0;
            gtk_window_get_position(m_window, &x, &y);
            return PhysicalPosition { x * scale(), y * scale() };
        }
        GdkRectangle r;
        gdk_window_get_frame_extents(gdk, &r);
        return PhysicalPosition { r.x * scale(), r.y * scale() };
    }

    Result<void> set_inner_size(PhysicalSize s) override
    {
        gtk_window_resize(m_window, std::max<int>(1, static_cast<int>(s.width) / scale()),
                          std::max<int>(1, static_cast<int>(s.height) / scale()));
        return ok();
    }

    Result<void> set_outer_position(PhysicalPosition p) override
    {
        gtk_window_move(m_window, p.x / scale(), p.y / scale());
        // GTK reports no position for a window not yet shown: keep the one
        // it will be shown at.
        if (!mapped())
            m_asked_position = PhysicalPosition { p.x / scale() * scale(), p.y / scale() * scale() };
        return ok();
    }

    Result<std::vector<Monitor>> available_monitors() const override { return list_monitors(); }

    bool is_maximized() const override { return gtk_window_is_maximized(m_window); }
    bool is_fullscreen() const override
    {
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(m_window));
        return gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN);
    }
    bool is_visible() const override { return gtk_widget_get_visible(GTK_WIDGET(m_window)); }
    bool is_decorated() const override { return gtk_window_get_decorated(m_window); }
    void set_maximized(bool on) override { on ? gtk_window_maximize(m_window) : gtk_window_unmaximize(m_window); }
    void set_fullscreen(bool on) override { on ? gtk_window_fullscreen(m_window) : gtk_window_unfullscreen(m_window); }
    void set_decorated(bool on) override { gtk_window_set_decorated(m_window, on); }
    bool is_focused() const override { return gtk_window_is_active(m_window); }
    std::string title() const override
    {
        char const* t = gtk_window_get_title(m_window);
        return t ? t : "";
    }

    // Handed to the window manager (or GDK's own move loop without one)
    // at the pointer's current place, as from a press on a title bar.
    Result<void> start_dragging() override
    {
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(m_window));
        GdkSeat* seat = display ? gdk_display_get_default_seat(display) : nullptr;
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer)
            return Error("no pointer to drag the window with");
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(m_window, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
        return ok();
    }

    Result<std::optional<Monitor>> primary_monitor() const override
    {
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return Error("no display");
        GdkMonitor* m = gdk_display_get_primary_monitor(display);
        if (!m)
            return std::optional<Monitor>();
        return std::optional<Monitor>(to_monitor(m));
    }

    static Monitor to_monitor(GdkMonitor* m)
    {
        int s = std::max(1, gdk_monitor_get_scale_factor(m));
        GdkRectangle g, w;
        gdk_monitor_get_geometry(m, &g);
        gdk_monitor_get_workarea(m, &w);
        return Monitor { { g.x * s, g.y * s },
                         { static_cast<uint32_t>(g.width * s), static_cast<uint32_t>(g.height * s) },
                         { w.x * s, w.y * s },
                         { static_cast<uint32_t>(w.width * s), static_cast<uint32_t>(w.height * s) } };
    }

    static Result<std::vector<Monitor>> list_monitors()
    {
        GdkDisplay* display = gdk_display_get_default();
        if (!display)
            return Error("no display");
        std::vector<Monitor> out;
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            out.push_back(to_monitor(gdk_display_get_monitor(display, i)));
        return out;
    }

private:
    std::string m_label;
    GtkWindow* m_window;
    std::optional<PhysicalPosition> m_asked_position;
};

GtkApp* g_app = nullptr;

std::string header(SoupMessageHeaders* h, char const* name)
{
    if (!h)
        return {};
    char const* v = soup_message_headers_get_one(h, name);
    return v ? v : "";
}

bool has_header(SoupMessageHeaders* h, char const* name)
{
    return h && soup_message_headers_get_one(h, name) != nullptr;
}

char const* content_type(std::string_view path)
{
    auto ends = [&](std::string_view ext) {
        return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
    };
    if (ends(".html"))
        return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs"))
        return "text/javascript; charset=utf-8";
    if (ends(".css"))
        return "text/css; charset=utf-8";
    if (ends(".svg"))
        return "image/svg+xml";
    if (ends(".png"))
        return "image/png";
    if (ends(".json") || ends(".map"))
        return "application/json";
    if (ends(".woff2"))
        return "font/woff2";
    if (ends(".wasm"))
        return "application/wasm";
    return "application/octet-stream";
}

void finish(WebKitURISchemeRequest* request, int status, char const* type, std::string body,
            std::vector<std::pair<std::string, std::string>> const& extra = {})
{
    auto* owner = new std::string(std::move(body));
    gsize size = owner->size();
    GBytes* bytes = g_bytes_new_with_free_func(owner->data(), size, [](gpointer p) { delete static_cast<std::string*>(p); }, owner);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The content type must sit in the headers: once headers are set,
    // set_content_type is ignored and nosniff refuses untyped scripts.
    soup_message_headers_replace(headers, "Content-Type", type);
    soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_replace(headers, "Cache-Control", "no-store");
    for (auto const& [k, v] : extra)
        soup_message_headers_replace(headers, k.c_str(), v.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
}

std::vector<unsigned char> read_body(WebKitURISchemeRequest* request, size_t limit, bool& too_large)
{
    std::vector<unsigned char> out;
    too_large = false;
    GInputStream* body = webkit_uri_scheme_request_get_http_body(request);
    if (!body)
        return out;
    unsigned char buf[16384];
    for (;;) {
        gssize n = g_input_stream_read(body, buf, sizeof buf, nullptr, nullptr);
        if (n <= 0)
            break;
        if (out.size() + static_cast<size_t>(n) > limit) {
            too_large = true;
            break;
        }
        out.insert(out.end(), buf, buf + n);
    }
    g_object_unref(body);
    return out;
}

GtkApp::GtkApp(BuildOptions const& options)
{
    m_launch_key = random_key();
    GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
    if (options.automation)
        flags = G_APPLICATION_NON_UNIQUE; // each WebDriver session gets its own instance
    m_gtk = gtk_application_new("ai.trykelo.desktop", flags);
    g_app = this;
}

GtkApp::~GtkApp()
{
    if (m_gtk)
        g_object_unref(m_gtk);
    g_app = nullptr;
}

void GtkApp::emit(std::string const& name, OrderedJson const& payload)
{
    std::string text = to_json_text(payload);
    run_on_main([this, name, text] {
        if (!m_view)
            return;
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "n", "s", name.c_str());
        g_variant_dict_insert(&dict, "p", "s", text.c_str());
        GVariant* args = g_variant_dict_end(&dict);
        static char const body[] = "if (window.__KELO_EMIT__) window.__KELO_EMIT__(n, p);";
        webkit_web_view_call_async_javascript_function(m_view, body, -1, args, nullptr, nullptr, nullptr, nullptr,
                                                        nullptr);
    });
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

WindowHandle* GtkApp::window(std::string_view label)
{
    if (m_handle && m_window && m_handle->label() == label)
        return m_handle.get();
    return nullptr;
}

Result<std::vector<Monitor>> GtkApp::monitors() { return GtkWindowHandle::list_monitors(); }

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
        after_storage_settles(*this, [] { g_app->finish_exit(); });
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

void GtkApp::close_window()
{
    if (!m_window)
        return;
    if (!gtk_widget_get_visible(m_window)) {
        return; // already closing
    }
    gtk_widget_hide(m_window);
    after_storage_settles(*this, [] {
        if (g_app->m_window)
            gtk_widget_destroy(g_app->m_window);
    });
}

void GtkApp::window_event(WindowEvent e)
{
    if (!m_handle)
        return;
    for (auto& p : m_plugins)
        if (p.window_event)
            p.window_event(*this, *m_handle, e);
    if (m_window_event)
        m_window_event(*this, *m_handle, e);
}

void GtkApp::window_destroyed()
{
    window_event(WindowEvent::Destroyed);
    m_window = nullptr;
    m_view = nullptr;
    m_box = nullptr;
    m_menubar = nullptr;
    m_handle.reset();
    // The last window is gone: the application exits.
    begin_exit();
}

void GtkApp::on_scheme_request(WebKitURISchemeRequest* request)
{
    char const* path = webkit_uri_scheme_request_get_path(request);
    std::string_view p = path ? path : "";
    if (p.substr(0, bridge_path_prefix.size()) == bridge_path_prefix)
        serve_bridge(request);
    else
        serve_asset(request);
}

void GtkApp::serve_asset(WebKitURISchemeRequest* request)
{
    std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "/";
    if (path.empty() || path == "/")
        path = "/" + m_context.window.url;
    auto bytes = m_context.assets.get(path);
    if (!bytes) {
        finish(request, 404, "text/plain; charset=utf-8", "not found: " + path);
        return;
    }
    std::vector<std::pair<std::string, std::string>> extra;
    if (path.size() >= 5 && path.substr(path.size() - 5) == ".html")
        extra.emplace_back("Content-Security-Policy", policy_for_page(m_context.csp, m_context.assets.digests(path)));
    finish(request, 200, content_type(path), std::string(bytes->begin(), bytes->end()), extra);
}

void GtkApp::serve_bridge(WebKitURISchemeRequest* request)
{
    SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request);
    std::string origin = header(h, "Origin");
    std::string key = header(h, "X-Kelo-Key");
    bool const raw = header(h, "Content-Type") == "application/octet-stream";
    bool too_large = false;
    auto body = read_body(request, raw ? bridge_max_raw_body : bridge_max_body, too_large);
    char const* method = webkit_uri_scheme_request_get_http_method(request);
    BridgeRequest r;
    r.method = method ? method : "GET";
    r.path = webkit_uri_scheme_request_get_path(request);
    if (has_header(h, "Origin"))
        r.origin = origin;
    if (has_header(h, "X-Kelo-Key"))
        r.key = key;
    r.from_main_view = m_view && webkit_uri_scheme_request_get_web_view(request) == m_view;
    r.body = body;
    r.raw_body = raw;
    std::string raw_args = header(h, "X-Kelo-Args");
    if (has_header(h, "X-Kelo-Args"))
        r.raw_args = raw_args;
    auto call = too_large ? Result<BridgeCall>(Error("bridge call refused: arguments larger than "
                                                     + std::to_string(raw ? bridge_max_raw_body : bridge_max_body) + " bytes"))
                          : parse_bridge_call(r, m_launch_key);
    if (!call) {
        // Refused calls never reach a command; a foreign origin cannot read
        // this answer anyway (no CORS headers).
        std::fprintf(stderr, "kelo: %s\n", call.error().text().c_str());
        finish(request, 403, "application/json", to_json_text(Json(call.error().text())), { { "X-Kelo-Reply", "error" } });
        return;
    }
    g_object_ref(request);
    auto reply = std::make_shared<Responder>([this, request](Responder::Kind kind, std::string text) {
        run_on_main([request, kind, text = std::move(text)]() mutable {
            char const* reply_kind = kind == Responder::Kind::Json ? "json" : kind == Responder::Kind::Bytes ? "bytes" : "error";
            finish(request, kind == Responder::Kind::Error ? 400 : 200,
                   kind == Responder::Kind::Bytes ? "application/octet-stream" : "application/json", std::move(text),
                   { { "X-Kelo-Reply", reply_kind } });
            g_object_unref(request);
        });
    });
    std::shared_ptr<Bytes const> bytes;
    if (call->bytes)
        bytes = std::make_shared<Bytes const>(std::move(*call->bytes));
    dispatch(Invoke { call->name, std::move(call->args), std::move(reply), std::move(bytes) }, m_context.window.label,
             PageOrigin::Local);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer)
{
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        char const* uri = webkit_uri_request_get_uri(req);
        std::string_view u = uri ? uri : "";
        if (u.substr(0, 17) == "kelo://localhost/" || u == "about:blank" || u == "about:srcdoc") {
            webkit_policy_decision_use(decision);
        } else {
            std::fprintf(stderr, "kelo: navigation to %.*s refused\n", static_cast<int>(std::min<size_t>(u.size(), 200)), u.data());
            webkit_policy_decision_ignore(decision);
        }
        return TRUE;
    }
    return FALSE;
}

gboolean on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer)
{
    webkit_permission_request_deny(request);
    return TRUE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

void on_view_close(WebKitWebView*, gpointer) { g_app->close_window(); }

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer)
{
    g_app->close_window();
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer) { g_app->window_destroyed(); }

gboolean on_configure(GtkWidget*, GdkEvent*, gpointer)
{
    g_app->window_event(WindowEvent::Resized);
    g_app->window_event(WindowEvent::Moved);
    return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer) { g_app->window_event(WindowEvent::ScaleFactorChanged); }

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer) { return g_app->main_view(); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer)
{
    auto& ctx = g_app->context();
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, ctx.product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(ctx.version.major), static_cast<guint64>(ctx.version.minor),
                                        static_cast<guint64>(ctx.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), nullptr);
}

void GtkApp::create_main_window()
{
    auto const& wc = m_context.window;
    std::string data_dir = (m_paths.app_data / "webkit").string();
    std::string cache_dir = (m_paths.app_cache / "webkit").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                     "base-cache-directory", cache_dir.c_str(), nullptr);
    // The page is one small document held for the whole session: past a
    // modest size, the web process drops its caches and collects garbage
    // sooner than its defaults (sized for browsers) would. It is never
    // killed for its size: that would lose what the user sees.
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, web_memory_limit_mb);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.8);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 10);
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    m_web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data);
    webkit_web_context_set_cache_model(m_web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (char const* sandbox = std::getenv("KELO_WEB_SANDBOX"); !sandbox || std::strcmp(sandbox, "0") != 0)
        webkit_web_context_set_sandbox_enabled(m_web_context, TRUE);
    webkit_web_context_register_uri_scheme(
        m_web_context, scheme_name,
        [](WebKitURISchemeRequest* request, gpointer) { g_app->on_scheme_request(request); }, nullptr, nullptr);
    WebKitSecurityManager* sec = webkit_web_context_get_security_manager(m_web_context);
    webkit_security_manager_register_uri_scheme_as_secure(sec, scheme_name);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sec, scheme_name);
    if (m_automation) {
        webkit_web_context_set_automation_allowed(m_web_context, TRUE);
        g_signal_connect(m_web_context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = compiled::bridge_js;
    auto at = script.find("@LAUNCH_KEY@");
    if (at != std::string::npos)
        script.replace(at, std::strlen("@LAUNCH_KEY@"), m_launch_key);
    char const* allow[] = { "kelo://localhost/*", nullptr };
    WebKitUserScript* us = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    webkit_user_content_manager_add_script(content, us);
    webkit_user_script_unref(us);

    WebKitSettings* settings = webkit_settings_new();
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Features the page never uses: nothing of theirs is set up in the web
    // process, and the page never navigates back to keep a cached copy for.
    webkit_settings_set_enable_webgl(settings, FALSE);
    webkit_settings_set_enable_webaudio(settings, FALSE);
    webkit_settings_set_enable_media(settings, FALSE);
    webkit_settings_set_enable_media_stream(settings, FALSE);
    webkit_settings_set_enable_mediasource(settings, FALSE);
    webkit_settings_set_enable_encrypted_media(settings, FALSE);
    webkit_settings_set_enable_page_cache(settings, FALSE);

    m_view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", m_web_context, "user-content-manager",
                                          content, "settings", settings, "is-controlled-by-automation",
                                          m_automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    g_object_unref(settings);
    g_signal_connect(m_view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(m_view, "permission-request", G_CALLBACK(on_permission_request), nullptr);
    g_signal_connect(m_view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(m_view, "close", G_CALLBACK(on_view_close), nullptr);
    connect_file_drops(m_view, *this);

    m_window = gtk_application_window_new(m_gtk);
    gtk_window_set_title(GTK_WINDOW(m_window), wc.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(m_window), wc.width, wc.height);
    GdkGeometry hints {};
    hints.min_width = wc.min_width;
    hints.min_height = wc.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(m_window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(GTK_WINDOW(m_window), wc.resizable);
    gtk_window_set_decorated(GTK_WINDOW(m_window), wc.decorations);
    m_box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_end(GTK_BOX(m_box), GTK_WIDGET(m_view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(m_window), m_box);
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), nullptr);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), nullptr);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), nullptr);
    g_signal_connect(m_window, "notify::scale-factor", G_CALLBACK(on_scale), nullptr);
    m_handle = std::make_unique<GtkWindowHandle>(wc.label, GTK_WINDOW(m_window));
    set_window_icon();

    gtk_widget_realize(m_window);
    for (auto& p : m_plugins)
        if (p.window_created)
            p.window_created(*this, *m_handle);

    std::string url = std::string(scheme_name) + "://localhost/" + wc.url;
    webkit_web_view_load_uri(m_view, url.c_str());
}

// The compiled-in 32 x 32 icon on the window and as every later window's
// default (the About panel), so the task switcher shows Kelo's own.
void GtkApp::set_window_icon()
{
    constexpr int side = 32;
    auto const& rgba = m_context.window_icon;
    if (rgba.size() != static_cast<size_t>(side * side * 4))
        return;
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(GTK_WINDOW(m_window), icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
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
    g_signal_connect(m_gtk, "activate", G_CALLBACK(+[](GApplication*, gpointer) { g_app->activate(); }), nullptr);
    auto on_signal = +[](gpointer) -> gboolean {
        g_app->begin_exit();
        return G_SOURCE_CONTINUE;
    };
    g_unix_signal_add(SIGTERM, on_signal, nullptr);
    g_unix_signal_add(SIGINT, on_signal, nullptr);
    g_unix_signal_add(SIGHUP, on_signal, nullptr);
    int status = g_application_run(G_APPLICATION(m_gtk), 0, nullptr);
    if (m_restart) {
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
        if (!ec) {
            std::string path = exe.string();
            char* argv[] = { path.data(), nullptr };
            execv(path.c_str(), argv);
        }
    }
    return status;
}

std::string gtk_accel(std::string_view accelerator)
{
    // "CmdOrCtrl+K" -> "<Control>k"
    std::string out;
    std::string_view rest = accelerator;
    for (;;) {
        auto plus = rest.find('+');
        if (plus == std::string_view::npos)
            break;
        auto mod = rest.substr(0, plus);
        if (mod == "CmdOrCtrl" || mod == "Ctrl" || mod == "Control")
            out += "<Control>";
        else if (mod == "Shift")
            out += "<Shift>";
        else if (mod == "Alt")
            out += "<Alt>";
        rest = rest.substr(plus + 1);
    }
    for (char c : rest)
        out += static_cast<char>(g_ascii_tolower(c));
    return out;
}

void run_editing(char const* command)
{
    if (g_app && g_app->main_view())
        webkit_web_view_execute_editing_command(g_app->main_view(), command);
}

} // namespace

Result<void> GtkApp::set_menu(Menu const& menu)
{
    if (!m_box)
        return Error("no window to hold the menu");
    if (m_menubar) {
        gtk_widget_destroy(m_menubar);
        m_menubar = nullptr;
    }
    m_about = menu.about;
    GtkAccelGroup* accel = gtk_accel_group_new();
    gtk_window_add_accel_group(GTK_WINDOW(m_window), accel);
    GtkWidget* bar = gtk_menu_bar_new();
    for (auto const& sub : menu.submenus) {
        GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
        GtkWidget* items = gtk_menu_new();
        gtk_menu_set_accel_group(GTK_MENU(items), accel);
        for (auto const& item : sub.items) {
            using K = MenuItem::Kind;
            GtkWidget* w = nullptr;
            auto simple = [&](char const* text, void (*fn)()) {
                w = gtk_menu_item_new_with_mnemonic(text);
                g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer f) {
                    reinterpret_cast<void (*)()>(f)();
                }), reinterpret_cast<gpointer>(fn));
            };
            switch (item.kind) {
            case K::Separator:
                w = gtk_separator_menu_item_new();
                break;
            case K::Custom: {
                w = gtk_menu_item_new_with_label(item.text.c_str());
                auto* id = new std::string(item.id);
                g_signal_connect_data(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                    if (g_app && g_app->m_menu_event)
                        g_app->m_menu_event(*g_app, *static_cast<std::string*>(p));
                }), id, [](gpointer p, GClosure*) { delete static_cast<std::string*>(p); }, GConnectFlags(0));
                break;
            }
            case K::About:
                w = gtk_menu_item_new_with_label(item.text.c_str());
                g_signal_connect(w, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer) {
                    auto const& a = g_app->m_about;
                    GtkWidget* d = gtk_about_dialog_new();
                    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(d), a.name.c_str());
                    std::string v = a.version + " (" + a.short_version + ")";
                    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(d), v.c_str());
                    if (!a.copyright.empty())
                        gtk_about_dialog_set_copyright(GTK_ABOUT_DIALOG(d), a.copyright.c_str());
                    gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(d), a.credits.c_str());
                    if (!a.icon_png.empty()) {
                        GInputStream* s = g_memory_input_stream_new_from_data(a.icon_png.data(), static_cast<gssize>(a.icon_png.size()), nullptr);
                        if (GdkPixbuf* pb = gdk_pixbuf_new_from_stream(s, nullptr, nullptr)) {
                            gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(d), pb);
                            g_object_unref(pb);
                        }
                        g_object_unref(s);
                    }
                    if (g_app->m_window)
                        gtk_window_set_transient_for(GTK_WINDOW(d), GTK_WINDOW(g_app->m_window));
                    gtk_dialog_run(GTK_DIALOG(d));
                    gtk_widget_destroy(d);
                }), nullptr);
                break;
            case K::Quit:
                simple("_Quit", [] { g_app->request_exit(); });
                break;
            // Editing keys stay with the web view (no accelerators here), so
            // text fields keep Ctrl+C/V/X/A/Z.
            case K::Undo: simple("_Undo", [] { run_editing(WEBKIT_EDITING_COMMAND_UNDO); }); break;
            case K::Redo: simple("_Redo", [] { run_editing(WEBKIT_EDITING_COMMAND_REDO); }); break;
            case K::Cut: simple("Cu_t", [] { run_editing(WEBKIT_EDITING_COMMAND_CUT); }); break;
            case K::Copy: simple("_Copy", [] { run_editing(WEBKIT_EDITING_COMMAND_COPY); }); break;
            case K::Paste: simple("_Paste", [] { run_editing(WEBKIT_EDITING_COMMAND_PASTE); }); break;
            case K::SelectAll: simple("Select _All", [] { run_editing(WEBKIT_EDITING_COMMAND_SELECT_ALL); }); break;
            case K::Minimize:
                simple("Mi_nimize", [] { if (g_app->m_window) gtk_window_iconify(GTK_WINDOW(g_app->m_window)); });
                break;
            case K::Maximize:
                simple("_Maximize", [] {
                    if (!g_app->m_window)
                        return;
                    if (gtk_window_is_maximized(GTK_WINDOW(g_app->m_window)))
                        gtk_window_unmaximize(GTK_WINDOW(g_app->m_window));
                    else
                        gtk_window_maximize(GTK_WINDOW(g_app->m_window));
                });
                break;
            case K::CloseWindow:
                simple("_Close Window", [] { g_app->close_window(); });
                break;
            }
            if (!item.accelerator.empty()) {
                guint key = 0;
                GdkModifierType mods {};
                gtk_accelerator_parse(gtk_accel(item.accelerator).c_str(), &key, &mods);
                if (key == 0) {
                    gtk_widget_destroy(w);
                    gtk_widget_destroy(items);
                    gtk_widget_destroy(top);
                    gtk_widget_destroy(bar);
                    return Error("menu item " + (item.id.empty() ? item.text : item.id) + ": bad accelerator "
                                 + item.accelerator);
                }
                gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(items), w);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    m_menubar = bar;
    gtk_box_pack_start(GTK_BOX(m_box), bar, FALSE, FALSE, 0);
    gtk_widget_show_all(bar);
    return ok();
}

std::unique_ptr<App> make_platform_app(BuildOptions const& options)
{
    if (!gtk_init_check(nullptr, nullptr))
        return nullptr;
    return std::make_unique<GtkApp>(options);
}

int run_app(App& app, std::function<void(App&, RunEvent)> on_run)
{
    return static_cast<GtkApp&>(app).run(std::move(on_run));
}

} // namespace shell
