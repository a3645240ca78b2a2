/*
 * Sends one Notify call over the session bus and reports whether a reply came back. The function
 * first makes sure that a bus is there, then connects, escapes the body and waits for the answer.
 * Each GLib failure frees its GError and becomes a plain false.
 */
#include "platform/DesktopNotification.h"

#include <gio/gio.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <system_error>

namespace quintarrow {
namespace {

// The body may hold markup for the notification server.
std::string escapedMarkup(const std::string& text) {
    std::string escaped;
    // One pass over the input, so the ampersands of the escapes are not escaped again: "a<b&c"
    // becomes "a&lt;b&amp;c".
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

}  // namespace

bool showDesktopNotification(const std::string& summary, const std::string& body) {
    // Only a session bus that is there: without one, GIO would start a bus of its own for the
    // display (dbus-launch), which would outlive this process.
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ignored;
    // An empty address counts as unset; the socket named "bus" in the runtime folder is then the
    // only other sign of a running bus.
    if ((!address || !*address) &&
        !(runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ignored))) {
        return false;
    }
    GError* error = nullptr;
    const std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> bus(
        g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error), &g_object_unref);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    const std::string text = escapedMarkup(body);
    const gchar* const noActions[] = {nullptr};
    // A floating reference, which g_variant_new takes over through "@a{sv}"; it must not be
    // unreferenced here. The call in turn consumes the floating parameter tuple, so only the reply
    // is left to release.
    GVariant* noHints = g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0);
    GVariant* reply = g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
        "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susss^as@a{sv}i)", "Quintarrow", 0u, "dialog-error", summary.c_str(),
                      text.c_str(), noActions, noHints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &error);
    if (!reply) {
        g_clear_error(&error);
        return false;
    }
    g_variant_unref(reply);
    return true;
}

}  // namespace quintarrow
