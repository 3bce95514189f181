// What the benchmark sees of the process's D-Bus traffic without touching
// the plugin: the executable defines four libdbus/dbus-glib functions,
// which the plugin and dbus-glib reach first by ordinary symbol lookup. Each
// counts, then calls the library's own.
//
// - dbus_pending_call_steal_reply: dbus-glib takes every reply through it,
//   in dbus_g_proxy_end_call (a reply callback) and in its synchronous calls.
// - dbus_g_proxy_connect_signal: the last step of making a buffer proxy
//   (a raw buffer, or a plugin that makes proxies); and
//   dbus_connection_send_with_reply, for the plugin's own GetNameOwner of a
//   buffer's unique name, its last step before it watches the buffer
//   through its connection filter. Both count as signal_connections.
// - dbus_g_proxy_new_for_name_owner: a name-owner lookup (GetNameOwner),
//   made by each reconnect tick, by VALIDATE and for each buffer proxy.
#pragma once

#include <cstdint>

namespace qv::bench {

struct DBusCounts {
    std::int64_t replies_taken = 0;
    std::int64_t signal_connections = 0;
    std::int64_t owner_lookups = 0;
    // When the last of each began (CLOCK_MONOTONIC, ns).
    std::int64_t last_signal_connection_ns = 0;
    std::int64_t last_owner_lookup_ns = 0;
};

DBusCounts dbus_counts();

} // namespace qv::bench
