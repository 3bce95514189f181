// The connection's signal routing: the plugin's few broad match rules, added
// once, and a connection filter that routes each buffer's "Error" and the
// loss of its owner to the holder of its route, by sender and object path.
// It also follows the owner of the buffer service's name.
#pragma once

#include <dbus/dbus.h>
#include <glib.h>

#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/unique.h"
#include "buffer/pending_call.h"
#include "buffer/registration.h"

namespace qv::buffer {

// How often the owners of buffers with calls in flight that have no
// time-out are asked of the bus, in case their leaving was not heard of.
constexpr guint kOwnerCheckMs = 30000;

struct RouteHandlers {
    void (*error)(void *data, const char *message);
    void (*crashed)(void *data);
};

class SignalRouter {
  public:
    // Adds the connection filter of bus.
    explicit SignalRouter(Bus &bus);
    SignalRouter(const SignalRouter &) = delete;
    SignalRouter &operator=(const SignalRouter &) = delete;
    // Removes the match rules and the filter.
    ~SignalRouter();

    // Adds the match rules unless they are in place, and learns the
    // service's owner. A rule the bus refuses is logged; the attempt is
    // repeated at most once per retry period.
    bool ensure_rules();
    // The unique name that owns the service name; empty while none does.
    const std::string &service_owner() const { return service_owner_; }

    // The buffer at sender (a unique name) and path: its "Error" goes to
    // handlers.error, the loss of its owner (or of the connection) to
    // handlers.crashed, after which the route is gone.
    Registration add_route(const char *sender, const char *path, RouteHandlers handlers,
                           void *data);

    // Owners asked of the bus every kOwnerCheckMs while watched: one found
    // gone has left the bus, whatever the bus dropped of its leaving (a
    // connection's queue that others fill makes the bus drop what it sends
    // there).
    void watch_owner(const std::string &name);
    void unwatch_owner(const std::string &name);

  private:
    struct Route {
        std::string sender;
        std::string path;
        RouteHandlers handlers;
        void *data;
    };

    static DBusHandlerResult filter(DBusConnection *, DBusMessage *message, void *self);
    static void withdraw(Bus &bus, guint64 id);
    void handle(DBusMessage *message);
    void name_owner_changed(const char *name, const char *new_owner);
    void crashed(const char *sender);
    void remove_route(guint64 id);
    void learn_service_owner();
    static gboolean on_owner_check(gpointer self);
    static void on_owner_answer(DBusPendingCall *pending, void *check);

    struct OwnerCheck {
        SignalRouter *router;
        std::string name;
        PendingCall call;
    };

    Bus &bus_;
    bool filter_added_ = false;
    bool rules_added_ = false;
    gint64 last_rule_attempt_us_ = 0;
    std::string service_owner_;
    guint64 next_route_ = 1;
    std::unordered_map<guint64, Route> routes_;
    std::unordered_multimap<std::string, guint64> by_sender_;
    std::unordered_map<std::string, size_t> watched_;
    std::list<std::unique_ptr<OwnerCheck>> checks_;
    SourceId owner_check_;
};

} // namespace qv::buffer
