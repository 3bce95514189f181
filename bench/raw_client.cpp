/*
 * Makes buffer service calls by hand, through dbus-glib or, for one PlayAt variant, through
 * libdbus on the same connection. RawClient looks up the service's factory, asks it to create a
 * buffer and wraps the resulting proxy in a RawBuffer, which the later calls take. Asynchronous
 * calls return once issued. Their answers come back through the main loop to a callback that
 * updates the buffer's counters and the process-wide one, so a caller must keep the loop running
 * to see them move. Synchronous calls block and report only success or failure.
 */
#include "bench/raw_client.h"

#include <dbus/dbus-glib-lowlevel.h>

#include "sim/protocol.h"

namespace qv::bench {

namespace {

constexpr int kCallTimeoutMs = 30000;
// The largest 32-bit int, which libdbus takes as no time limit at all.
constexpr int kNoTimeoutMs = 2147483647;

// Both handlers are empty because only the subscriptions matter here.
void on_destroy(DBusGProxy *, gpointer) {}

void on_error(DBusGProxy *, const char *, gpointer) {}

void on_reply(DBusGProxy *proxy, DBusGProxyCall *call, gpointer data)
{
    auto *buffer = static_cast<RawBuffer *>(data);
    GError *error = nullptr;
    // The lone G_TYPE_INVALID means no return values are expected, only success or an error.
    if (!dbus_g_proxy_end_call(proxy, call, &error, G_TYPE_INVALID)) {
        ++buffer->failures;
        g_clear_error(&error);
    }
    // Reached on failure too, so replies counts every finished call and failures is a subset:
    // three calls with one error give replies 3, failures 1.
    ++buffer->replies;
    ++RawBuffer::all_replies;
}

// The answer of a PlayAt made with libdbus itself.
void on_libdbus_reply(DBusPendingCall *pending, void *data)
{
    auto *buffer = static_cast<RawBuffer *>(data);
    // Stealing the reply passes its reference to this function, hence the unref below.
    DBusMessage *reply = dbus_pending_call_steal_reply(pending);
    if (!reply || dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR)
        ++buffer->failures;
    if (reply)
        dbus_message_unref(reply);
    ++buffer->replies;
    ++RawBuffer::all_replies;
}

} // namespace

int RawBuffer::all_replies = 0;

// Takes over the caller's proxy reference, which the destructor releases.
RawBuffer::RawBuffer(DBusGProxy *proxy) : proxy_(proxy)
{
    destroy_handler_ = g_signal_connect(proxy_, "destroy", G_CALLBACK(on_destroy), this);
    // dbus-glib must know the signal's signature before a handler can be connected to it, so this
    // comes first.
    dbus_g_proxy_add_signal(proxy_, "Error", G_TYPE_STRING, G_TYPE_INVALID);
    dbus_g_proxy_connect_signal(proxy_, "Error", G_CALLBACK(on_error), this, nullptr);
}

RawBuffer::~RawBuffer()
{
    // A proxy whose owner left the bus has been disposed, and its handlers with it.
    if (g_signal_handler_is_connected(proxy_, destroy_handler_))
        g_signal_handler_disconnect(proxy_, destroy_handler_);
    // Both handlers carry this as their data, so they have to go before the object does; the proxy
    // itself may live on if others hold references.
    g_signal_handlers_disconnect_by_func(proxy_, reinterpret_cast<gpointer>(on_error), this);
    g_object_unref(proxy_);
}

RawClient::RawClient() : bus_(dbus_g_bus_get(DBUS_BUS_SYSTEM, nullptr))
{
    if (!bus_)
        g_error("the raw client cannot reach the bus");
}

RawClient::~RawClient()
{
    // Drops only this client's reference; the shared connection stays open for its other users.
    dbus_g_connection_unref(bus_);
}

std::unique_ptr<RawBuffer> RawClient::connect(const char *type, GHashTable *table)
{
    GError *error = nullptr;
    DBusGProxy *factory = dbus_g_proxy_new_for_name_owner(
        bus_, qv::sim::kServiceName, qv::sim::kFactoryPath, qv::sim::kFactoryInterface, &error);
    if (!factory) {
        g_clear_error(&error);
        return nullptr;
    }
    // Create answers with the bus name and object path of the new buffer, and the second proxy is
    // built from those rather than from the factory's name.
    char *name = nullptr;
    char *path = nullptr;
    const gboolean created = dbus_g_proxy_call_with_timeout(
        factory, "Create", kCallTimeoutMs, &error, G_TYPE_STRING, type,
        DBUS_TYPE_G_STRING_STRING_HASHTABLE, table, G_TYPE_INVALID, G_TYPE_STRING, &name,
        G_TYPE_STRING, &path, G_TYPE_INVALID);
    g_object_unref(factory);
    std::unique_ptr<RawBuffer> buffer;
    if (created) {
        DBusGProxy *proxy = dbus_g_proxy_new_for_name_owner(bus_, name, path,
                                                            qv::sim::kBufferInterface, &error);
        if (proxy)
            buffer = std::make_unique<RawBuffer>(proxy);
    }
    // The error and both strings may still be null here, which these calls accept, so success and
    // failure share one clean-up.
    g_clear_error(&error);
    g_free(name);
    g_free(path);
    return buffer;
}

bool RawClient::begin_play_at(RawBuffer &buffer, GHashTable *table)
{
    // Wall-clock time in microseconds since the epoch.
    const guint64 start = static_cast<guint64>(g_get_real_time());
    return dbus_g_proxy_begin_call_with_timeout(buffer.proxy(), "PlayAt", on_reply, &buffer,
                                                nullptr, kCallTimeoutMs, G_TYPE_UINT64, start,
                                                DBUS_TYPE_G_STRING_STRING_HASHTABLE, table,
                                                G_TYPE_INVALID) != nullptr;
}

// The pending call keeps a bare pointer to buffer, so the buffer must outlive the answer.
bool RawClient::begin_play_at_libdbus(RawBuffer &buffer, GHashTable *table)
{
    DBusMessage *m = dbus_message_new_method_call(dbus_g_proxy_get_bus_name(buffer.proxy()),
                                                  dbus_g_proxy_get_path(buffer.proxy()),
                                                  "com.vexa.Streamer.Buffer", "PlayAt");
    const dbus_uint64_t start = static_cast<dbus_uint64_t>(g_get_real_time());
    DBusMessageIter iter, array;
    dbus_message_iter_init_append(m, &iter);
    dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT64, &start);
    // The signature names the array's element, a string pair; the whole argument is therefore
    // a{ss}.
    dbus_message_iter_open_container(&iter, DBUS_TYPE_ARRAY, "{ss}", &array);
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        DBusMessageIter entry;
        const char *k = static_cast<const char *>(key), *v = static_cast<const char *>(value);
        dbus_message_iter_open_container(&array, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        // libdbus wants the address of the value, and for a string the value is itself a pointer,
        // hence &k.
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &k);
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &v);
        dbus_message_iter_close_container(&array, &entry);
    }
    dbus_message_iter_close_container(&iter, &array);
    DBusPendingCall *pending = nullptr;
    // On a disconnected connection the send can return true yet leave pending null, so both are
    // checked before the callback is attached.
    const bool sent =
        dbus_connection_send_with_reply(dbus_g_connection_get_connection(bus_), m, &pending,
                                        kCallTimeoutMs) &&
        pending && dbus_pending_call_set_notify(pending, on_libdbus_reply, &buffer, nullptr);
    dbus_message_unref(m);
    if (pending)
        dbus_pending_call_unref(pending); // the connection holds it until its answer
    return sent;
}

bool RawClient::begin_reset(RawBuffer &buffer)
{
    return dbus_g_proxy_begin_call_with_timeout(buffer.proxy(), "Reset", on_reply, &buffer,
                                                nullptr, kNoTimeoutMs, G_TYPE_INVALID) != nullptr;
}

bool RawClient::validate(const char *type, GHashTable *table)
{
    GError *error = nullptr;
    DBusGProxy *factory = dbus_g_proxy_new_for_name_owner(
        bus_, qv::sim::kServiceName, qv::sim::kFactoryPath, qv::sim::kFactoryInterface, &error);
    if (!factory) {
        g_clear_error(&error);
        return false;
    }
    const gboolean ok = dbus_g_proxy_call_with_timeout(
        factory, "Validate", kCallTimeoutMs, &error, G_TYPE_STRING, type,
        DBUS_TYPE_G_STRING_STRING_HASHTABLE, table, G_TYPE_INVALID, G_TYPE_INVALID);
    g_clear_error(&error);
    g_object_unref(factory);
    return ok;
}

bool RawClient::call(RawBuffer &buffer, const char *method)
{
    GError *error = nullptr;
    const gboolean ok = dbus_g_proxy_call_with_timeout(buffer.proxy(), method, kCallTimeoutMs,
                                                       &error, G_TYPE_INVALID, G_TYPE_INVALID);
    g_clear_error(&error);
    return ok;
}

bool RawClient::lookup_service()
{
    GError *error = nullptr;
    DBusGProxy *factory = dbus_g_proxy_new_for_name_owner(
        bus_, qv::sim::kServiceName, qv::sim::kFactoryPath, qv::sim::kFactoryInterface, &error);
    // The reason for a failure is dropped, as the proxy being null already gives the answer.
    g_clear_error(&error);
    if (!factory)
        return false;
    g_object_unref(factory);
    return true;
}

UniqueTable table_of(const qv::sim::Table &entries)
{
    // Keys and values are copied with g_strdup and freed by the table with g_free, so it does not
    // depend on entries staying alive.
    UniqueTable table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    for (const auto &[key, value] : entries)
        g_hash_table_insert(table.get(), g_strdup(key.c_str()), g_strdup(value.c_str()));
    return table;
}

} // namespace qv::bench
