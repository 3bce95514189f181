#include "bench/dbus_hooks.h"

#include "bench/loop.h"

#include <dbus/dbus-glib.h>
#include <dbus/dbus.h>
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace qv::bench {

namespace {

// Everything runs on the main thread: dbus-glib is not thread-safe.
DBusCounts counts;
// Inside dbus_g_proxy_new_for_name_owner: its own GetNameOwner.
bool in_owner_proxy = false;

// A GetNameOwner of a unique name sent by the plugin itself, not by
// dbus-glib for a proxy: the plugin's last step before it watches a buffer.
bool is_buffer_owner_lookup(DBusMessage *message)
{
    if (in_owner_proxy || !dbus_message_is_method_call(message, DBUS_INTERFACE_DBUS, "GetNameOwner"))
        return false;
    const char *name = nullptr;
    DBusMessageIter iter;
    if (!dbus_message_iter_init(message, &iter) ||
        dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_STRING)
        return false;
    dbus_message_iter_get_basic(&iter, &name);
    return name && name[0] == ':';
}

template <typename Fn> Fn library_function(const char *name)
{
    void *fn = dlsym(RTLD_NEXT, name);
    if (!fn) {
        fprintf(stderr, "quorvale-bench: no %s in the process: %s\n", name, dlerror());
        abort();
    }
    return reinterpret_cast<Fn>(fn);
}

} // namespace

DBusCounts dbus_counts()
{
    return counts;
}

} // namespace qv::bench

extern "C" {

DBusMessage *dbus_pending_call_steal_reply(DBusPendingCall *pending)
{
    using Fn = DBusMessage *(*)(DBusPendingCall *);
    static const Fn real = qv::bench::library_function<Fn>("dbus_pending_call_steal_reply");
    DBusMessage *reply = real(pending);
    ++qv::bench::counts.replies_taken;
    return reply;
}

void dbus_g_proxy_connect_signal(DBusGProxy *proxy, const char *signal_name, GCallback handler,
                                 void *data, GClosureNotify free_data_func)
{
    using Fn = void (*)(DBusGProxy *, const char *, GCallback, void *, GClosureNotify);
    static const Fn real = qv::bench::library_function<Fn>("dbus_g_proxy_connect_signal");
    qv::bench::counts.last_signal_connection_ns = qv::bench::now_ns();
    real(proxy, signal_name, handler, data, free_data_func);
    ++qv::bench::counts.signal_connections;
}

DBusGProxy *dbus_g_proxy_new_for_name_owner(DBusGConnection *connection, const char *name,
                                            const char *path, const char *iface, GError **error)
{
    using Fn = DBusGProxy *(*)(DBusGConnection *, const char *, const char *, const char *,
                               GError **);
    static const Fn real = qv::bench::library_function<Fn>("dbus_g_proxy_new_for_name_owner");
    ++qv::bench::counts.owner_lookups;
    qv::bench::counts.last_owner_lookup_ns = qv::bench::now_ns();
    qv::bench::in_owner_proxy = true;
    DBusGProxy *proxy = real(connection, name, path, iface, error);
    qv::bench::in_owner_proxy = false;
    return proxy;
}

dbus_bool_t dbus_connection_send_with_reply(DBusConnection *connection, DBusMessage *message,
                                            DBusPendingCall **pending, int timeout_ms)
{
    using Fn = dbus_bool_t (*)(DBusConnection *, DBusMessage *, DBusPendingCall **, int);
    static const Fn real = qv::bench::library_function<Fn>("dbus_connection_send_with_reply");
    if (qv::bench::is_buffer_owner_lookup(message)) {
        // Counted as a connection: the plugin watches the buffer as soon as
        // the answer is in, in the same call.
        qv::bench::counts.last_signal_connection_ns = qv::bench::now_ns();
        ++qv::bench::counts.signal_connections;
    }
    return real(connection, message, pending, timeout_ms);
}

} // extern "C"
