// The application menu on the GTK side: the menu bar drawn from the menu
// as data, with its accelerators, the editing items that stay with the web
// view, and the About panel. Every call here runs on the main thread.
#include "shell/app_gtk.h"

#include "shell/accelerators.h"

#include <functional>
#include <string>

namespace shell {

namespace {

// Runs fn each time the item is chosen; fn goes with the item.
void on_activate(GtkWidget* item, std::function<void()> fn)
{
    // The function is moved to the heap because it must outlive this call. GTK hands the pointer
    // to the handler on each activation, and the closure notification deletes it when the handler
    // is disconnected, which happens at the latest when the item is destroyed.
    g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
        (*static_cast<std::function<void()>*>(p))();
    }), new std::function<void()>(std::move(fn)),
        [](gpointer p, GClosure*) { delete static_cast<std::function<void()>*>(p); }, GConnectFlags(0));
}

} // namespace

// Hands the command to the web view, which applies it to whatever is focused or selected there.
// With no view the command is dropped.
void GtkApp::run_editing(char const* command)
{
    if (m_view)
        webkit_web_view_execute_editing_command(m_view, command);
}

// Builds the dialog afresh from m_about, which set_menu stored, and returns only when the dialog
// has been answered or closed.
void GtkApp::show_about()
{
    auto const& a = m_about;
    GtkWidget* d = gtk_about_dialog_new();
    gtk_about_dialog_set_program_name(GTK_ABOUT_DIALOG(d), a.name.c_str());
    std::string v = a.version + " (" + a.short_version + ")";
    gtk_about_dialog_set_version(GTK_ABOUT_DIALOG(d), v.c_str());
    if (!a.copyright.empty())
        gtk_about_dialog_set_copyright(GTK_ABOUT_DIALOG(d), a.copyright.c_str());
    gtk_about_dialog_set_comments(GTK_ABOUT_DIALOG(d), a.credits.c_str());
    if (!a.icon_png.empty()) {
        // The stream borrows the icon's bytes without copying them, so m_about must keep them
        // until the stream is released below.
        GInputStream* s = g_memory_input_stream_new_from_data(a.icon_png.data(), static_cast<gssize>(a.icon_png.size()), nullptr);
        // Bytes that cannot be decoded as an image give null, and the dialog is then shown without
        // this logo. The dialog takes its own reference, so ours is dropped right after.
        if (GdkPixbuf* pb = gdk_pixbuf_new_from_stream(s, nullptr, nullptr)) {
            gtk_about_dialog_set_logo(GTK_ABOUT_DIALOG(d), pb);
            g_object_unref(pb);
        }
        g_object_unref(s);
    }
    // Keeps the dialog above the main window when there is one.
    if (m_window)
        gtk_window_set_transient_for(GTK_WINDOW(d), GTK_WINDOW(m_window));
    // This runs a nested main loop, so other events are still handled while the dialog is open. It
    // does not destroy the dialog when it ends, hence the explicit call after it.
    gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
}

// Replaces the whole menu bar. The old one is removed first, and m_menubar stays null until the
// new one is complete, so an accelerator that cannot be parsed ends the call with no bar in the
// window.
Result<void> GtkApp::set_menu(Menu const& menu)
{
    if (!m_box)
        return Error("no window to hold the menu");
    if (m_menubar) {
        gtk_widget_destroy(m_menubar);
        m_menubar = nullptr;
    }
    // Kept here because the About item is chosen later, when the caller's menu may be gone.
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
            // Creates an item whose text has an underscore before its mnemonic letter, and leaves
            // it in w through the reference capture. Texts taken from the menu data use the label
            // variant instead, so an underscore in them is shown as it is.
            auto simple = [&](char const* text, std::function<void()> fn) {
                w = gtk_menu_item_new_with_mnemonic(text);
                on_activate(w, std::move(fn));
            };
            switch (item.kind) {
            case K::Separator:
                w = gtk_separator_menu_item_new();
                break;
            case K::Custom: {
                w = gtk_menu_item_new_with_label(item.text.c_str());
                // The id is copied into the callback, since the item it comes from need not
                // outlive this call. The handler is looked up when the item is chosen, so it may
                // be set after the menu is built.
                on_activate(w, [this, id = item.id] {
                    if (m_menu_event)
                        m_menu_event(*this, id);
                });
                break;
            }
            case K::About:
                w = gtk_menu_item_new_with_label(item.text.c_str());
                on_activate(w, [this] { show_about(); });
                break;
            case K::Quit:
                simple("_Quit", [this] { request_exit(); });
                break;
            // Editing keys stay with the web view (no accelerators here), so
            // text fields keep Ctrl+C/V/X/A/Z.
            case K::Undo: simple("_Undo", [this] { run_editing(WEBKIT_EDITING_COMMAND_UNDO); }); break;
            case K::Redo: simple("_Redo", [this] { run_editing(WEBKIT_EDITING_COMMAND_REDO); }); break;
            case K::Cut: simple("Cu_t", [this] { run_editing(WEBKIT_EDITING_COMMAND_CUT); }); break;
            case K::Copy: simple("_Copy", [this] { run_editing(WEBKIT_EDITING_COMMAND_COPY); }); break;
            case K::Paste: simple("_Paste", [this] { run_editing(WEBKIT_EDITING_COMMAND_PASTE); }); break;
            case K::SelectAll: simple("Select _All", [this] { run_editing(WEBKIT_EDITING_COMMAND_SELECT_ALL); }); break;
            case K::Minimize:
                simple("Mi_nimize", [this] { if (m_window) gtk_window_iconify(GTK_WINDOW(m_window)); });
                break;
            case K::Maximize:
                // Works as a toggle: choosing it on a maximized window restores the former size.
                simple("_Maximize", [this] {
                    if (!m_window)
                        return;
                    if (gtk_window_is_maximized(GTK_WINDOW(m_window)))
                        gtk_window_unmaximize(GTK_WINDOW(m_window));
                    else
                        gtk_window_maximize(GTK_WINDOW(m_window));
                });
                break;
            case K::CloseWindow:
                simple("_Close Window", [this] { close_window(); });
                break;
            }
            // The text is first turned into GTK's own notation and then parsed. GTK reports text
            // it cannot parse by setting the key to 0.
            if (!item.accelerator.empty()) {
                guint key = 0;
                GdkModifierType mods {};
                gtk_accelerator_parse(gtk_accelerator(item.accelerator).c_str(), &key, &mods);
                // None of these four is attached to another yet, so destroying the bar alone would
                // not reach the rest. Items and submenus finished earlier go with the containers
                // they were added to.
                if (key == 0) {
                    gtk_widget_destroy(w);
                    gtk_widget_destroy(items);
                    gtk_widget_destroy(top);
                    gtk_widget_destroy(bar);
                    // Names the item by its id, or by its text when it has none.
                    return Error("menu item " + (item.id.empty() ? item.text : item.id) + ": bad accelerator "
                                 + item.accelerator);
                }
                // The key press sends the same "activate" signal as a click, so both run the one
                // callback. The visible flag prints the keys beside the text.
                gtk_widget_add_accelerator(w, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
            }
            gtk_menu_shell_append(GTK_MENU_SHELL(items), w);
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), items);
        gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    m_menubar = bar;
    // Neither expanding nor filling leaves the bar at its natural height and the spare room to the
    // rest of the box.
    gtk_box_pack_start(GTK_BOX(m_box), bar, FALSE, FALSE, 0);
    // New widgets start hidden, so the bar would not appear without this.
    gtk_widget_show_all(bar);
    return ok();
}

} // namespace shell
