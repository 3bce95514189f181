#include "buffer/service.h"

#include <dbus/dbus.h>

#include "platform/host.h"
#include "plugin/instance.h"
#include "plugin/utf8_text.h"

namespace qv::buffer {

namespace {

// The code of a call refused before it went out; the message says why.
constexpr gint kNotSent = kCommandFailed;

// What a peer sent, quoted in a message: escaped, and cut short so that a
// hostile answer cannot make a log line of any length.
std::string quote_peer_text(const char *text)
{
    constexpr size_t kMax = 200;
    std::string s = escape_invalid_utf8(text);
    if (s.size() <= kMax)
        return s;
    const char *cut = g_utf8_find_prev_char(s.c_str(), s.c_str() + kMax + 1);
    s.resize(static_cast<size_t>(cut - s.c_str()));
    return s + "...";
}

bool check_call(const char *buffer_type, GHashTable *params, GError **error)
{
    return check_string_utf8("buffer type", buffer_type, kNotSent, error) &&
           check_table_utf8(params, kNotSent, error);
}

} // namespace

UniqueProxy factory_proxy(DBusGConnection *bus, GError **error)
{
    return UniqueProxy(
        dbus_g_proxy_new_for_name_owner(bus, kServiceName, kFactoryPath, kFactoryInterface, error));
}

UniqueProxy buffer_proxy(DBusGConnection *bus, const char *name, const char *path, GError **error)
{
    DBusError derror;
    dbus_error_init(&derror);
    const char *what = nullptr;
    const char *text = nullptr;
    if (!name || !dbus_validate_bus_name(name, &derror)) {
        what = "bus name";
        text = name;
    } else if (!path || !dbus_validate_path(path, &derror)) {
        what = "object path";
        text = path;
    }
    if (what) {
        g_set_error(error, action_error_domain(), kNotSent, "invalid %s \"%s\": %s", what,
                    quote_peer_text(text).c_str(),
                    quote_peer_text(derror.message ? derror.message : "missing").c_str());
        dbus_error_free(&derror);
        return nullptr;
    }
    return UniqueProxy(dbus_g_proxy_new_for_name_owner(bus, name, path, kBufferInterface, error));
}

bool create(DBusGProxy *factory, const char *buffer_type, GHashTable *params, UniqueStr &bus_name,
            UniqueStr &object_path, GError **error)
{
    if (!check_call(buffer_type, params, error))
        return false;
    char *name = nullptr;
    char *path = nullptr;
    const gboolean ok = dbus_g_proxy_call_with_timeout(
        factory, "Create", kCallTimeoutMs, error, G_TYPE_STRING, buffer_type,
        DBUS_TYPE_G_STRING_STRING_HASHTABLE, params, G_TYPE_INVALID, G_TYPE_STRING, &name,
        G_TYPE_STRING, &path, G_TYPE_INVALID);
    // On failure dbus-glib has already freed any output it filled in (a
    // reply of the wrong shape), though the pointers may still be set.
    if (!ok)
        return false;
    bus_name.reset(name);
    object_path.reset(path);
    return true;
}

bool validate(DBusGProxy *factory, const char *buffer_type, GHashTable *params, GError **error)
{
    if (!check_call(buffer_type, params, error))
        return false;
    return dbus_g_proxy_call_with_timeout(factory, "Validate", kCallTimeoutMs, error, G_TYPE_STRING,
                                          buffer_type, DBUS_TYPE_G_STRING_STRING_HASHTABLE, params,
                                          G_TYPE_INVALID, G_TYPE_INVALID);
}

bool call_sync(DBusGProxy *proxy, const char *method, int timeout_ms, GError **error)
{
    return dbus_g_proxy_call_with_timeout(proxy, method, timeout_ms, error, G_TYPE_INVALID,
                                          G_TYPE_INVALID);
}

DBusGProxyCall *begin_call(DBusGProxy *proxy, const char *method, int timeout_ms,
                           DBusGProxyCallNotify reply, gpointer data)
{
    return dbus_g_proxy_begin_call_with_timeout(proxy, method, reply, data, nullptr, timeout_ms,
                                                G_TYPE_INVALID);
}

DBusGProxyCall *begin_play_at(DBusGProxy *proxy, gint64 start_time_us, GHashTable *params,
                              DBusGProxyCallNotify reply, gpointer data, GError **error)
{
    if (!check_table_utf8(params, kNotSent, error))
        return nullptr;
    const guint64 start = static_cast<guint64>(start_time_us);
    return dbus_g_proxy_begin_call_with_timeout(proxy, "PlayAt", reply, data, nullptr,
                                                kCallTimeoutMs, G_TYPE_UINT64, start,
                                                DBUS_TYPE_G_STRING_STRING_HASHTABLE, params,
                                                G_TYPE_INVALID);
}

bool is_remote_error(const GError *error)
{
    return error && error->domain == DBUS_GERROR && error->code == DBUS_GERROR_REMOTE_EXCEPTION;
}

bool is_remote_error(const GError *error, const char *name)
{
    return is_remote_error(error) && dbus_g_error_has_name(const_cast<GError *>(error), name);
}

} // namespace qv::buffer
