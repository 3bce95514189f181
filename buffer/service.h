// The buffer service on the system bus, and thin wrappers around each of its
// calls. Every string goes through a UTF-8 check before it is marshalled.
#pragma once

#include <dbus/dbus-glib.h>
#include <glib-object.h>

#include <memory>

#include "plugin/glib_unique.h"

namespace qv::buffer {

constexpr const char *kServiceName = "com.vexa.Streamer";
constexpr const char *kFactoryPath = "/com/vexa/Streamer/BufferFactory";
constexpr const char *kFactoryInterface = "com.vexa.Streamer.BufferFactory";
constexpr const char *kBufferInterface = "com.vexa.Streamer.Buffer";
constexpr const char *kRetryError = "com.vexa.Streamer.Buffer.Error.Retry";
constexpr const char *kCancelledError = "com.vexa.Streamer.Buffer.Error.Cancelled";

constexpr int kCallTimeoutMs = 30000;
// libdbus's value for no time-out.
constexpr int kNoTimeoutMs = 2147483647;

inline void unref_proxy(DBusGProxy *proxy)
{
    g_object_unref(proxy);
}
using UniqueProxy = std::unique_ptr<DBusGProxy, FreeWith<DBusGProxy, unref_proxy>>;

// A proxy for the factory, bound to the current owner of the service name.
UniqueProxy factory_proxy(DBusGConnection *bus, GError **error);

// A proxy for a buffer at the bus name and path that Create returned, bound
// to that name's owner. Checks both first: dbus-glib would log a critical
// and return nothing for a name or path that is not valid.
UniqueProxy buffer_proxy(DBusGConnection *bus, const char *name, const char *path, GError **error);

// "Create": synchronous, 30000 ms.
bool create(DBusGProxy *factory, const char *buffer_type, GHashTable *params, UniqueStr &bus_name,
            UniqueStr &object_path, GError **error);

// "Validate": synchronous, 30000 ms.
bool validate(DBusGProxy *factory, const char *buffer_type, GHashTable *params, GError **error);

// A method without arguments or results, called synchronously.
bool call_sync(DBusGProxy *proxy, const char *method, int timeout_ms, GError **error);

// A method without arguments, sent asynchronously with the instance-style
// user data and no destroy notifier. NULL when it cannot be issued.
DBusGProxyCall *begin_call(DBusGProxy *proxy, const char *method, int timeout_ms,
                           DBusGProxyCallNotify reply, gpointer data);

// "PlayAt" with the start time (t) and start parameters (a{ss}), 30000 ms.
// NULL when it cannot be issued, the table not being valid UTF-8 included.
DBusGProxyCall *begin_play_at(DBusGProxy *proxy, gint64 start_time_us, GHashTable *params,
                              DBusGProxyCallNotify reply, gpointer data, GError **error);

// Whether error is a remote error of the service with this D-Bus name.
bool is_remote_error(const GError *error, const char *name);
bool is_remote_error(const GError *error);

} // namespace qv::buffer
