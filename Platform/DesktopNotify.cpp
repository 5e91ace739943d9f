/*
 * Asks the desktop's notification service whether it is running and sends it notices, through
 * synchronous GDBus calls. The public functions go through Source(), which picks the source a test
 * installed or else the bus-backed kBusSource. Each bus call takes its own reference to the shared
 * connection and gives it back on every return path, so g_source is the only variable kept here
 * between calls.
 */
#include "Platform/DesktopNotify.h"

#include <gio/gio.h>

#include <atomic>

namespace Corvalde::Platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr int kTimeoutMs = 2000;

std::atomic<const DesktopNotifySource*> g_source{nullptr};

// Returns a reference that the caller must unref, or null when the session bus cannot be reached.
GDBusConnection* SessionBus()
{
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // The shared connection would otherwise end the process when the bus
    // goes away.
    if (bus != nullptr) g_dbus_connection_set_exit_on_close(bus, FALSE);
    return bus;
}

bool BusIsRunning()
{
    GDBusConnection* bus = SessionBus();
    if (bus == nullptr) return false;
    // The question goes to the bus daemon, not to the service, so asking does not start a service
    // that is not running.
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", kService),
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs, nullptr,
                                                  nullptr);
    // Must be a gboolean: g_variant_get writes a whole gboolean for "b", which is wider than a
    // bool.
    gboolean owned = FALSE;
    if (reply != nullptr) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owned != FALSE;
}

const char* Text(const char* text) { return text != nullptr ? text : ""; }

bool BusPost(const DesktopNotice& notice)
{
    GDBusConnection* bus = SessionBus();
    if (bus == nullptr) return false;
    // Texts that are not UTF-8 would make the message invalid.
    const char* texts[] = {Text(notice.appName), Text(notice.icon), Text(notice.summary), Text(notice.body),
                           Text(notice.category)};
    for (const char* text : texts)
        if (!g_utf8_validate(text, -1, nullptr)) {
            g_object_unref(bus);
            return false;
        }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    if (texts[4][0] != '\0') g_variant_builder_add(&hints, "{sv}", "category", g_variant_new_string(texts[4]));
    // g_variant_new uses up the hints builder, and the call below takes over the floating
    // arguments, so neither is freed here, even when the call fails.
    GVariant* arguments = g_variant_new("(susss@asa{sv}i)", texts[0], 0u, texts[1], texts[2], texts[3],
                                        g_variant_new_strv(nullptr, 0), &hints, -1);
    GVariant* reply = g_dbus_connection_call_sync(bus, kService, "/org/freedesktop/Notifications", kService, "Notify",
                                                  arguments, G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTimeoutMs,
                                                  nullptr, nullptr);
    g_object_unref(bus);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
}

const DesktopNotifySource kBusSource = {BusIsRunning, BusPost};

const DesktopNotifySource& Source()
{
    // Pairs with the release store in SetDesktopNotifyForTesting: a thread that sees the pointer
    // also sees the function pointers behind it.
    const DesktopNotifySource* source = g_source.load(std::memory_order_acquire);
    return source != nullptr ? *source : kBusSource;
}

}  // namespace

bool IsNotificationServiceRunning() { return Source().isRunning(); }
bool PostDesktopNotice(const DesktopNotice& notice) { return Source().post(notice); }
void SetDesktopNotifyForTesting(const DesktopNotifySource* source) { g_source.store(source, std::memory_order_release); }

}  // namespace Corvalde::Platform
