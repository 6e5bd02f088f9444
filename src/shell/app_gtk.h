// The GTK 3 + WebKitGTK 4.1 application behind App, shared by the files of
// the GTK side: app_gtk.cpp (the loop and the exit), window_gtk.cpp (the
// window), web_view_gtk.cpp (the web context and view), scheme_gtk.cpp (the
// app scheme: assets, page guards, the bridge's transport) and menu_gtk.cpp
// (the menu and About). Every call runs on the main thread; GTK callbacks
// get the GtkApp as their user data.
#pragma once

#include "shell/app.h"
#include "shell/window_gtk.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <string>

namespace shell {

class GtkApp final : public App {
public:
    GtkApp(BuildOptions const& options, std::string const& identifier);
    ~GtkApp() override;

    void emit(std::string const& name, OrderedJson const& payload) override;
    void run_on_main(std::function<void()> fn) override;
    WindowHandle* window(std::string_view label) override;
    Result<std::vector<Monitor>> monitors() override;
    Result<void> set_menu(Menu const& menu) override;
    void request_exit() override;
    void request_restart() override;

    int run(std::function<void(App&, RunEvent)> on_run);

    // The loop and the exit (app_gtk.cpp).
    void activate();
    void begin_exit();
    void finish_exit();
    void fire_run_event(RunEvent e);
    // Calls then() on the main loop once the web view's storage and the
    // page's last saves have had their time.
    void after_storage_settles(std::function<void()> then);

    // The window (window_gtk.cpp).
    void create_main_window();
    void set_window_icon();
    void close_window();
    void window_destroyed();
    void window_event(WindowEvent e);

    // The web context and view (web_view_gtk.cpp).
    void create_web_context();
    void create_web_view();

    // The app scheme (scheme_gtk.cpp).
    void register_scheme();
    void connect_page_guards();
    void on_scheme_request(WebKitURISchemeRequest* request);
    void serve_bridge(WebKitURISchemeRequest* request);
    void serve_asset(WebKitURISchemeRequest* request);

    // The menu (menu_gtk.cpp).
    void show_about();
    void run_editing(char const* command);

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

} // namespace shell
