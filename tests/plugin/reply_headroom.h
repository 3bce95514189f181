// The replies the bus counts for the host's connection, read from the bus
// itself. dbus-daemon's statistics (org.freedesktop.DBus.Debug.Stats) give
// a connection's match rules, names, bytes and messages but no count of its
// pending replies, so the count is read from the bus's own refusals: calls
// from the host's connection to a connection of the test's that never reads
// them, until the bus refuses one with LimitsExceeded. The bus counts the
// accepted ones until that connection closes, which the helper does before
// it returns.
#pragma once

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus-glib.h>
#include <glib.h>

#include <string>
#include <vector>

#include "tests/support/main_loop.h"

namespace qv::test {

// The system bus's max_replies_per_connection.
constexpr size_t kPendingReplyLimit = 128;

inline DBusConnection *host_connection()
{
    DBusGConnection *bus = dbus_g_bus_get(DBUS_BUS_SYSTEM, nullptr);
    DBusConnection *c = dbus_g_connection_get_connection(bus);
    dbus_g_connection_unref(bus); // the process's shared connection stays
    return c;
}

// How many more calls the host's connection may await before the bus
// refuses one: kPendingReplyLimit less what the bus counts for it. -1 when
// the probe could not be made; kPendingReplyLimit + 1 on a bus that refuses
// none (dbus-broker keeps no such limit per connection).
inline int reply_headroom()
{
    DBusConnection *sink = nullptr;
    for (int attempt = 0; !sink && attempt < 3; ++attempt) {
        DBusError error;
        dbus_error_init(&error);
        sink = dbus_connection_open_private(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), &error);
        if (sink && !dbus_bus_register(sink, &error)) {
            dbus_connection_close(sink);
            dbus_connection_unref(sink);
            sink = nullptr;
        }
        if (!sink)
            g_printerr("reply_headroom: no connection of its own: %s\n",
                       error.message ? error.message : "");
        dbus_error_free(&error);
    }
    if (!sink)
        return -1;
    dbus_connection_set_exit_on_disconnect(sink, FALSE);
    const std::string sink_name = dbus_bus_get_unique_name(sink);
    DBusConnection *host = host_connection();
    std::vector<DBusPendingCall *> calls;
    for (size_t i = 0; i <= kPendingReplyLimit; ++i) {
        DBusMessage *m =
            dbus_message_new_method_call(sink_name.c_str(), "/", "org.quorvale.Test", "Hold");
        DBusPendingCall *p = nullptr;
        dbus_connection_send_with_reply(host, m, &p, DBUS_TIMEOUT_INFINITE);
        dbus_message_unref(m);
        if (p)
            calls.push_back(p);
    }
    // A round trip to the bus: its refusals of the calls above come first.
    DBusMessage *ping = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     DBUS_INTERFACE_DBUS, "GetId");
    DBusPendingCall *pong = nullptr;
    dbus_connection_send_with_reply(host, ping, &pong, 5000);
    dbus_message_unref(ping);
    run_until([pong] { return pong && dbus_pending_call_get_completed(pong); });
    int accepted = 0;
    for (DBusPendingCall *p : calls) {
        DBusMessage *reply =
            dbus_pending_call_get_completed(p) ? dbus_pending_call_steal_reply(p) : nullptr;
        if (!reply || !dbus_message_is_error(reply, DBUS_ERROR_LIMITS_EXCEEDED))
            ++accepted;
        if (reply)
            dbus_message_unref(reply);
        dbus_pending_call_cancel(p);
        dbus_pending_call_unref(p);
    }
    if (pong)
        dbus_pending_call_unref(pong);
    dbus_connection_close(sink);
    dbus_connection_unref(sink);
    // Until the bus has forgotten the accepted ones.
    run_until([&] { return !dbus_bus_name_has_owner(host, sink_name.c_str(), nullptr); });
    return accepted;
}

// What the bus counts for the host's connection: the plugin's share when
// the test makes no call of its own meanwhile.
inline int replies_counted_by_bus()
{
    const int headroom = reply_headroom();
    return headroom < 0 ? -1 : static_cast<int>(kPendingReplyLimit) - headroom;
}

} // namespace qv::test
