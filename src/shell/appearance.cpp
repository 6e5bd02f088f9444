#include "shell/appearance.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <cstdio>

namespace shell {

namespace {

constexpr char const* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr char const* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr char const* SETTINGS_INTERFACE = "org.freedesktop.portal.Settings";
constexpr char const* APPEARANCE = "org.freedesktop.appearance";
constexpr char const* COLOR_SCHEME = "color-scheme";

// All on the main thread: GTK's settings and the bus callbacks live there.
struct Follower {
    GDBusConnection* bus = nullptr;
    guint subscription = 0;
    bool gtk_prefers_dark = false; // as the desktop set it, before any change of ours
    bool portal_answered = false;
    std::optional<uint32_t> portal_value;
    ColorScheme scheme = ColorScheme::Dark;
};

Follower& follower()
{
    static Follower f;
    return f;
}

void apply()
{
    auto& f = follower();
    f.scheme = resolve_color_scheme(f.portal_value, f.portal_answered, f.gtk_prefers_dark);
    // Without a portal GTK's flag stays the desktop's own, so the web view
    // follows it (and its changes) by itself.
    if (!f.portal_answered)
        return;
    if (GtkSettings* settings = gtk_settings_get_default())
        g_object_set(settings, "gtk-application-prefer-dark-theme", f.scheme == ColorScheme::Dark ? TRUE : FALSE, nullptr);
}

// The value inside the variants the portal wraps it in (`Read` adds one more level).
std::optional<uint32_t> unwrap_scheme(GVariant* value)
{
    GVariant* v = g_variant_ref(value);
    while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    std::optional<uint32_t> out;
    if (v && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32))
        out = g_variant_get_uint32(v);
    if (v)
        g_variant_unref(v);
    return out;
}

void on_changed(GDBusConnection*, char const*, char const*, char const*, char const*, GVariant* params, gpointer)
{
    char const* ns = nullptr;
    char const* key = nullptr;
    GVariant* value = nullptr;
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)")))
        return;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, APPEARANCE) == 0 && g_strcmp0(key, COLOR_SCHEME) == 0) {
        auto& f = follower();
        f.portal_answered = true;
        f.portal_value = unwrap_scheme(value);
        apply();
    }
    g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    auto& f = follower();
    if (reply) {
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        f.portal_answered = true;
        f.portal_value = unwrap_scheme(value);
        g_variant_unref(value);
        g_variant_unref(reply);
    } else {
        // A portal without the key answers with an error of its own: no
        // preference. No portal on the bus at all: GTK's flag decides.
        bool no_portal = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN)
            || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER)
            || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)
            || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT)
            || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_INTERFACE)
            || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_TIMEOUT)
            || g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NO_REPLY);
        if (!no_portal) {
            f.portal_answered = true;
            f.portal_value.reset();
        }
        g_error_free(error);
    }
    apply();
}

void on_bus(GObject*, GAsyncResult* result, gpointer)
{
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_finish(result, &error);
    if (!bus) {
        // No session bus: GTK's flag decides, as set by the desktop.
        g_error_free(error);
        apply();
        return;
    }
    auto& f = follower();
    f.bus = bus;
    f.subscription = g_dbus_connection_signal_subscribe(bus, PORTAL_NAME, SETTINGS_INTERFACE, "SettingChanged", PORTAL_PATH,
                                                        APPEARANCE, G_DBUS_SIGNAL_FLAGS_NONE, on_changed, nullptr, nullptr);
    // ReadOne (portal version 2) answers the bare value in one variant.
    g_dbus_connection_call(bus, PORTAL_NAME, PORTAL_PATH, SETTINGS_INTERFACE, "ReadOne",
                           g_variant_new("(ss)", APPEARANCE, COLOR_SCHEME), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, on_read, nullptr);
}

} // namespace

ColorScheme resolve_color_scheme(std::optional<uint32_t> portal_value, bool portal_answered, bool gtk_prefers_dark)
{
    if (!portal_answered)
        return gtk_prefers_dark ? ColorScheme::Dark : ColorScheme::Light;
    if (portal_value == 2u)
        return ColorScheme::Light;
    return ColorScheme::Dark; // 1, or 0 / missing / anything else: no preference
}

char const* color_scheme_name(ColorScheme scheme)
{
    return scheme == ColorScheme::Light ? "light" : "dark";
}

ColorScheme current_color_scheme()
{
    return follower().scheme;
}

Plugin appearance_plugin()
{
    Plugin p;
    p.name = "appearance";
    p.setup = [](App&) -> Result<void> {
        auto& f = follower();
        if (GtkSettings* settings = gtk_settings_get_default()) {
            gboolean dark = FALSE;
            g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, nullptr);
            f.gtk_prefers_dark = dark;
        }
        f.scheme = resolve_color_scheme(std::nullopt, false, f.gtk_prefers_dark);
        g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
        return ok();
    };
    p.run_event = [](App&, RunEvent e) {
        auto& f = follower();
        if (e != RunEvent::Exit || !f.bus)
            return;
        if (f.subscription)
            g_dbus_connection_signal_unsubscribe(f.bus, f.subscription);
        g_object_unref(f.bus);
        f.bus = nullptr;
        f.subscription = 0;
    };
    return p;
}

} // namespace shell
