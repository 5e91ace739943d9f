/*
 * Ejects a disc by a chain of synchronous UDisks2 calls, each using the object path that an
 * earlier one returned. EjectDiskThroughSystemBus owns the bus reference and the strings its
 * helpers return, and starts a step only when the one before it succeeded. Every request to the
 * service goes through Call, and each step logs its own failure, so the entry point itself logs
 * only a missing bus.
 */
#include "Platform/DiskEject.h"

#include <gio/gio.h>

#include <cstring>

#include "Corvalde/Sys/Log.h"

namespace Corvalde::Platform {
namespace {

constexpr const char* kService = "org.freedesktop.UDisks2";
// Unmounting flushes the volume's data, which can take a while on a slow
// stick; the other calls answer at once.
constexpr int kUnmountTimeoutMs = 120000;
constexpr int kCallTimeoutMs = 25000;

// A null error drops the last colon and the message. With an error, a failed unmount of /dev/sdb1
// reads "EjectDisk /dev/sdb1: not unmounted, left in place: " and then the error's text.
void LogLine(const char* what, const char* device, const GError* error)
{
    Log::Printf(0, "Installer.log", "EjectDisk %s: %s%s%s\n", device, what, error != nullptr ? ": " : "",
                error != nullptr ? error->message : "");
}

// The result is floating and is taken over by the g_variant_new it is passed to, so every call
// needs a new one and nobody frees it.
GVariant* NoOptions() { return g_variant_new_array(G_VARIANT_TYPE("{sv}"), nullptr, 0); }

// Null means failure, with *error set for the caller to free; otherwise the caller must unref the
// reply. Floating arguments are consumed either way. When replyType is given, a reply of another
// type counts as an error, so callers can unpack the reply without checking it.
GVariant* Call(GDBusConnection* bus, const char* object, const char* interface, const char* method,
               GVariant* arguments, const GVariantType* replyType, int timeoutMs, GError** error)
{
    return g_dbus_connection_call_sync(bus, kService, object, interface, method, arguments, replyType,
                                       G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, error);
}

// Compares the D-Bus error name as text, because UDisks2's own errors have no code in GLib's
// G_DBUS_ERROR domain. The name is a copy and has to be freed.
bool IsRemoteError(const GError* error, const char* name)
{
    if (error == nullptr || !g_dbus_error_is_remote_error(error)) return false;
    gchar* remote = g_dbus_error_get_remote_error(error);
    const bool same = remote != nullptr && std::strcmp(remote, name) == 0;
    g_free(remote);
    return same;
}

// The block object of device; empty when there is none.
gchar* ResolveBlock(GDBusConnection* bus, const char* device, bool& serviceMissing)
{
    GVariantBuilder match;
    g_variant_builder_init(&match, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&match, "{sv}", "path", g_variant_new_string(device));
    GError* error = nullptr;
    GVariant* reply = Call(bus, "/org/freedesktop/UDisks2/Manager", "org.freedesktop.UDisks2.Manager",
                           "ResolveDevice", g_variant_new("(a{sv}@a{sv})", &match, NoOptions()),
                           G_VARIANT_TYPE("(ao)"), kCallTimeoutMs, &error);
    if (reply == nullptr) {
        // Both codes mean that nobody owns the service's name. This is written only when the call
        // fails, so the caller has to initialise serviceMissing.
        serviceMissing = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                         g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
        LogLine(serviceMissing ? "UDisks2 is not running, nothing is ejected" : "no block device", device, error);
        g_error_free(error);
        return nullptr;
    }
    GVariantIter* objects = nullptr;
    g_variant_get(reply, "(ao)", &objects);
    gchar* first = nullptr;
    const gchar* path = nullptr;
    // Only the first matching object is used. "&o" points into the reply, so the path is copied
    // before the reply is released; an empty array leaves first null.
    if (g_variant_iter_next(objects, "&o", &path)) first = g_strdup(path);
    g_variant_iter_free(objects);
    g_variant_unref(reply);
    if (first == nullptr) LogLine("no block device", device, nullptr);
    return first;
}

// A method of UDisks2 that takes only an empty options dictionary.
bool CallWithoutOptions(GDBusConnection* bus, const char* object, const char* interface, const char* method,
                        int timeoutMs, GError** error)
{
    // The null reply type accepts whatever the method returns, since only success or failure
    // matters here.
    GVariant* reply = Call(bus, object, interface, method, g_variant_new("(@a{sv})", NoOptions()), nullptr, timeoutMs,
                           error);
    if (reply == nullptr) return false;
    g_variant_unref(reply);
    return true;
}

// True when the volume is no longer mounted, whether through this call or before it. Any other
// error, such as a busy volume or a time-out, gives false, and the caller then leaves the drive
// alone.
bool Unmount(GDBusConnection* bus, const char* block, const char* device)
{
    GError* error = nullptr;
    if (CallWithoutOptions(bus, block, "org.freedesktop.UDisks2.Filesystem", "Unmount", kUnmountTimeoutMs, &error))
        return true;
    // Unmounted meanwhile by someone else: the drive can go all the same.
    const bool notMounted = IsRemoteError(error, "org.freedesktop.UDisks2.Error.NotMounted");
    LogLine(notMounted ? "already unmounted" : "not unmounted, left in place", device, error);
    g_error_free(error);
    return notMounted;
}

// The drive object of the block object; empty when it has none.
gchar* DriveOf(GDBusConnection* bus, const char* block, const char* device)
{
    GError* error = nullptr;
    GVariant* reply = Call(bus, block, "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.UDisks2.Block", "Drive"), G_VARIANT_TYPE("(v)"),
                           kCallTimeoutMs, &error);
    if (reply == nullptr) {
        LogLine("no drive", device, error);
        g_error_free(error);
        return nullptr;
    }
    // Get wraps the property in a variant, so unpacking yields a second reference beside the
    // reply, and both must be released.
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    gchar* drive = nullptr;
    // An object path cannot be empty, so "/" stands for no drive. The type is checked first
    // because "(v)" only promises some variant, not that it holds a path.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH) && std::strcmp(g_variant_get_string(value, nullptr), "/") != 0)
        drive = g_strdup(g_variant_get_string(value, nullptr));
    g_variant_unref(value);
    g_variant_unref(reply);
    if (drive == nullptr) LogLine("no drive", device, nullptr);
    return drive;
}

// Takes the drive's object path, not the block object's, and must run after Unmount has returned
// true.
bool Eject(GDBusConnection* bus, const char* drive, const char* device)
{
    GError* error = nullptr;
    if (CallWithoutOptions(bus, drive, "org.freedesktop.UDisks2.Drive", "Eject", kCallTimeoutMs, &error)) return true;
    LogLine("drive not ejected", device, error);
    g_error_free(error);
    return false;
}

}  // namespace

bool EjectDiskThroughSystemBus(const char* device)
{
    // A null or empty path fails without a log line, before the bus is touched.
    if (device == nullptr || device[0] == '\0') return false;
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (bus == nullptr) {
        LogLine("no system bus, nothing is ejected", device, error);
        g_error_free(error);
        return false;
    }
    // The shared connection would otherwise end the process when the bus
    // goes away.
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    bool ejected = false;
    bool serviceMissing = false;
    // Each step is nested in the success of the one before, so every string is freed on all paths
    // and ejected stays false unless Eject itself succeeded.
    if (gchar* block = ResolveBlock(bus, device, serviceMissing)) {
        if (Unmount(bus, block, device)) {
            if (gchar* drive = DriveOf(bus, block, device)) {
                ejected = Eject(bus, drive, device);
                g_free(drive);
            }
        }
        g_free(block);
    }
    g_object_unref(bus);
    return ejected;
}

}  // namespace Corvalde::Platform
