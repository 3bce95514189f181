#include "buffer/signal_router.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/log.h"
#include "buffer/bus.h"
#include "buffer/bus_call.h"
#include "buffer/service.h"

namespace qv::buffer {

namespace {

constexpr const char *kErrorRule =
    "type='signal',interface='com.vexa.Streamer.Buffer',member='Error'";
constexpr const char *kOwnerRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged'";
constexpr const char *kRules[] = {kErrorRule, kOwnerRule};
constexpr gint64 kRuleRetryUs = 1000 * G_TIME_SPAN_MILLISECOND;

} // namespace

SignalRouter::SignalRouter(Bus &bus) : bus_(bus)
{
    if (!dbus_connection_add_filter(bus_.connection(), filter, this, nullptr))
        out_of_memory("adding a D-Bus filter");
    filter_added_ = true;
}

SignalRouter::~SignalRouter()
{
    if (rules_added_ && dbus_connection_get_is_connected(bus_.connection()))
        for (const char *rule : kRules)
            dbus_bus_remove_match(bus_.connection(), rule, nullptr);
    if (filter_added_)
        dbus_connection_remove_filter(bus_.connection(), filter, this);
}

bool SignalRouter::ensure_rules()
{
    if (rules_added_)
        return true;
    const gint64 now = g_get_monotonic_time();
    if (last_rule_attempt_us_ != 0 && now - last_rule_attempt_us_ < kRuleRetryUs)
        return false;
    last_rule_attempt_us_ = now;
    size_t added = 0;
    for (const char *rule : kRules) {
        DBusError error;
        dbus_error_init(&error);
        dbus_bus_add_match(bus_.connection(), rule, &error);
        if (dbus_error_is_set(&error)) {
            QV_WARNING("The bus refused the match rule \"%s\": %s; no buffer is connected until "
                       "it is taken",
                       rule, error.message);
            dbus_error_free(&error);
            break;
        }
        ++added;
    }
    if (added < std::size(kRules)) {
        for (size_t i = 0; i < added; ++i)
            dbus_bus_remove_match(bus_.connection(), kRules[i], nullptr);
        return false;
    }
    rules_added_ = true;
    // The owner rule is in place: every change from here on is seen.
    learn_service_owner();
    return true;
}

void SignalRouter::learn_service_owner()
{
    if (!name_owner(bus_.connection(), kServiceName, service_owner_, nullptr))
        service_owner_.clear();
}

Registration SignalRouter::add_route(const char *sender, const char *path, RouteHandlers handlers,
                                     void *data)
{
    const guint64 id = next_route_++;
    routes_.emplace(id, Route{sender, path, handlers, data});
    by_sender_.emplace(sender, id);
    return Registration(bus_.shared_from_this(), withdraw, id);
}

void SignalRouter::withdraw(Bus &bus, guint64 id)
{
    bus.router().remove_route(id);
}

void SignalRouter::remove_route(guint64 id)
{
    auto it = routes_.find(id);
    if (it == routes_.end())
        return;
    auto [first, last] = by_sender_.equal_range(it->second.sender);
    for (auto s = first; s != last; ++s)
        if (s->second == id) {
            by_sender_.erase(s);
            break;
        }
    routes_.erase(it);
}

DBusHandlerResult SignalRouter::filter(DBusConnection *, DBusMessage *message, void *self)
{
    // A handler may release the last link, and with it the connection's side.
    auto *router = static_cast<SignalRouter *>(self);
    std::shared_ptr<Bus> keep = router->bus_.shared_from_this();
    router->handle(message);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void SignalRouter::handle(DBusMessage *message)
{
    if (dbus_message_get_type(message) != DBUS_MESSAGE_TYPE_SIGNAL)
        return;
    if (dbus_message_is_signal(message, DBUS_INTERFACE_DBUS, "NameOwnerChanged")) {
        // Only the bus itself speaks for names.
        if (g_strcmp0(dbus_message_get_sender(message), DBUS_SERVICE_DBUS) != 0)
            return;
        const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
        if (dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_STRING,
                                  &old_owner, DBUS_TYPE_STRING, &new_owner, DBUS_TYPE_INVALID))
            name_owner_changed(name, new_owner);
        return;
    }
    if (dbus_message_is_signal(message, DBUS_INTERFACE_LOCAL, "Disconnected")) {
        service_owner_.clear();
        crashed(nullptr);
        return;
    }
    if (!dbus_message_is_signal(message, kBufferInterface, "Error") ||
        !dbus_message_has_signature(message, "s"))
        return;
    const char *sender = dbus_message_get_sender(message);
    const char *path = dbus_message_get_path(message);
    const char *text = nullptr;
    if (!sender || !path ||
        !dbus_message_get_args(message, nullptr, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID))
        return;
    std::vector<guint64> ids;
    auto [first, last] = by_sender_.equal_range(sender);
    for (auto it = first; it != last; ++it)
        if (routes_.at(it->second).path == path)
            ids.push_back(it->second);
    std::sort(ids.begin(), ids.end());
    // Each in the order its buffer was connected; one that a handler
    // before it removed is passed over.
    for (guint64 id : ids) {
        auto it = routes_.find(id);
        if (it != routes_.end())
            it->second.handlers.error(it->second.data, text);
    }
}

void SignalRouter::name_owner_changed(const char *name, const char *new_owner)
{
    if (g_strcmp0(name, kServiceName) == 0)
        service_owner_ = new_owner ? new_owner : "";
    if (name && name[0] == ':' && (!new_owner || !*new_owner))
        crashed(name);
}

void SignalRouter::crashed(const char *sender)
{
    std::vector<guint64> ids;
    if (sender) {
        auto [first, last] = by_sender_.equal_range(sender);
        for (auto it = first; it != last; ++it)
            ids.push_back(it->second);
    } else {
        for (const auto &[id, entry] : routes_)
            ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    for (guint64 id : ids) {
        auto it = routes_.find(id);
        if (it == routes_.end())
            continue;
        // The route goes first: the buffer is gone whatever its handler does.
        const Route entry = it->second;
        remove_route(id);
        entry.handlers.crashed(entry.data);
    }
}

} // namespace qv::buffer
