// The GTK side's web context and web view: where the page keeps its data,
// how much memory the web process may hold, the bridge script injected
// into the page, the view's settings, and the WebDriver hooks of local
// builds. Every call here runs on the main thread.
#include "shell/app_gtk.h"

#include "shell/bridge.h"
#include "shell/compiled_texts.h"
#include "shell/web_memory.h"

#include <cstdlib>
#include <cstring>

namespace shell {

namespace {

// Past half of this the web process frees its caches, past 80 % it throws
// away its compiled code and collects at once. It does so again at every
// poll for as long as it stays above, and a long history is live data that
// no collection frees (a 100 MB history holds the web process near 500 MB):
// a lower limit made every poll cost a pause of about 100 ms and the
// recompiling after it, on every piece of a streamed reply.
constexpr guint web_memory_limit_mb = 2048;

// How often the web process weighs itself. Each weighing reads its own
// /proc/self/smaps on the page's thread, and that costs by the number of
// its mappings, which grows with the history held: about 15 ms with no
// history, 30 ms with 20 MB and 60-70 ms with 100 MB. Weighed every 10 s,
// a heavy user meets that stall in every few replies; every 5 minutes still
// catches a page that grows past the limit long before anything fails.
constexpr gdouble web_memory_poll_s = 300;

// The thresholds are checked against each other as they are set (the
// conservative one must stay below the strict one), so the strict one goes
// first: WebKit's default strict 0.5 would refuse a conservative 0.5.
WebKitMemoryPressureSettings* new_memory_pressure_settings()
{
    WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, web_memory_limit_mb);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.8);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_kill_threshold(pressure, 0);
    webkit_memory_pressure_settings_set_poll_interval(pressure, web_memory_poll_s);
    return pressure;
}

WebKitWebView* on_automation_create_view(WebKitAutomationSession*, gpointer self)
{
    return static_cast<GtkApp*>(self)->main_view();
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self)
{
    auto& ctx = static_cast<GtkApp*>(self)->context();
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, ctx.product_name.c_str());
    webkit_application_info_set_version(info, static_cast<guint64>(ctx.version.major), static_cast<guint64>(ctx.version.minor),
                                        static_cast<guint64>(ctx.version.patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), self);
}

} // namespace

WebMemoryPolicy web_memory_policy()
{
    WebKitMemoryPressureSettings* pressure = new_memory_pressure_settings();
    WebMemoryPolicy policy{webkit_memory_pressure_settings_get_memory_limit(pressure),
                           webkit_memory_pressure_settings_get_conservative_threshold(pressure),
                           webkit_memory_pressure_settings_get_strict_threshold(pressure),
                           webkit_memory_pressure_settings_get_kill_threshold(pressure),
                           webkit_memory_pressure_settings_get_poll_interval(pressure)};
    webkit_memory_pressure_settings_free(pressure);
    return policy;
}

void GtkApp::create_web_context()
{
    std::string data_dir = (m_paths.app_data / "webkit").string();
    std::string cache_dir = (m_paths.app_cache / "webkit").string();
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new("base-data-directory", data_dir.c_str(),
                                                                     "base-cache-directory", cache_dir.c_str(), nullptr);
    // The page is one document held for the whole session: past a size no
    // history reaches in use, the web process drops its caches and collects
    // garbage sooner than its defaults (sized for browsers) would. It is
    // never killed for its size: that would lose what the user sees.
    WebKitMemoryPressureSettings* pressure = new_memory_pressure_settings();
    webkit_website_data_manager_set_memory_pressure_settings(pressure);
    m_web_context = WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                                    "memory-pressure-settings", pressure, nullptr));
    webkit_memory_pressure_settings_free(pressure);
    g_object_unref(data);
    webkit_web_context_set_cache_model(m_web_context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    if (char const* sandbox = std::getenv("KELO_WEB_SANDBOX"); !sandbox || std::strcmp(sandbox, "0") != 0)
        webkit_web_context_set_sandbox_enabled(m_web_context, TRUE);
    register_scheme();
    if (m_automation) {
        webkit_web_context_set_automation_allowed(m_web_context, TRUE);
        g_signal_connect(m_web_context, "automation-started", G_CALLBACK(on_automation_started), this);
    }
}

void GtkApp::create_web_view()
{
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    std::string script = compiled::bridge_js;
    auto at = script.find("@LAUNCH_KEY@");
    if (at != std::string::npos)
        script.replace(at, std::strlen("@LAUNCH_KEY@"), m_launch_key);
    std::string const page_files = std::string(app_origin) + "/*";
    char const* allow[] = { page_files.c_str(), nullptr };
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
    connect_page_guards();
}

} // namespace shell
