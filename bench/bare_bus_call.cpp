// The floor for a second launch that hands over: initialises GTK, makes one call on the session
// bus, waits for the reply and ends. By default it calls org.freedesktop.DBus.GetId; with four
// arguments (bus name, object path, interface, method) it calls that method with the body (as s):
// the program path as the only argv entry and the current directory, the hand-over call's shape.
// Prints "called" and ends with status 0 when the call was answered, 1 otherwise.

#include <gtk/gtk.h>
#include <unistd.h>

#include <climits>
#include <cstdio>

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "no session bus: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    GVariant* reply = nullptr;
    if (argc == 5) {
        char cwd[PATH_MAX];
        const char* dir = ::getcwd(cwd, sizeof cwd) ? cwd : "";
        const char* const call_argv[] = {argv[0], nullptr};
        reply = g_dbus_connection_call_sync(
            bus, argv[1], argv[2], argv[3], argv[4],
            g_variant_new("(^ass)", call_argv, dir), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
            &error);
    } else {
        reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "GetId", nullptr,
                                            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, -1,
                                            nullptr, &error);
    }
    g_object_unref(bus);
    if (!reply) {
        std::fprintf(stderr, "call failed: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    g_variant_unref(reply);
    std::puts("called");
    return 0;
}
