// The buffer service on the system bus, and thin wrappers around each of its
// calls. Every string goes through a UTF-8 check before it is marshalled.
#pragma once

#include <dbus/dbus-glib.h>
#include <dbus/dbus.h>
#include <glib-object.h>

#include <memory>
#include <string>

#include "base/unique.h"
#include "buffer/pending_call.h"

namespace qv::buffer {

constexpr const char *kServiceName = "com.vexa.Streamer";
constexpr const char *kFactoryPath = "/com/vexa/Streamer/BufferFactory";
constexpr const char *kFactoryInterface = "com.vexa.Streamer.BufferFactory";
constexpr const char *kBufferInterface = "com.vexa.Streamer.Buffer";
constexpr const char *kRetryError = "com.vexa.Streamer.Buffer.Error.Retry";
constexpr const char *kCancelledError = "com.vexa.Streamer.Buffer.Error.Cancelled";

constexpr int kCallTimeoutMs = 30000;
// libdbus's message for a call whose time-out passed unanswered.
constexpr const char *kNoReplyMessage =
    "Did not receive a reply. Possible causes include: the remote application did not send a "
    "reply, the message bus security policy blocked the reply, the reply timeout expired, or the "
    "network connection was broken.";
// libdbus's value for no time-out.
constexpr int kNoTimeoutMs = 2147483647;

// The factory's "Create" to the service's owner, 30000 ms. NULL with error
// set when the arguments cannot be sent.
UniqueMessage create_message(const char *owner, const char *buffer_type, GHashTable *params,
                             GError **error);

// The buffer a Create was answered with. An answer of the wrong shape is a
// D-Bus error; a bus name or object path that is not valid, an error in the
// action domain saying so.
bool read_created(DBusMessage *reply, std::string &bus_name, std::string &object_path,
                  GError **error);

// The owner a Create's buffer name resolved to is a buffer's: neither the
// bus itself nor this connection (whose calls to itself would wait for the
// loop they hold). An error in the action domain says which.
bool check_buffer_owner(DBusConnection *connection, const std::string &name,
                        const std::string &owner, GError **error);

// "Validate" to the factory of the service name's present owner,
// synchronous, 30000 ms, answered with the errors dbus-glib's proxy bound to
// the owner would give.
bool validate(DBusConnection *connection, const char *buffer_type, GHashTable *params,
              GError **error);

// Whether error is a remote error of the service with this D-Bus name.
bool is_remote_error(const GError *error, const char *name);
bool is_remote_error(const GError *error);

} // namespace qv::buffer
