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
    return real(connection, name, path, iface, error);
}

} // extern "C"
