// The raw counterparts: the same buffer service calls made straight with
// dbus-glib, on the process's shared system bus connection (the one the
// plugin uses), with the same arguments and time-outs.
#pragma once

#include <dbus/dbus-glib.h>

#include <memory>
#include <string>

#include "bench/actions.h"
#include "sim/protocol.h"

namespace qv::bench {

// A buffer made by the raw client: a name-owner proxy watched for "destroy"
// and "Error", as the plugin watches its own.
class RawBuffer {
  public:
    RawBuffer(DBusGProxy *proxy);
    ~RawBuffer();
    RawBuffer(const RawBuffer &) = delete;
    RawBuffer &operator=(const RawBuffer &) = delete;

    DBusGProxy *proxy() const { return proxy_; }
    // Replies to calls begun on this buffer so far.
    int replies = 0;
    int failures = 0;
    // Replies to every raw buffer's calls.
    static int all_replies;

  private:
    DBusGProxy *proxy_;
    gulong destroy_handler_;
};

class RawClient {
  public:
    RawClient();
    ~RawClient();
    RawClient(const RawClient &) = delete;
    RawClient &operator=(const RawClient &) = delete;

    DBusGConnection *bus() const { return bus_; }

    // A reconnect tick's work: factory proxy, Create (synchronous, 30000 ms)
    // with type and table, buffer proxy, "destroy" handler, "Error" signal.
    // NULL when any step fails.
    std::unique_ptr<RawBuffer> connect(const char *type, GHashTable *table);
    // PlayAt (t = now, table; 30000 ms) and Reset (no time-out), asynchronous:
    // buffer.replies counts the answers. False when not issued.
    bool begin_play_at(RawBuffer &buffer, GHashTable *table);
    bool begin_reset(RawBuffer &buffer);
    // The same PlayAt made with libdbus itself on the same connection, as
    // the plugin makes its own: the message and the call, no dbus-glib.
    bool begin_play_at_libdbus(RawBuffer &buffer, GHashTable *table);
    // A factory proxy made for this call, Validate (synchronous, 30000 ms)
    // with type and table, the proxy released.
    bool validate(const char *type, GHashTable *table);
    // A method without arguments, synchronous, 30000 ms.
    bool call(RawBuffer &buffer, const char *method);
    // A name-owner lookup of the buffer service (fails while it is absent).
    bool lookup_service();

  private:
    DBusGConnection *bus_;
};

// A table of the simulator's record, as dbus-glib sends it.
UniqueTable table_of(const qv::sim::Table &entries);

} // namespace qv::bench
