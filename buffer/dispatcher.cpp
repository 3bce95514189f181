/*
 * Routes Error signals and lost owners to the buffers of one connection, sends Creates from a
 * queue and retries Destroys that are left over. Creates, retried Destroys and call_counted share
 * one counter, replies_: an answer from the callee or the bus gives the slot back, while a
 * time-out leaves it taken. Answers that no pending call awaits any more reach the filter, which
 * looks them up in counted_ by serial. Freed slots pass through pump(), which serves waiters
 * before Creates. While replies_ is above zero or left_ has entries, the dispatcher holds a
 * reference to itself.
 */
#include "buffer/dispatcher.h"

#include <algorithm>
#include <vector>

#include "buffer/bus_call.h"
#include "buffer/service.h"
#include "base/utf8_text.h"

namespace qv::buffer {

namespace {

constexpr const char *kErrorRule =
    "type='signal',interface='com.vexa.Streamer.Buffer',member='Error'";
constexpr const char *kOwnerRule =
    "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
    "interface='org.freedesktop.DBus',member='NameOwnerChanged'";
constexpr const char *kRules[] = {kErrorRule, kOwnerRule};
// G_TIME_SPAN_MILLISECOND is 1000, so this is 1,000,000 microseconds, or one second, in the unit
// of g_get_monotonic_time.
constexpr gint64 kRuleRetryUs = 1000 * G_TIME_SPAN_MILLISECOND;

std::unordered_map<DBusConnection *, std::weak_ptr<Dispatcher>> &registry()
{
    // The process's, as the connections are; never destroyed, so that no
    // dispatcher outlives it at exit.
    static auto *map = new std::unordered_map<DBusConnection *, std::weak_ptr<Dispatcher>>();
    return *map;
}

} // namespace

// One Create from its request to its answer. requests_ owns it, while queue_, unsent_, the pending
// call and the late handler refer to it by plain pointer, so it must not be freed while one of
// them may still use it.
class CreateRequest {
  public:
    Dispatcher *owner = nullptr;
    CreateBuilder build = nullptr;
    PendingCall call;
    std::string callee;       // the service's owner it went to
    dbus_uint32_t serial = 0; // once sent
    CreateHandler handler = nullptr;
    void *data = nullptr; // NULL once the instance let go
    // Set once the instance let go of a sent Create: the dispatcher stays
    // until the answer comes, to destroy the buffer it made.
    std::shared_ptr<Dispatcher> keep_alive;
};

// A buffer whose Destroy is to be sent again.
class LeftBuffer final : public BudgetWaiter {
  public:
    LeftBuffer(Dispatcher *d, std::string o, std::string p)
        : dispatcher(d), owner(std::move(o)), path(std::move(p))
    {
    }
    // Sends the Destroy on a slot already counted in replies_. False means nothing went out, and
    // the caller then takes the slot back.
    bool budget_granted() override;
    static void on_answer(DBusPendingCall *pending, void *self);
    static void on_late(void *self, DBusMessage *reply);
    void answered(DBusMessage *reply);

    Dispatcher *dispatcher;
    std::string owner;
    std::string path;
    PendingCall call;
    dbus_uint32_t serial = 0;
    bool waiting = false; // for a slot
    bool counted = false; // its Destroy went out and is not answered yet
};

// A question to the bus whether a watched owner is still there.
class OwnerCheck {
  public:
    Dispatcher *dispatcher = nullptr;
    std::string name;
    PendingCall call;
    static void on_answer(DBusPendingCall *pending, void *self);
};

// The source's id becomes 0, which marks it as empty, so the route is removed once however often
// the handle is moved.
Route::Route(Route &&other) noexcept
    : dispatcher_(std::move(other.dispatcher_)), id_(std::exchange(other.id_, 0))
{
}

Route &Route::operator=(Route &&other) noexcept
{
    if (this != &other) {
        reset();
        dispatcher_ = std::move(other.dispatcher_);
        id_ = std::exchange(other.id_, 0);
    }
    return *this;
}

void Route::reset()
{
    // The route is removed before the reference is dropped, since that reference may be the last
    // one keeping the dispatcher alive.
    if (id_ != 0)
        dispatcher_->remove_route(std::exchange(id_, 0));
    dispatcher_.reset();
}

CreateTicket::CreateTicket(CreateTicket &&other) noexcept
    : dispatcher_(std::move(other.dispatcher_)), request_(std::exchange(other.request_, nullptr))
{
}

CreateTicket &CreateTicket::operator=(CreateTicket &&other) noexcept
{
    if (this != &other) {
        // Lets go of the Create this ticket already holds before taking over the other's;
        // otherwise nothing would abandon it.
        reset();
        dispatcher_ = std::move(other.dispatcher_);
        request_ = std::exchange(other.request_, nullptr);
    }
    return *this;
}

void CreateTicket::reset()
{
    if (request_)
        dispatcher_->abandon(std::exchange(request_, nullptr));
    dispatcher_.reset();
}

std::shared_ptr<Dispatcher> Dispatcher::of(DBusConnection *connection)
{
    auto &map = registry();
    auto it = map.find(connection);
    if (it != map.end())
        if (auto live = it->second.lock())
            return live;
    auto made = std::make_shared<Dispatcher>(connection);
    map[connection] = made;
    return made;
}

Dispatcher::Dispatcher(DBusConnection *connection) : connection_(dbus_connection_ref(connection))
{
    // libdbus keeps a plain pointer to this object and no reference, so the destructor has to
    // remove the filter.
    if (!dbus_connection_add_filter(connection_.get(), filter, this, nullptr))
        g_error("%sout of memory adding a D-Bus filter", "");
    filter_added_ = true;
}

Dispatcher::~Dispatcher()
{
    // Abandoned Creates still in flight are cancelled with their requests.
    queue_.clear();
    // queue_ holds plain pointers into requests_, so it is emptied first.
    requests_.clear();
    // On a closed connection the rules went with it, and there is nobody to send the removal to.
    if (rules_added_ && dbus_connection_get_is_connected(connection_.get()))
        for (const char *rule : kRules)
            dbus_bus_remove_match(connection_.get(), rule, nullptr);
    if (filter_added_)
        dbus_connection_remove_filter(connection_.get(), filter, this);
    auto &map = registry();
    auto it = map.find(connection_.get());
    // A live entry is that of a newer dispatcher made for the same connection, and stays.
    if (it != map.end() && it->second.expired())
        map.erase(it);
}

// Adds both match rules or neither, and returns whether they are in place. A refusal is remembered
// for a second: a call 400 ms after a failed attempt returns false without asking the bus, one
// after 1000 ms asks again.
bool Dispatcher::ensure_rules()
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
        // With an error passed in, libdbus waits for the bus's answer, so a refusal is known here.
        // The removals pass none and do not wait.
        dbus_bus_add_match(connection_.get(), rule, &error);
        if (dbus_error_is_set(&error)) {
            g_warning("%sThe bus refused the match rule \"%s\": %s; no buffer is connected until "
                      "it is taken",
                      "", rule, log_text(error.message).c_str());
            dbus_error_free(&error);
            break;
        }
        ++added;
    }
    // If the second rule is refused, added is 1 and the first is taken back, so the next attempt
    // starts from none and does not add it twice.
    if (added < std::size(kRules)) {
        for (size_t i = 0; i < added; ++i)
            dbus_bus_remove_match(connection_.get(), kRules[i], nullptr);
        return false;
    }
    rules_added_ = true;
    // The owner rule is in place: every change from here on is seen.
    learn_service_owner();
    return true;
}

void Dispatcher::learn_service_owner()
{
    // An empty owner stands for no service: send_queued then answers Creates as failed, until a
    // NameOwnerChanged brings an owner.
    if (!name_owner(connection_.get(), kServiceName, service_owner_, nullptr))
        service_owner_.clear();
}

Route Dispatcher::add_route(const char *sender, const char *path, RouteHandlers handlers,
                            void *data)
{
    // Ids grow with each route and are not reused, so sorting by id gives the order in which
    // routes were added, and an old id cannot reach a newer route.
    const guint64 id = next_route_++;
    routes_.emplace(id, RouteEntry{sender, path, handlers, data});
    by_sender_.emplace(sender, id);
    return Route(shared_from_this(), id);
}

void Dispatcher::remove_route(guint64 id)
{
    auto it = routes_.find(id);
    if (it == routes_.end())
        return;
    // Several routes can share a sender, so the index entry with this very id is searched for;
    // erasing by key would drop the others as well.
    auto [first, last] = by_sender_.equal_range(it->second.sender);
    for (auto s = first; s != last; ++s)
        if (s->second == id) {
            by_sender_.erase(s);
            break;
        }
    routes_.erase(it);
}

DBusHandlerResult Dispatcher::filter(DBusConnection *, DBusMessage *message, void *self)
{
    // A handler may release the last instance, and with it this dispatcher.
    std::shared_ptr<Dispatcher> keep = static_cast<Dispatcher *>(self)->shared_from_this();
    keep->handle(message);
    // The message is left for other filters on the connection, whatever was done with it here.
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

void Dispatcher::handle(DBusMessage *message)
{
    CountedReplies::Entry ended;
    if (counted_.take_reply(message, ended)) {
        // The late reply of a call given up on, or of one whose first
        // reply came from another connection: the bus counts it no more.
        end_counted(ended, message);
        return;
    }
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
    // Made by libdbus itself when the connection closes. No owner can be reached any more, so
    // every route is told and later Creates fail.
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
    // The ids are gathered before any handler runs, because a handler may add or remove routes and
    // so invalidate iterators into by_sender_ and routes_.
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

void Dispatcher::name_owner_changed(const char *name, const char *new_owner)
{
    // Set before crashed() runs its handlers, so that a Create requested from one of them does not
    // go to the owner that left.
    if (g_strcmp0(name, kServiceName) == 0)
        service_owner_ = new_owner ? new_owner : "";
    // Names starting with ':' are unique names, which a bus does not hand out twice, so losing the
    // owner means that the connection is gone. A well-known name such as the service's may just
    // pass to another owner, and ends no route.
    if (name && name[0] == ':' && (!new_owner || !*new_owner)) {
        crashed(name);
        callee_left(name);
    }
}

void Dispatcher::callee_left(const std::string &name)
{
    // The bus stops counting the replies it awaited from name.
    size_t creates = 0;
    const size_t ended = counted_.callee_left(name, creates);
    // Clamped, so that the unsigned counters stop at zero: with in_flight_ 1 and creates 2, one is
    // subtracted.
    in_flight_ -= std::min(in_flight_, creates);
    replies_ -= std::min(replies_, ended);
    for (auto it = left_.begin(); it != left_.end();) {
        LeftBuffer *left = it->get();
        if (left->owner != name) {
            ++it;
            continue;
        }
        // Its Destroy in flight is answered by the bus: the slot comes back
        // with that answer, or has come back above.
        if (left->counted)
            counted_.drop_handler(left->serial);
        if (left->waiting)
            forget_waiter(left);
        // This Destroy is pending here and has no entry in counted_, so the count above does not
        // include its slot.
        if (left->call) {
            // The bus counts it no more; its answer to it is dropped.
            left->call.reset();
            replies_ -= std::min<size_t>(replies_, 1);
        }
        it = left_.erase(it);
    }
    // The name will not come back. If it was the last one watched, the check timer ends itself at
    // its next tick.
    watched_.erase(name);
    if (ended > 0)
        pump();
    hold_while_counted();
}

void Dispatcher::end_counted(const CountedReplies::Entry &ended, DBusMessage *reply)
{
    // The counters go down before the handler runs, so whatever the handler requests sees the slot
    // as free. Entries without a handler just drop the reply.
    if (ended.create && in_flight_ > 0)
        --in_flight_;
    if (replies_ > 0)
        --replies_;
    if (ended.handler)
        ended.handler(ended.data, reply);
    pump();
    hold_while_counted();
}

UniqueMessage Dispatcher::call_counted(DBusMessage *message, const std::string &callee,
                                       int timeout_ms, GError **error, int n_results)
{
    // Uses reserve_blocking because the main loop stands still during this call, so waiting in the
    // queue for a slot could not succeed.
    if (!reserve_blocking()) {
        g_set_error(error, DBUS_GERROR, DBUS_GERROR_LIMITS_EXCEEDED,
                    "Not sent: the %zu replies the plugin may await on the bus connection are "
                    "taken",
                    kReplyBudget);
        return nullptr;
    }
    // The slot given back below may be what held the dispatcher, which is still used after that.
    std::shared_ptr<Dispatcher> keep = shared_from_this();
    dbus_uint32_t serial = 0;
    UniqueMessage reply = block_for_reply(connection_.get(), message, timeout_ms, &serial);
    if (!reply) {
        release_reply();
        g_set_error(error, DBUS_GERROR, DBUS_GERROR_DISCONNECTED,
                    "Disconnected from D-Bus (or argument error during call)");
        return nullptr;
    }
    switch (reply_from(reply.get(), callee)) {
    case ReplyFrom::Other:
        // Given up on; the callee's own reply ends its slot.
        keep_counted(serial, callee);
        g_set_error(error, DBUS_GERROR, DBUS_GERROR_FAILED,
                    "Dropped a reply from %s: the call went to %s",
                    log_text(dbus_message_get_sender(reply.get())).c_str(),
                    log_text(callee.c_str()).c_str());
        return nullptr;
    case ReplyFrom::TimeOut:
        // The callee may still answer: the slot stays taken until it does or leaves. The caller
        // gets the time-out now, as the GError read_reply makes of it.
        keep_counted(serial, callee);
        break;
    case ReplyFrom::Callee:
    case ReplyFrom::Bus:
        release_reply();
        break;
    }
    const char *results[2] = {};
    if (n_results > 2 || !read_reply(reply.get(), n_results, results, error))
        return nullptr;
    return reply;
}

void Dispatcher::keep_counted(dbus_uint32_t serial, const std::string &callee, LateHandler handler,
                              void *data)
{
    // Leaves replies_ as it is: the slot the call took simply passes to this entry, and
    // end_counted or callee_left gives it back.
    counted_.add(serial, {callee, false, handler, data});
}

void Dispatcher::hold_while_counted()
{
    if (replies_ > 0 || !left_.empty()) {
        if (!hold_)
            hold_ = shared_from_this();
        return;
    }
    // Every caller holds a reference of its own meanwhile.
    hold_.reset();
}

void Dispatcher::crashed(const char *sender)
{
    std::vector<guint64> ids;
    if (sender) {
        auto [first, last] = by_sender_.equal_range(sender);
        for (auto it = first; it != last; ++it)
            ids.push_back(it->second);
    } else {
        // Without a sender the whole connection is lost, so the routes of every sender are
        // collected.
        for (const auto &[id, entry] : routes_)
            ids.push_back(id);
    }
    std::sort(ids.begin(), ids.end());
    for (guint64 id : ids) {
        auto it = routes_.find(id);
        if (it == routes_.end())
            continue;
        // The route goes first: the buffer is gone whatever its handler does.
        const RouteEntry entry = it->second;
        // Erases the map's entry, so what is called next is the copy made above.
        remove_route(id);
        entry.handlers.crashed(entry.data);
    }
}

CreateTicket Dispatcher::request_create(CreateBuilder build, CreateHandler handler, void *data)
{
    auto request = std::make_unique<CreateRequest>();
    request->owner = this;
    request->build = build;
    request->handler = handler;
    request->data = data;
    CreateRequest *r = request.get();
    requests_.push_back(std::move(request));
    queue_.push_back(r);
    CreateTicket ticket(shared_from_this(), r);
    // May run build before request_create returns, so data must be ready by then. The handler is
    // not called from here: a Create that cannot be sent is answered from an idle callback.
    send_queued();
    return ticket;
}

bool Dispatcher::reserve_reply()
{
    // Refused while others wait, even if a slot is free, so that a newcomer does not overtake the
    // queue; the caller then joins it with wait_for_reply.
    if (!waiters_.empty())
        return false;
    return reserve_blocking();
}

bool Dispatcher::reserve_blocking()
{
    if (replies_ >= kReplyBudget)
        return false;
    ++replies_;
    // A counted reply keeps the dispatcher alive from here on, even if its last user lets go
    // before the answer.
    hold_while_counted();
    return true;
}

void Dispatcher::wait_for_reply(BudgetWaiter *waiter)
{
    waiters_.push_back(waiter);
}

void Dispatcher::forget_waiter(BudgetWaiter *waiter)
{
    std::erase(waiters_, waiter);
}

void Dispatcher::release_reply()
{
    if (replies_ > 0)
        --replies_;
    pump();
    // Comes last, as pump() may have taken the slot again, and dropping the self-reference too
    // early would lose count of it.
    hold_while_counted();
}

void Dispatcher::pump()
{
    // Calls on buffers first, in their order; then the Creates.
    while (replies_ < kReplyBudget && !waiters_.empty()) {
        BudgetWaiter *waiter = waiters_.front();
        waiters_.pop_front();
        // Counted before the waiter is asked, since it may send at once. With one slot free and
        // two waiters, a first one that sends nothing gives it back and the second gets it.
        ++replies_;
        if (!waiter->budget_granted())
            --replies_;
    }
    send_queued();
}

void Dispatcher::send_queued()
{
    // Needs a free Create slot and a free reply slot, with no waiter left: a Create does not take
    // a slot that a call on a buffer waits for.
    while (in_flight_ < kCreateSlots && !queue_.empty() && replies_ < kReplyBudget &&
           waiters_.empty()) {
        CreateRequest *r = queue_.front();
        queue_.pop_front();
        // Made now, for the service's owner of now.
        UniqueMessage message;
        if (!service_owner_.empty())
            message = r->build(r->data, service_owner_.c_str());
        if (message) {
            r->call = send_with_reply(connection_.get(), message.get(), kCallTimeoutMs,
                                      on_create_answer, r);
            // Valid after the send, which assigns it. It is the key under which a late answer is
            // found.
            r->serial = dbus_message_get_serial(message.get());
            r->callee = service_owner_;
        }
        if (r->call) {
            ++in_flight_;
            ++replies_;
            continue;
        }
        // Not sent: no owner, a table that cannot be sent, or the connection
        // is gone. Answered as a failure, from the main loop.
        unsent_.push_back(r);
        // One idle callback serves every Create that failed before it runs.
        if (!unsent_idle_.pending())
            unsent_idle_.adopt(g_idle_add(on_unsent, this));
    }
    hold_while_counted();
}

void Dispatcher::on_create_answer(DBusPendingCall *, void *data)
{
    // A request is owned by its dispatcher and cancelled with it: both are
    // alive here.
    auto *r = static_cast<CreateRequest *>(data);
    Dispatcher *self = r->owner;
    // The handler called from answer() may drop the last outside reference, and self is used after
    // it.
    std::shared_ptr<Dispatcher> keep = self->shared_from_this();
    UniqueMessage reply = steal_reply(r->call.get());
    switch (reply_from(reply.get(), r->callee)) {
    case ReplyFrom::Callee:
    case ReplyFrom::Bus:
        // The answer came from the service or the bus, so both the Create slot and the reply slot
        // are free again.
        --self->in_flight_;
        if (self->replies_ > 0)
            --self->replies_;
        break;
    case ReplyFrom::TimeOut:
        // Failed here; the bus counts it until the service answers.
        self->counted_.add(r->serial, {r->callee, true, nullptr, nullptr});
        break;
    case ReplyFrom::Other:
        // Not the service's: the Create waits on for the service's answer.
        g_warning("%sDropped a reply from %s to a Create sent to %s", "",
                  log_text(dbus_message_get_sender(reply.get())).c_str(),
                  log_text(r->callee.c_str()).c_str());
        // The pending call is used up by the wrong reply, so the real answer will come through the
        // filter. The request stays in requests_, its slots still counted.
        r->call.reset();
        self->counted_.add(r->serial, {r->callee, true, on_late_create, r});
        return;
    }
    self->answer(r, std::move(reply));
    self->pump();
    self->hold_while_counted();
}

gboolean Dispatcher::on_unsent(gpointer data)
{
    auto *self = static_cast<Dispatcher *>(data);
    std::shared_ptr<Dispatcher> keep = self->shared_from_this();
    self->unsent_idle_.ended();
    // Moved out first: a handler may request another Create that fails, which then goes into a
    // fresh list with an idle callback of its own.
    std::deque<CreateRequest *> unsent = std::move(self->unsent_);
    self->unsent_.clear();
    for (CreateRequest *r : unsent)
        self->answer(r, nullptr);
    return G_SOURCE_REMOVE;
}

void Dispatcher::on_late_create(void *data, DBusMessage *reply)
{
    auto *r = static_cast<CreateRequest *>(data);
    // end_counted has already given back both slots, so none is released here. The extra reference
    // is for UniqueMessage, which releases one, while the filter's message stays libdbus's.
    r->owner->answer(r, UniqueMessage(dbus_message_ref(reply)));
}

void Dispatcher::answer(CreateRequest *r, UniqueMessage reply)
{
    auto it = std::find_if(requests_.begin(), requests_.end(),
                           [r](const auto &owned) { return owned.get() == r; });
    if (it == requests_.end())
        return;
    // Taken out of requests_ before the handler runs, so the handler can request or abandon other
    // Creates while this one stays alive until the end of the function.
    std::unique_ptr<CreateRequest> request = std::move(*it);
    requests_.erase(it);
    if (request->data)
        request->handler(request->data, reply.get());
    else if (reply)
        destroy_created_buffer(reply.get());
}

void Dispatcher::abandon(CreateRequest *r)
{
    auto queued = std::find(queue_.begin(), queue_.end(), r);
    if (queued != queue_.end()) {
        // Never sent: nothing to wait for.
        queue_.erase(queued);
        std::erase_if(requests_, [r](const auto &owned) { return owned.get() == r; });
        return;
    }
    // With no data, answer() skips the handler and destroys the buffer a successful reply names.
    // keep_alive forms a cycle with the dispatcher on purpose, broken when answer() frees the
    // request.
    r->data = nullptr;
    r->keep_alive = shared_from_this();
}

void Dispatcher::destroy_created_buffer(DBusMessage *reply)
{
    const char *results[2] = {};
    // The name and path come from another process, and building a call needs valid ones. An error
    // reply fails read_reply: no buffer was made, so there is nothing to destroy.
    if (!read_reply(reply, 2, results, nullptr) || !dbus_validate_bus_name(results[0], nullptr) ||
        !dbus_validate_path(results[1], nullptr))
        return;
    UniqueMessage call = method_call(results[0], results[1], kBufferInterface, "Destroy");
    if (!call)
        return;
    // With this flag the bus expects no answer, so the call takes no slot of the budget.
    dbus_message_set_no_reply(call.get(), TRUE);
    dbus_connection_send(connection_.get(), call.get(), nullptr);
}

} // namespace qv::buffer

namespace qv::buffer {

void Dispatcher::destroy_later(const std::string &owner, const std::string &path)
{
    // A buffer is identified by owner and path together, and is listed once, so it gets one
    // Destroy at a time.
    for (const auto &left : left_)
        if (left->owner == owner && left->path == path)
            return;
    left_.push_back(std::make_unique<LeftBuffer>(this, owner, path));
    // A buffer added while the timer already runs shares its next tick.
    if (!destroy_again_.pending())
        destroy_again_.adopt(g_timeout_add(kDestroyAgainMs, on_destroy_again, this));
    hold_while_counted();
}

gboolean Dispatcher::on_destroy_again(gpointer data)
{
    auto *self = static_cast<Dispatcher *>(data);
    std::shared_ptr<Dispatcher> keep = self->shared_from_this();
    self->destroy_again_.ended();
    // Those not in flight nor waiting go into the budget's queue.
    std::vector<LeftBuffer *> due;
    // Skips those whose Destroy is pending, waits for a slot, or was sent and is still counted by
    // the bus; sending again would take a second slot for the same buffer.
    for (const auto &left : self->left_)
        if (!left->call && !left->waiting && !left->counted)
            due.push_back(left.get());
    for (LeftBuffer *left : due) {
        // With a slot free and nobody waiting the Destroy goes out now; otherwise pump() calls
        // budget_granted when its turn comes.
        if (self->reserve_reply()) {
            if (!left->budget_granted())
                self->release_reply();
        } else {
            left->waiting = true;
            self->wait_for_reply(left);
        }
    }
    return G_SOURCE_REMOVE;
}

bool LeftBuffer::budget_granted()
{
    // The waiter has left the queue by now, and callee_left must not look for it there.
    waiting = false;
    UniqueMessage message = method_call(owner.c_str(), path.c_str(), kBufferInterface, "Destroy");
    if (!message)
        return false;
    call = send_with_reply(dispatcher->connection(), message.get(), kCallTimeoutMs, on_answer,
                           this);
    serial = dbus_message_get_serial(message.get());
    return static_cast<bool>(call);
}

void LeftBuffer::on_answer(DBusPendingCall *pending, void *data)
{
    auto *self = static_cast<LeftBuffer *>(data);
    Dispatcher *d = self->dispatcher;
    std::shared_ptr<Dispatcher> keep = d->shared_from_this();
    UniqueMessage reply = steal_reply(pending);
    // The reply is already taken. An empty call tells callee_left that this slot is no longer held
    // by a pending call.
    self->call.reset();
    switch (reply_from(reply.get(), self->owner)) {
    case ReplyFrom::TimeOut:
    case ReplyFrom::Other:
        // Still at the service: its own answer ends it.
        self->counted = true;
        // The slot is kept rather than released, and on_late receives the owner's own answer.
        d->keep_counted(self->serial, self->owner, on_late, self);
        return;
    case ReplyFrom::Callee:
    case ReplyFrom::Bus:
        break;
    }
    self->answered(reply.get());
    // answered() may have freed self, so just d, which keep holds alive, is used here.
    d->release_reply();
}

void LeftBuffer::on_late(void *data, DBusMessage *reply)
{
    auto *self = static_cast<LeftBuffer *>(data);
    // Cleared in case the bus refused the Destroy: the buffer then stays in left_, and the next
    // tick has to find it due.
    self->counted = false;
    self->answered(reply);
}

void LeftBuffer::answered(DBusMessage *reply)
{
    // The service answered, whatever it said, or its owner is gone: done.
    // Another refusal of the bus's (its limits) is tried again later.
    const bool refused = dbus_message_get_type(reply) == DBUS_MESSAGE_TYPE_ERROR &&
                         reply_from(reply, owner) == ReplyFrom::Bus &&
                         dbus_message_is_error(reply, DBUS_ERROR_LIMITS_EXCEEDED);
    Dispatcher *d = dispatcher;
    if (!refused) {
        d->forget_left(this);
        return;
    }
    if (!d->destroy_again_.pending())
        d->destroy_again_.adopt(g_timeout_add(kDestroyAgainMs, Dispatcher::on_destroy_again, d));
}

void Dispatcher::forget_left(LeftBuffer *left)
{
    std::erase_if(left_, [left](const auto &owned) { return owned.get() == left; });
}

void Dispatcher::watch_owner(const std::string &name)
{
    // Counts watchers per name: after two watches and one unwatch the count is 1 and the owner is
    // still checked. The timer is shared by all names.
    if (watched_[name]++ == 0 && !owner_check_.pending())
        owner_check_.adopt(g_timeout_add(kOwnerCheckMs, on_owner_check, this));
}

void Dispatcher::unwatch_owner(const std::string &name)
{
    auto it = watched_.find(name);
    // A name that callee_left already dropped is not found here, and its unwatch does nothing.
    if (it != watched_.end() && --it->second == 0)
        watched_.erase(it);
    if (watched_.empty())
        owner_check_.remove();
}

// As long as dbus-glib waits for its own GetNameOwner.
constexpr int kOwnerCheckAnswerMs = 2000;

// Asks the bus about each watched owner at every tick, so a lost owner is noticed even if no
// NameOwnerChanged arrives.
gboolean Dispatcher::on_owner_check(gpointer data)
{
    auto *self = static_cast<Dispatcher *>(data);
    if (self->watched_.empty()) {
        self->owner_check_.ended();
        return G_SOURCE_REMOVE;
    }
    for (const auto &[name, count] : self->watched_) {
        // One question per name at a time: while an answer is outstanding, a further tick does not
        // add another.
        const bool asked = std::any_of(self->checks_.begin(), self->checks_.end(),
                                       [&](const auto &c) { return c->name == name; });
        UniqueMessage call = method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS,
                                         "GetNameOwner");
        const char *text = name.c_str();
        if (asked || !call ||
            !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID))
            continue;
        auto check = std::make_unique<OwnerCheck>();
        check->dispatcher = self;
        check->name = name;
        // A call to the bus itself: the bus counts no reply for it.
        check->call = send_with_reply(self->connection_.get(), call.get(), kOwnerCheckAnswerMs,
                                      OwnerCheck::on_answer, check.get());
        // Kept while the question is open; the address given to the callback does not change when
        // the pointer is moved. If nothing was sent the check is discarded, and the next tick asks
        // again.
        if (check->call)
            self->checks_.push_back(std::move(check));
    }
    return G_SOURCE_CONTINUE;
}

void OwnerCheck::on_answer(DBusPendingCall *pending, void *data)
{
    auto *self = static_cast<OwnerCheck *>(data);
    Dispatcher *d = self->dispatcher;
    std::shared_ptr<Dispatcher> keep = d->shared_from_this();
    UniqueMessage reply = steal_reply(pending);
    // Copied before the check is erased, which frees self and its name.
    const std::string name = self->name;
    std::erase_if(d->checks_, [self](const auto &owned) { return owned.get() == self; });
    // Only the bus's own "no owner" counts; a time-out asks again next time.
    if (reply && reply_from(reply.get(), name) == ReplyFrom::Bus &&
        dbus_message_is_error(reply.get(), DBUS_ERROR_NAME_HAS_NO_OWNER))
        d->name_owner_changed(name.c_str(), "");
}

} // namespace qv::buffer
