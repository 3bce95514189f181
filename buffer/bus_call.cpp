/*
 * Builds method calls, sends them and turns the answers into strings or GErrors. A blocking call
 * goes through send_with_reply, waits on the pending call, steals its reply and has read_reply
 * check the type and the number of strings. An empty pending call means that nothing was sent,
 * which is reported as a disconnection; a time-out instead yields a reply, an error that libdbus
 * makes itself. Running out of memory is not reported to callers but goes to out_of_memory.
 */
#include "buffer/bus_call.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus-glib.h>

#include "base/log.h"
#include "buffer/waiting_timer.h"

namespace qv::buffer {

UniqueMessage method_call(const char *destination, const char *path, const char *interface,
                          const char *method)
{
    UniqueMessage message(dbus_message_new_method_call(destination, path, interface, method));
    if (!message)
        out_of_memory("making a D-Bus call");
    return message;
}

void append_string(DBusMessage *message, const char *text)
{
    // libdbus wants the address of the string pointer, and copies the text into the message.
    if (!dbus_message_append_args(message, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID))
        out_of_memory("making a D-Bus call");
}

namespace {

// g_hash_table_foreach's function: one {ss} entry.
void append_entry(gpointer key, gpointer value, gpointer array)
{
    // As dbus-glib marshals a NULL string: empty.
    const char *k = key ? static_cast<const char *>(key) : "";
    const char *v = value ? static_cast<const char *>(value) : "";
    auto *into = static_cast<DBusMessageIter *>(array);
    // Each pair is a container of its own inside the array: it must be closed before the next one
    // is opened, or the array is malformed.
    DBusMessageIter entry;
    if (!dbus_message_iter_open_container(into, DBUS_TYPE_DICT_ENTRY, nullptr, &entry) ||
        !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &k) ||
        !dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &v) ||
        !dbus_message_iter_close_container(into, &entry))
        out_of_memory("making a D-Bus call");
}

} // namespace

void append_string_table(DBusMessageIter *iter, GHashTable *table)
{
    DBusMessageIter array;
    if (!dbus_message_iter_open_container(iter, DBUS_TYPE_ARRAY, "{ss}", &array))
        out_of_memory("making a D-Bus call");
    // The array is opened and closed even with no table, so that the message still carries an
    // a{ss} argument, with no entries.
    if (table)
        g_hash_table_foreach(table, append_entry, &array);
    if (!dbus_message_iter_close_container(iter, &array))
        out_of_memory("making a D-Bus call");
}

void append_string_table(DBusMessage *message, GHashTable *table)
{
    DBusMessageIter iter;
    dbus_message_iter_init_append(message, &iter);
    append_string_table(&iter, table);
}

PendingCall send_with_reply(DBusConnection *connection, DBusMessage *message, int timeout_ms,
                            DBusPendingCallNotifyFunction notify, void *data)
{
    DBusPendingCall *pending = nullptr;
    // libdbus returns FALSE here for lack of memory alone. On a closed connection it returns TRUE
    // and leaves pending NULL, which becomes the empty result.
    if (!dbus_connection_send_with_reply(connection, message, &pending, timeout_ms))
        out_of_memory("sending a D-Bus call");
    PendingCall call(pending);
    if (call && notify && !dbus_pending_call_set_notify(pending, notify, data, nullptr))
        out_of_memory("sending a D-Bus call");
    return call;
}

UniqueMessage steal_reply(DBusPendingCall *call)
{
    return UniqueMessage(dbus_pending_call_steal_reply(call));
}

namespace {

// dbus-glib's time-out for its own GetNameOwner.
constexpr int kOwnerLookupMs = 2000;

} // namespace

UniqueMessage block_for_reply(DBusConnection *connection, DBusMessage *message, int timeout_ms,
                              dbus_uint32_t *serial)
{
    PendingCall call = send_with_reply(connection, message, timeout_ms, nullptr, nullptr);
    if (!call)
        return nullptr;
    // The serial is assigned by the send, so it cannot be read any earlier. Callers use it to
    // recognise a reply that comes after the wait ended.
    if (serial)
        *serial = dbus_message_get_serial(message);
    // No timer of the main loop runs during the wait, so its length is measured and handed to the
    // waiting timer.
    const gint64 start = g_get_monotonic_time();
    dbus_pending_call_block(call.get());
    waiting_timer_rearm_after_block(g_get_monotonic_time() - start);
    return steal_reply(call.get());
}

UniqueMessage call_blocking(DBusConnection *connection, DBusMessage *message, int timeout_ms,
                            GError **error, int n_results)
{
    UniqueMessage reply = block_for_reply(connection, message, timeout_ms, nullptr);
    if (!reply) {
        g_set_error(error, DBUS_GERROR, DBUS_GERROR_DISCONNECTED,
                    "Disconnected from D-Bus (or argument error during call)");
        return nullptr;
    }
    const char *results[2] = {};
    if (n_results > 2 || !read_reply(reply.get(), n_results, results, error))
        return nullptr;
    return reply;
}

bool name_owner(DBusConnection *connection, const char *name, std::string &owner, GError **error)
{
    UniqueMessage call =
        method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
    append_string(call.get(), name);
    UniqueMessage reply = block_for_reply(connection, call.get(), kOwnerLookupMs, nullptr);
    if (!reply) {
        DBusError closed;
        dbus_error_init(&closed);
        // A constant error owns no memory, so it needs no dbus_error_free.
        dbus_set_error_const(&closed, DBUS_ERROR_DISCONNECTED, "Connection is closed");
        dbus_set_g_error(error, &closed);
        return false;
    }
    const char *unique = nullptr;
    if (!read_reply(reply.get(), 1, &unique, error))
        return false;
    // Copied, because unique points into reply, which is freed on return. On the failure paths
    // owner keeps its earlier value.
    owner = unique;
    return true;
}

bool read_reply(DBusMessage *reply, int n_results, const char **results, GError **error)
{
    DBusError derror;
    dbus_error_init(&derror);
    // A missing reply is given the invalid type and so ends in the default case as a failure.
    switch (reply ? dbus_message_get_type(reply) : DBUS_MESSAGE_TYPE_INVALID) {
    case DBUS_MESSAGE_TYPE_METHOD_RETURN: {
        // Most answers carry nothing: their signature says so without an
        // iterator.
        if (n_results == 0 && *dbus_message_get_signature(reply) == '\0')
            return true;
        DBusMessageIter iter;
        // The result can be ignored: on a message without arguments the iterator reports
        // DBUS_TYPE_INVALID, which the loops below take as the end.
        dbus_message_iter_init(reply, &iter);
        int i = 0;
        for (; i < n_results; ++i, dbus_message_iter_next(&iter)) {
            const int type = dbus_message_iter_get_arg_type(&iter);
            if (type == DBUS_TYPE_INVALID) {
                g_set_error(error, DBUS_GERROR, DBUS_GERROR_INVALID_ARGS,
                            "Too few arguments in reply");
                return false;
            }
            if (type != DBUS_TYPE_STRING) {
                g_set_error(error, DBUS_GERROR, DBUS_GERROR_INVALID_ARGS,
                            "Expected type %s, got type code '%c'", g_type_name(G_TYPE_STRING),
                            static_cast<guchar>(type));
                return false;
            }
            // Stores a pointer into the message's own memory, valid as long as reply is.
            dbus_message_iter_get_basic(&iter, &results[i]);
        }
        // Counts just what follows the expected results: for n_results 1 and a reply of three
        // strings, i is 1 and over is 2.
        int over = 0;
        for (; dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_INVALID;
             dbus_message_iter_next(&iter))
            ++over;
        if (over > 0) {
            g_set_error(error, DBUS_GERROR, DBUS_GERROR_INVALID_ARGS,
                        "Too many arguments in reply; expected %d, got %d", i, over);
            return false;
        }
        return true;
    }
    case DBUS_MESSAGE_TYPE_ERROR:
        dbus_set_error_from_message(&derror, reply);
        break;
    default:
        dbus_set_error(&derror, DBUS_ERROR_FAILED,
                       "Reply was neither a method return nor an exception");
        break;
    }
    // Both failing cases meet here: the D-Bus error name is mapped to a DBUS_GERROR code, and
    // derror's strings are then freed.
    dbus_set_g_error(error, &derror);
    dbus_error_free(&derror);
    return false;
}

} // namespace qv::buffer
