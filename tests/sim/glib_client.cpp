#include "tests/sim/glib_client.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace qv::simtest {

using namespace qv::sim;

DBusGConnection *system_bus()
{
    static DBusGConnection *bus = [] {
        GError *error = nullptr;
        DBusGConnection *b = dbus_g_bus_get(DBUS_BUS_SYSTEM, &error);
        if (!b)
            g_error("no system bus: %s", error->message);
        return b;
    }();
    return bus;
}

TablePtr glib_table(const Table &table)
{
    TablePtr t(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    for (const auto &[key, value] : table)
        g_hash_table_insert(t.get(), g_strdup(key.c_str()), g_strdup(value.c_str()));
    return t;
}

namespace {

DBusGProxy *factory_proxy(ErrorPtr *error)
{
    GError *e = nullptr;
    DBusGProxy *proxy = dbus_g_proxy_new_for_name_owner(system_bus(), kServiceName, kFactoryPath,
                                                        kFactoryInterface, &e);
    error->reset(e);
    return proxy;
}

} // namespace

ErrorPtr factory_validate(const std::string &type, const Table &table)
{
    ErrorPtr error;
    DBusGProxy *proxy = factory_proxy(&error);
    if (!proxy)
        return error;
    TablePtr t = glib_table(table);
    GError *e = nullptr;
    dbus_g_proxy_call_with_timeout(proxy, "Validate", 30000, &e, G_TYPE_STRING, type.c_str(),
                                   DBUS_TYPE_G_STRING_STRING_HASHTABLE, t.get(), G_TYPE_INVALID,
                                   G_TYPE_INVALID);
    g_object_unref(proxy);
    return ErrorPtr(e);
}

ErrorPtr factory_create(const std::string &type, const Table &table, std::string *bus_name,
                        std::string *path)
{
    ErrorPtr error;
    DBusGProxy *proxy = factory_proxy(&error);
    if (!proxy)
        return error;
    TablePtr t = glib_table(table);
    GError *e = nullptr;
    char *name = nullptr;
    char *object = nullptr;
    const gboolean ok = dbus_g_proxy_call_with_timeout(
        proxy, "Create", 30000, &e, G_TYPE_STRING, type.c_str(),
        DBUS_TYPE_G_STRING_STRING_HASHTABLE, t.get(), G_TYPE_INVALID, G_TYPE_STRING, &name,
        G_TYPE_STRING, &object, G_TYPE_INVALID);
    g_object_unref(proxy);
    // A failed call has freed the outputs it had filled in, and left the
    // pointers set: they are the call's to free, not ours.
    *bus_name = ok ? name : "";
    *path = ok ? object : "";
    if (ok) {
        g_free(name);
        g_free(object);
    }
    return ErrorPtr(e);
}

std::string remote_name(const GError *error)
{
    if (!error || error->domain != DBUS_GERROR || error->code != DBUS_GERROR_REMOTE_EXCEPTION)
        return "";
    return dbus_g_error_get_name(const_cast<GError *>(error));
}

// ---- BufferProxy ---------------------------------------------------------------

std::unique_ptr<BufferProxy> BufferProxy::make(const std::string &bus_name, const std::string &path,
                                               ErrorPtr *error)
{
    GError *e = nullptr;
    DBusGProxy *proxy = dbus_g_proxy_new_for_name_owner(system_bus(), bus_name.c_str(),
                                                        path.c_str(), kBufferInterface, &e);
    if (error)
        error->reset(e);
    else if (e)
        g_error_free(e);
    if (!proxy)
        return nullptr;
    return std::unique_ptr<BufferProxy>(new BufferProxy(proxy, bus_name, path));
}

BufferProxy::BufferProxy(DBusGProxy *proxy, std::string bus_name, std::string path)
    : proxy_(proxy), bus_name_(std::move(bus_name)), path_(std::move(path))
{
    destroy_handler_ = g_signal_connect(proxy_, "destroy", G_CALLBACK(on_destroy), this);
    dbus_g_proxy_add_signal(proxy_, kErrorSignal, G_TYPE_STRING, G_TYPE_INVALID);
    dbus_g_proxy_connect_signal(proxy_, kErrorSignal, G_CALLBACK(on_error), this, nullptr);
}

BufferProxy::~BufferProxy()
{
    // A destroyed proxy is dead, and its dispose has dropped every handler:
    // only the reference is left to release.
    if (!destroyed_) {
        dbus_g_proxy_disconnect_signal(proxy_, kErrorSignal, G_CALLBACK(on_error), this);
        g_signal_handler_disconnect(proxy_, destroy_handler_);
    }
    g_object_unref(proxy_);
}

void BufferProxy::on_destroy(DBusGProxy *, gpointer self)
{
    static_cast<BufferProxy *>(self)->destroyed_ = true;
}

void BufferProxy::on_error(DBusGProxy *, const char *message, gpointer self)
{
    static_cast<BufferProxy *>(self)->errors_.push_back(message);
}

void BufferProxy::on_reply(DBusGProxy *proxy, DBusGProxyCall *call, gpointer data)
{
    auto *reply = static_cast<AsyncReply *>(data);
    GError *error = nullptr;
    dbus_g_proxy_end_call(proxy, call, &error, G_TYPE_INVALID);
    reply->error.reset(error);
    reply->done = true;
}

AsyncReply &BufferProxy::begin_play_at(guint64 start_us, const Table &params, int timeout_ms)
{
    replies_.emplace_back();
    TablePtr t = glib_table(params);
    DBusGProxyCall *call = dbus_g_proxy_begin_call_with_timeout(
        proxy_, "PlayAt", on_reply, &replies_.back(), nullptr, timeout_ms, G_TYPE_UINT64, start_us,
        DBUS_TYPE_G_STRING_STRING_HASHTABLE, t.get(), G_TYPE_INVALID);
    return track(call);
}

AsyncReply &BufferProxy::begin(const char *method, int timeout_ms)
{
    replies_.emplace_back();
    DBusGProxyCall *call = dbus_g_proxy_begin_call_with_timeout(
        proxy_, method, on_reply, &replies_.back(), nullptr, timeout_ms, G_TYPE_INVALID);
    return track(call);
}

AsyncReply &BufferProxy::track(DBusGProxyCall *call)
{
    EXPECT_NE(call, nullptr) << "the call could not be issued";
    return replies_.back();
}

ErrorPtr BufferProxy::call(const char *method, int timeout_ms)
{
    GError *error = nullptr;
    dbus_g_proxy_call_with_timeout(proxy_, method, timeout_ms, &error, G_TYPE_INVALID,
                                   G_TYPE_INVALID);
    return ErrorPtr(error);
}

std::unique_ptr<BufferProxy> create_buffer(const std::string &type, const Table &table)
{
    std::string name;
    std::string path;
    ErrorPtr error = factory_create(type, table, &name, &path);
    if (error) {
        ADD_FAILURE() << "Create " << type << ": " << remote_name(error.get()) << " "
                      << error->message;
        return nullptr;
    }
    auto buffer = BufferProxy::make(name, path, &error);
    if (!buffer)
        ADD_FAILURE() << "no proxy for " << name << " " << path << ": " << error->message;
    return buffer;
}

// ---- Files ---------------------------------------------------------------------

std::vector<std::string> TempDir::files(const std::string &sub) const
{
    std::vector<std::string> names;
    const std::string where = sub.empty() ? path() : path() + "/" + sub;
    if (GDir *dir = g_dir_open(where.c_str(), 0, nullptr)) {
        while (const char *name = g_dir_read_name(dir))
            names.push_back(name);
        g_dir_close(dir);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_file(const std::string &path)
{
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return "";
    return text;
}

} // namespace qv::simtest
