/*
 * Watches the web view's drag signals and takes over those drags that offer file URIs, telling the
 * page about them through App::emit. Motion announces the drag, a drop asks GTK for the data, and
 * the paths are reported when that data arrives in on_data. One DropState per view carries the
 * progress between these handlers.
 */
#include "shell/drop_gtk.h"

#include "base/text.h"
#include "shell/app.h"
#include "shell/dropped.h"

#include <string>
#include <vector>

namespace shell {

namespace {

constexpr char event_name[] = "window://drag-drop";

// inside is set from the "enter" event until a leave or a finished drop; dropping is set while the
// data requested by on_drop is awaited.
struct DropState {
    App* app = nullptr;
    bool inside = false;
    bool dropping = false;
};

bool offers_files(GdkDragContext* context)
{
    GdkAtom uris = gdk_atom_intern_static_string("text/uri-list");
    for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next)
        if (GDK_POINTER_TO_ATOM(t->data) == uris)
            return true;
    return false;
}

void send(DropState& s, char const* type, std::vector<std::string> const& paths = {})
{
    OrderedJson list = OrderedJson::array();
    // File names on Linux may hold bytes that are not UTF-8, which JSON text cannot carry.
    for (auto const& p : paths)
        list.push_back(base::to_valid_utf8(p));
    s.app->emit(event_name, OrderedJson { { "type", type }, { "paths", list } });
}

gboolean on_motion(GtkWidget*, GdkDragContext* context, gint, gint, guint time, gpointer data)
{
    // Other drags (a selection inside the page) stay the web view's own.
    if (!offers_files(context))
        return FALSE;
    auto& s = *static_cast<DropState*>(data);
    // Motion signals keep coming while the pointer moves, but the page is told once per entry. The
    // status reply below stays outside this test because GTK expects one for each motion.
    if (!s.inside) {
        s.inside = true;
        send(s, "enter");
        send(s, "over");
    }
    gdk_drag_status(context, GDK_ACTION_COPY, time);
    return TRUE;
}

void on_leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data)
{
    if (!offers_files(context))
        return;
    auto& s = *static_cast<DropState*>(data);
    if (s.inside) {
        s.inside = false;
        send(s, "leave");
    }
    // This signal has no return value to claim it with, so it is stopped by name to keep it from
    // the web view's own handler.
    g_signal_stop_emission_by_name(widget, "drag-leave");
}

gboolean on_drop(GtkWidget* widget, GdkDragContext* context, gint, gint, guint time, gpointer data)
{
    if (!offers_files(context))
        return FALSE;
    auto& s = *static_cast<DropState*>(data);
    // Set before the request, so that on_data can tell a real drop from data fetched for another
    // reason.
    s.dropping = true;
    gtk_drag_get_data(widget, context, gdk_atom_intern_static_string("text/uri-list"), time);
    return TRUE;
}

void on_data(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint, guint time,
             gpointer data)
{
    auto& s = *static_cast<DropState*>(data);
    if (!offers_files(context))
        return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (!s.dropping)
        return;
    s.dropping = false;
    s.inside = false;
    std::vector<std::string> paths;
    if (gchar** uris = gtk_selection_data_get_uris(selection)) {
        // A URI that is not a local file gives null and is skipped, so a drop may end with no
        // paths.
        for (gchar** u = uris; *u; ++u)
            if (gchar* file = g_filename_from_uri(*u, nullptr, nullptr)) {
                paths.emplace_back(file);
                g_free(file);
            }
        g_strfreev(uris);
    }
    // The drop counts as successful only if a path was found; the FALSE tells the source not to
    // delete its originals.
    gtk_drag_finish(context, !paths.empty(), FALSE, time);
    // Recorded before the event goes out, so a page that asks for a file as soon as it hears
    // "drop" finds it allowed.
    if (auto* dropped = s.app->state<DroppedFiles>())
        dropped->record(paths);
    send(s, "drop", paths);
}

} // namespace

void connect_file_drops(WebKitWebView* view, App& app)
{
    auto* s = new DropState { &app };
    // The view owns the state and frees it when it is destroyed. The App is only pointed to and
    // must outlive the view's signals.
    g_object_set_data_full(G_OBJECT(view), "kelo-drop-state", s, [](gpointer p) { delete static_cast<DropState*>(p); });
    g_signal_connect(view, "drag-motion", G_CALLBACK(on_motion), s);
    g_signal_connect(view, "drag-leave", G_CALLBACK(on_leave), s);
    g_signal_connect(view, "drag-drop", G_CALLBACK(on_drop), s);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(on_data), s);
}

} // namespace shell
