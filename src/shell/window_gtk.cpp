// The GTK side's one window: made around the web view, its events handed
// to the plug-ins and the program, its close, which waits for the page's
// last saves like the exit does. Every call here runs on the main thread.
#include "shell/app_gtk.h"

#include "shell/bridge.h"
#include "shell/drop_gtk.h"

namespace shell {

namespace {

// TRUE stops GTK's default handling, which would destroy the window at once and leave no time for
// the page's last saves.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self)
{
    static_cast<GtkApp*>(self)->close_window();
    return TRUE;
}

void on_destroy(GtkWidget*, gpointer self) { static_cast<GtkApp*>(self)->window_destroyed(); }

// A configure event covers size and position alike and nothing here compares them with earlier
// values, so both events go out each time, even if only one changed. FALSE lets GTK's own handling
// go on.
gboolean on_configure(GtkWidget*, GdkEvent*, gpointer self)
{
    auto* app = static_cast<GtkApp*>(self);
    app->window_event(WindowEvent::Resized);
    app->window_event(WindowEvent::Moved);
    return FALSE;
}

void on_scale(GObject*, GParamSpec*, gpointer self) { static_cast<GtkApp*>(self)->window_event(WindowEvent::ScaleFactorChanged); }

void on_view_close(WebKitWebView*, gpointer self) { static_cast<GtkApp*>(self)->close_window(); }

} // namespace

// Gives null before the window is made, after it is destroyed, and for a label other than the main
// window's.
WindowHandle* GtkApp::window(std::string_view label)
{
    if (m_handle && m_window && m_handle->label() == label)
        return m_handle.get();
    return nullptr;
}

Result<std::vector<Monitor>> GtkApp::monitors() { return GtkWindowHandle::list_monitors(); }

// The web context comes first because the view is built on it, and the view before the window that
// holds it. The handle is made before the plug-ins run, since they are given a reference to it.
void GtkApp::create_main_window()
{
    auto const& wc = m_context.window;
    create_web_context();
    create_web_view();
    g_signal_connect(m_view, "close", G_CALLBACK(on_view_close), this);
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
    g_signal_connect(m_window, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(m_window, "destroy", G_CALLBACK(on_destroy), this);
    g_signal_connect(m_window, "configure-event", G_CALLBACK(on_configure), this);
    g_signal_connect(m_window, "notify::scale-factor", G_CALLBACK(on_scale), this);
    m_handle = std::make_unique<GtkWindowHandle>(wc.label, GTK_WINDOW(m_window));
    set_window_icon();

    // Realizing creates the native window without showing it, so plug-ins can set size and
    // position before the user sees anything. The page is loaded only after they have run.
    gtk_widget_realize(m_window);
    for (auto& p : m_plugins)
        if (p.window_created)
            p.window_created(*this, *m_handle);

    std::string url = std::string(app_origin) + "/" + wc.url;
    webkit_web_view_load_uri(m_view, url.c_str());
}

// The compiled-in 32 x 32 icon on the window and as every later window's
// default (the About panel), so the task switcher shows Kelo's own.
void GtkApp::set_window_icon()
{
    constexpr int side = 32;
    auto const& rgba = m_context.window_icon;
    // The icon must be exactly 32 * 32 * 4 = 4096 bytes, as the pixbuf below reads that many; with
    // another size no icon is set.
    if (rgba.size() != static_cast<size_t>(side * side * 4))
        return;
    // g_bytes_new copies the pixels and the pixbuf takes its own reference to them, so ours can be
    // dropped straight away.
    GBytes* bytes = g_bytes_new(rgba.data(), rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, side, side, side * 4);
    g_bytes_unref(bytes);
    gtk_window_set_icon(GTK_WINDOW(m_window), icon);
    gtk_window_set_default_icon(icon);
    g_object_unref(icon);
}

void GtkApp::close_window()
{
    if (!m_window)
        return;
    if (!gtk_widget_get_visible(m_window)) {
        return; // already closing
    }
    // Hiding also marks the close as begun: a second request finds the window invisible and
    // returns, so only one destroy is queued.
    gtk_widget_hide(m_window);
    // The window may be gone by the time this runs, hence the second test of m_window. Destroying
    // it leads through on_destroy to window_destroyed.
    after_storage_settles([this] {
        if (m_window)
            gtk_widget_destroy(m_window);
    });
}

// Plug-ins hear of an event before the program's own callback does. Events that arrive while there
// is no handle are dropped.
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

// Destroyed is sent first because window_event needs the handle. The widget pointers are then
// cleared, so that later calls such as close_window or window find nothing to act on.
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

} // namespace shell
