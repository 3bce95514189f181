// The buffer service as the plugin sees it: dbus-glib proxies bound to name
// owners on the process's shared system bus connection, calls with the
// plugin's argument types, and a temporary directory for deliveries.
#pragma once

#include <dbus/dbus-glib.h>

#include <list>
#include <memory>
#include <string>
#include <vector>

#include "base/unique.h"
#include "sim/protocol.h"
#include "tests/support/temp_dir.h"

namespace qv::simtest {

using qv::sim::Table;
using ErrorPtr = qv::UniqueError;
using TablePtr = qv::UniqueTable;

// The process's shared connection to the (private) system bus.
DBusGConnection *system_bus();

// A string-to-string GHashTable, as DBUS_TYPE_G_STRING_STRING_HASHTABLE carries it.
TablePtr glib_table(const Table &table);

// "Validate" and "Create" through a fresh factory proxy, synchronous, as the
// plugin makes them. The error is null on success.
ErrorPtr factory_validate(const std::string &type, const Table &table);
ErrorPtr factory_create(const std::string &type, const Table &table, std::string *bus_name,
                        std::string *path);

// The D-Bus error name of a remote error, else "".
std::string remote_name(const GError *error);

// The outcome of an asynchronous call.
struct AsyncReply {
    bool done = false;
    ErrorPtr error;
};

// A buffer proxy as the plugin holds one: bound to the buffer's name owner,
// watching "destroy" and "Error". Released properly: the handlers are
// disconnected before the last reference goes (which cancels calls still
// in flight).
class BufferProxy {
  public:
    // Null, with *error set, when the proxy cannot be made.
    static std::unique_ptr<BufferProxy> make(const std::string &bus_name, const std::string &path,
                                             ErrorPtr *error = nullptr);
    ~BufferProxy();
    BufferProxy(const BufferProxy &) = delete;
    BufferProxy &operator=(const BufferProxy &) = delete;

    DBusGProxy *get() const { return proxy_; }
    const std::string &bus_name() const { return bus_name_; }
    const std::string &path() const { return path_; }
    bool destroyed() const { return destroyed_; }
    const std::vector<std::string> &errors() const { return errors_; }

    // Asynchronous calls; each reply stays valid while the proxy lives.
    AsyncReply &begin_play_at(guint64 start_us, const Table &params = {}, int timeout_ms = 30000);
    AsyncReply &begin(const char *method, int timeout_ms = 30000);
    // A synchronous call without arguments.
    ErrorPtr call(const char *method, int timeout_ms = 30000);

  private:
    BufferProxy(DBusGProxy *proxy, std::string bus_name, std::string path);
    AsyncReply &track(DBusGProxyCall *call);
    static void on_reply(DBusGProxy *proxy, DBusGProxyCall *call, gpointer reply);
    static void on_destroy(DBusGProxy *proxy, gpointer self);
    static void on_error(DBusGProxy *proxy, const char *message, gpointer self);

    DBusGProxy *proxy_;
    std::string bus_name_;
    std::string path_;
    gulong destroy_handler_ = 0;
    bool destroyed_ = false;
    std::vector<std::string> errors_;
    std::list<AsyncReply> replies_;
};

// Creates a buffer of type with table and a proxy for it; fails the test
// (ADD_FAILURE) and returns null when either step fails.
std::unique_ptr<BufferProxy> create_buffer(const std::string &type, const Table &table);

// A directory of its own, removed with what is in it.
class TempDir : public qv::test::TempDir {
  public:
    TempDir() : qv::test::TempDir("qv-sim-test-XXXXXX") {}
    std::string file_url() const { return "file://" + path() + "/"; }
    // The names of the files in sub (relative; "" for the directory itself).
    std::vector<std::string> files(const std::string &sub = "") const;
};

std::string read_file(const std::string &path);

} // namespace qv::simtest
