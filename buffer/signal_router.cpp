/*
 * Watches a connection's incoming messages and passes buffer errors and owner losses to the routes
 * registered for them. ensure_rules has the bus deliver the signals, add_route registers handlers
 * for a sender and path, and filter feeds each message to handle. Owner losses come from
 * NameOwnerChanged or from the periodic check of watched names, and both go through
 * name_owner_changed. Handlers may remove routes or drop the last reference to the Bus, so
 * dispatch works on a copied list of ids while the callbacks hold a reference.
 */
#include "buffer/signal_router.h"

#include <algorithm>
#include <vector>

#include "base/log.h"
#include "base/utf8_text.h"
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
    // On a closed connection there is no bus left to remove the rules from. The null error makes
    // libdbus send the removal without waiting for a reply.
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
    // Adding a rule blocks until the bus replies, so failed attempts are spaced out. After a
    // failure at 5.0 s, a call at 5.4 s returns false without asking the bus, and one at 6.0 s
    // tries again. Zero means no attempt yet.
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
                       rule, log_text(error.message).c_str());
            dbus_error_free(&error);
            break;
        }
        ++added;
    }
    // The rules are taken together or not at all. If the second is refused, added is 1 and the
    // first is withdrawn, so the next attempt does not add it twice.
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
    // A failed lookup counts as no owner, so an outdated one is not kept.
    if (!name_owner(bus_.connection(), kServiceName, service_owner_, nullptr))
        service_owner_.clear();
}

Registration SignalRouter::add_route(const char *sender, const char *path, RouteHandlers handlers,
                                     void *data)
{
    // Ids grow with each route, so sorting by id later gives the order of connection. The id goes
    // into both maps, which have to stay in step: handle looks up with at() the ids it finds in
    // by_sender_.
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
    // An unknown id is ignored, because crashed may have removed the route before its holder
    // withdraws it.
    auto it = routes_.find(id);
    if (it == routes_.end())
        return;
    auto [first, last] = by_sender_.equal_range(it->second.sender);
    // Several routes can share a sender, so only the pair with this id goes. The erase invalidates
    // s, hence the break.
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
    // The connection is shared with other users, so each message is passed on even when a route
    // has handled it.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void SignalRouter::handle(DBusMessage *message)
{
    // The late reply of a call given up on, or of one whose first reply
    // came from another connection: the bus counts it no more.
    if (bus_.budget().take_late_reply(message))
        return;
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
    // libdbus raises this signal locally when the connection closes. No owner can be reached after
    // that, so every route is ended, whatever its sender.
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
    // The ids are copied out first because a handler may add or remove routes, which would
    // invalidate an iterator into by_sender_.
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
    // Only unique names, which start with a colon, stand for a connection. For ":1.42" with an
    // empty new owner the peer has left; a well-known name changing hands ends no route here.
    if (name && name[0] == ':' && (!new_owner || !*new_owner)) {
        crashed(name);
        // The bus counts no reply from it any more.
        const std::string gone = name;
        // The left buffers go first: they cancel their calls and give back those slots without
        // pumping. The budget then frees the slots of the calls given up on and hands all of them
        // to the waiting calls.
        bus_.left_buffers().callee_left(gone);
        bus_.budget().callee_left(gone);
        watched_.erase(gone);
        bus_.hold_while_counted();
    }
}

void SignalRouter::watch_owner(const std::string &name)
{
    // Watches are counted per name: two watches of ":1.42" need two unwatch_owner calls before it
    // is dropped. One timer serves all names, so it is armed only if it is not already running.
    if (watched_[name]++ == 0 && !owner_check_.pending())
        owner_check_.adopt(g_timeout_add(kOwnerCheckMs, on_owner_check, this));
}

void SignalRouter::unwatch_owner(const std::string &name)
{
    auto it = watched_.find(name);
    // The name may be gone already, since name_owner_changed erases it whatever its count, and
    // unwatching it then does nothing.
    if (it != watched_.end() && --it->second == 0)
        watched_.erase(it);
    // With no name left to watch, the timer has no work and is stopped.
    if (watched_.empty())
        owner_check_.remove();
}

gboolean SignalRouter::on_owner_check(gpointer data)
{
    auto *self = static_cast<SignalRouter *>(data);
    if (self->watched_.empty()) {
        self->owner_check_.ended();
        return G_SOURCE_REMOVE;
    }
    // dbus-glib's own time-out for a GetNameOwner.
    constexpr int kAnswerMs = 2000;
    for (const auto &watched : self->watched_) {
        const std::string &name = watched.first;
        // A name whose last question is still unanswered is skipped, so a slow bus does not pile
        // up checks for it.
        if (std::any_of(self->checks_.begin(), self->checks_.end(),
                        [&name](const auto &c) { return c->name == name; }))
            continue;
        UniqueMessage call =
            method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
        append_string(call.get(), name.c_str());
        // The check lives on the heap because on_owner_answer gets its address, which has to stay
        // the same while checks_ grows or shrinks.
        auto check = std::make_unique<OwnerCheck>(OwnerCheck{self, name, PendingCall()});
        // A call to the bus itself: the bus counts no reply for it.
        check->call = send_with_reply(self->bus_.connection(), call.get(), kAnswerMs,
                                      on_owner_answer, check.get());
        // If nothing was sent, the check is freed here and the name is asked about again at the
        // next tick.
        if (check->call)
            self->checks_.push_back(std::move(check));
    }
    return G_SOURCE_CONTINUE;
}

void SignalRouter::on_owner_answer(DBusPendingCall *pending, void *data)
{
    auto *check = static_cast<OwnerCheck *>(data);
    SignalRouter *self = check->router;
    std::shared_ptr<Bus> keep = self->bus_.shared_from_this();
    UniqueMessage reply = steal_reply(pending);
    // Copied because the next line frees the check, and its pending call with it, while the name
    // is still needed.
    const std::string name = check->name;
    std::erase_if(self->checks_, [check](const auto &owned) { return owned.get() == check; });
    // Only the bus's own "no owner" counts; no answer asks again next time.
    if (reply && reply_from(reply.get(), name) == ReplyFrom::Bus &&
        dbus_message_is_error(reply.get(), DBUS_ERROR_NAME_HAS_NO_OWNER))
        self->name_owner_changed(name.c_str(), "");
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
    // Handlers run in the order the routes were added, for one sender as for all of them.
    std::sort(ids.begin(), ids.end());
    for (guint64 id : ids) {
        auto it = routes_.find(id);
        if (it == routes_.end())
            continue;
        // The route goes first: the buffer is gone whatever its handler does.
        const Route entry = it->second;
        // entry is a copy because this destroys the stored route while its handler is still to be
        // called. With the route already gone, a handler that withdraws its own registration finds
        // nothing to remove.
        remove_route(id);
        entry.handlers.crashed(entry.data);
    }
}

} // namespace qv::buffer
