// Method calls on the plugin's bus connection made with libdbus directly,
// answered and turned into GErrors exactly as dbus-glib's proxy calls would
// be: the same domains, codes and messages reach the host.
#pragma once

#include <dbus/dbus.h>
#include <glib.h>

#include <string>

#include "base/unique.h"
#include "buffer/pending_call.h"

namespace qv::buffer {

// Building a message; the arguments must be valid (strings valid UTF-8, names
// and paths valid). Memory that cannot be had ends the process, as in GLib.
UniqueMessage method_call(const char *destination, const char *path, const char *interface,
                          const char *method);
void append_string(DBusMessage *message, const char *text);
// Appends an a{ss} of a string table; a NULL table is an empty one.
void append_string_table(DBusMessage *message, GHashTable *table);
void append_string_table(DBusMessageIter *iter, GHashTable *table);

// Sends message expecting an answer. Empty when no call went out (the
// connection is gone): no notifier will run.
PendingCall send_with_reply(DBusConnection *connection, DBusMessage *message, int timeout_ms,
                            DBusPendingCallNotifyFunction notify, void *data);

// Sends message and waits for its answer, the main loop held meanwhile.
// NULL when no call went out (the connection is gone); serial is the
// call's.
UniqueMessage block_for_reply(DBusConnection *connection, DBusMessage *message, int timeout_ms,
                              dbus_uint32_t *serial);

// Sends message and waits for its answer, the main loop held meanwhile, as
// dbus_g_proxy_call_with_timeout does. NULL with error set when it failed or
// was not answered with n_results (0 to 2) strings.
UniqueMessage call_blocking(DBusConnection *connection, DBusMessage *message, int timeout_ms,
                            GError **error, int n_results = 0);

// The unique name owning name, asked of the bus synchronously (2000 ms) as
// dbus-glib asks it for a proxy bound to a name's owner, with its errors: a
// name nobody owns fails, a closed connection fails as "Connection is
// closed".
bool name_owner(DBusConnection *connection, const char *name, std::string &owner,
                GError **error);

// An answer read as dbus-glib reads it for a call with n_results string
// results (0 to 2): an error reply becomes its GError, a reply of another
// shape an INVALID_ARGS error. The results point into reply.
bool read_reply(DBusMessage *reply, int n_results, const char **results, GError **error);

// The answer a pending call completed with.
UniqueMessage steal_reply(DBusPendingCall *call);

} // namespace qv::buffer
