// A stand-in for the desktop's settings portal on the session bus, for the
// end-to-end tests: it answers `org.freedesktop.appearance` `color-scheme`
// with the number given on the command line ("none": no such key) and,
// for each number read from standard input, changes it and sends
// SettingChanged as a desktop does when the user switches themes. Prints
// "ready" once it owns the portal's name.
#include <gio/gio.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// GDBus checks each incoming call against this description before it reaches on_call, so an
// unlisted method or wrong argument types are refused there. That is why on_call can unpack two
// strings for whatever isn't ReadAll.
constexpr char const* XML = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="ReadAll"><arg type="as" direction="in"/><arg type="a{sa{sv}}" direction="out"/></method>
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

int g_scheme = -1; // -1: the key is missing
GDBusConnection* g_bus = nullptr;
GMainLoop* g_loop = nullptr;

bool is_scheme(char const* ns, char const* key)
{
    return std::strcmp(ns, "org.freedesktop.appearance") == 0 && std::strcmp(key, "color-scheme") == 0;
}

// Each path answers the invocation exactly once, which also gives up the reference to it; a path
// that returned without answering would leave the caller waiting for its timeout.
void on_call(GDBusConnection*, char const*, char const*, char const*, char const* method, GVariant* params,
             GDBusMethodInvocation* invocation, gpointer)
{
    if (std::strcmp(method, "ReadAll") == 0) {
        GVariantBuilder outer, inner;
        g_variant_builder_init(&outer, G_VARIANT_TYPE("a{sa{sv}}"));
        g_variant_builder_init(&inner, G_VARIANT_TYPE("a{sv}"));
        // With the key missing, the namespace is still listed, with an empty dictionary, while
        // Read and ReadOne answer with an error.
        if (g_scheme >= 0)
            g_variant_builder_add(&inner, "{sv}", "color-scheme", g_variant_new_uint32(g_scheme));
        // Adding &inner ends that builder and moves its content into the outer one, and the reply
        // below does the same to the outer one, so neither needs clearing.
        g_variant_builder_add(&outer, "{sa{sv}}", "org.freedesktop.appearance", &inner);
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(a{sa{sv}})", &outer));
        return;
    }
    char const* ns = nullptr;
    char const* key = nullptr;
    // The "&s" format lends pointers into params instead of copying, so they are not freed and are
    // valid only while the invocation is alive, that is until it is answered.
    g_variant_get(params, "(&s&s)", &ns, &key);
    if (!is_scheme(ns, key) || g_scheme < 0) {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.portal.Error.NotFound", "Requested setting not found");
        return;
    }
    GVariant* value = g_variant_new_uint32(g_scheme);
    // Read wraps the value once more than ReadOne.
    if (std::strcmp(method, "Read") == 0)
        value = g_variant_new_variant(value);
    // With g_scheme 1, ReadOne answers a variant holding the uint32 1, and Read a variant holding
    // a variant holding 1. The new values are floating, so the reply tuple takes them over and
    // nothing is unreferenced here.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
}

GVariant* on_property(GDBusConnection*, char const*, char const*, char const*, char const*, GError**, gpointer)
{
    return g_variant_new_uint32(2);
}

gboolean on_input(GIOChannel* channel, GIOCondition, gpointer)
{
    gchar* line = nullptr;
    gsize length = 0;
    GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    // Closing standard input is how the program is told to end: the loop quits, main returns 0,
    // and FALSE removes the watch.
    if (status == G_IO_STATUS_EOF || status == G_IO_STATUS_ERROR) {
        g_main_loop_quit(g_loop);
        return FALSE;
    }
    if (line) {
        // The number is stored before the signal goes out, so a client that answers SettingChanged
        // by reading the setting again gets the new value. atoi stops at the line end: "2\n" gives
        // 2.
        g_scheme = std::atoi(line);
        g_free(line);
        g_dbus_connection_emit_signal(g_bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                      "SettingChanged",
                                      g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(g_scheme)),
                                      nullptr);
        // Emitting only queues the message. The flush sends it to the bus before "changed" is
        // printed, so whoever waits for that line knows the signal has left.
        g_dbus_connection_flush_sync(g_bus, nullptr, nullptr);
        std::printf("changed %d\n", g_scheme);
        std::fflush(stdout);
    }
    return TRUE;
}

void on_name(GDBusConnection*, char const*, gpointer)
{
    std::printf("ready\n");
    std::fflush(stdout);
}

// Also called when another process already owns the name, since main asks for it without the flag
// to replace an owner.
void on_lost(GDBusConnection*, char const*, gpointer)
{
    std::fprintf(stderr, "fake portal: could not own the portal's name\n");
    std::exit(1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc > 1 && std::strcmp(argv[1], "none") != 0)
        g_scheme = std::atoi(argv[1]);
    GError* error = nullptr;
    g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!g_bus) {
        std::fprintf(stderr, "fake portal: %s\n", error->message);
        return 1;
    }
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(XML, nullptr);
    static GDBusInterfaceVTable const vtable = { on_call, on_property, nullptr, {} };
    // The object is registered before the name is requested, so a client that sees the name appear
    // can call it at once.
    g_dbus_connection_register_object(g_bus, "/org/freedesktop/portal/desktop", info->interfaces[0], &vtable, nullptr, nullptr,
                                      nullptr);
    g_bus_own_name_on_connection(g_bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, on_name, on_lost, nullptr,
                                 nullptr);
    GIOChannel* in = g_io_channel_unix_new(0);
    // G_IO_HUP wakes on_input when the writer closes the pipe without sending more; the read then
    // reports the end of the input.
    g_io_add_watch(in, GIOCondition(G_IO_IN | G_IO_HUP), on_input, nullptr);
    // on_input uses g_loop, but callbacks run only inside g_main_loop_run, so creating the loop
    // after the watch is early enough.
    g_loop = g_main_loop_new(nullptr, FALSE);
    g_main_loop_run(g_loop);
    return 0;
}
