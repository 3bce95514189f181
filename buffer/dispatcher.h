// One per bus connection: the plugin's few broad match rules, added once,
// and a connection filter that routes each buffer's "Error" and the loss of
// its owner to the instance that holds it, by sender and object path. It
// also watches the owner of the buffer service's name and keeps the number
// of Creates in flight on the connection within kCreateSlots.
#pragma once

#include <dbus/dbus.h>
#include <glib.h>

#include <deque>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>

#include "buffer/counted_replies.h"
#include "base/unique.h"
#include "buffer/pending_call.h"

namespace qv::buffer {

// Creates waiting for their answer at once, for the whole connection. The
// system bus lets a connection wait for 128 answers, shared with the host.
constexpr size_t kCreateSlots = 16;
// Replies the bus counts for the plugin's calls on the connection at once:
// its Creates, every call on its buffers (synchronous ones too), and the
// calls it gave up on whose replies have not come yet. The host keeps the
// other 64 of the system bus's 128. An asynchronous call past it waits for
// a slot, in the order the calls were made; a synchronous one is not sent.
constexpr size_t kReplyBudget = 64;
// How often the owners of buffers with calls in flight that have no
// time-out are asked of the bus, in case their leaving was not heard of.
constexpr guint kOwnerCheckMs = 30000;
// How long a buffer whose Destroy the bus refused waits before the next.
constexpr guint kDestroyAgainMs = 1000;

// A call waiting for a slot of the reply budget.
class BudgetWaiter {
  public:
    // The slot is the waiter's: send now. false when nothing went out (the
    // connection is gone), which gives the slot back.
    virtual bool budget_granted() = 0;

  protected:
    ~BudgetWaiter() = default;
};

struct RouteHandlers {
    void (*error)(void *data, const char *message);
    void (*crashed)(void *data);
};

// Answer of a Create: reply is NULL when the call could not be sent.
using CreateHandler = void (*)(void *data, DBusMessage *reply);
// The Create to send to the service's owner, made once a slot is free; NULL
// when it cannot be sent (said in the log).
using CreateBuilder = UniqueMessage (*)(void *data, const char *owner);

class Dispatcher;
class CreateRequest;
class LeftBuffer;
class OwnerCheck;

// A buffer's entry in the dispatcher; removed when reset or destroyed, after
// which neither handler runs again.
class Route {
  public:
    Route() = default;
    Route(std::shared_ptr<Dispatcher> dispatcher, guint64 id)
        : dispatcher_(std::move(dispatcher)), id_(id)
    {
    }
    Route(Route &&other) noexcept;
    Route &operator=(Route &&other) noexcept;
    ~Route() { reset(); }

    explicit operator bool() const { return id_ != 0; }
    void reset();

  private:
    std::shared_ptr<Dispatcher> dispatcher_;
    guint64 id_ = 0;
};

// A Create asked for by an instance, queued for a slot or in flight.
// Dropped before its answer, the Create goes on without the instance: a
// buffer it makes is destroyed.
class CreateTicket {
  public:
    CreateTicket() = default;
    CreateTicket(std::shared_ptr<Dispatcher> dispatcher, CreateRequest *request)
        : dispatcher_(std::move(dispatcher)), request_(request)
    {
    }
    CreateTicket(CreateTicket &&other) noexcept;
    CreateTicket &operator=(CreateTicket &&other) noexcept;
    ~CreateTicket() { reset(); }

    explicit operator bool() const { return request_ != nullptr; }
    // The handler has run: the request is gone.
    void answered() { request_ = nullptr; dispatcher_.reset(); }
    void reset();

  private:
    std::shared_ptr<Dispatcher> dispatcher_;
    CreateRequest *request_ = nullptr;
};

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
  public:
    // The connection's dispatcher, made on first use.
    static std::shared_ptr<Dispatcher> of(DBusConnection *connection);

    explicit Dispatcher(DBusConnection *connection);
    Dispatcher(const Dispatcher &) = delete;
    Dispatcher &operator=(const Dispatcher &) = delete;
    ~Dispatcher();

    DBusConnection *connection() const { return connection_.get(); }

    // Adds the match rules unless they are in place, and learns the
    // service's owner. A rule the bus refuses is logged; the attempt is
    // repeated at most once per retry period.
    bool ensure_rules();
    // The unique name that owns the service name; empty while none does.
    const std::string &service_owner() const { return service_owner_; }

    Route add_route(const char *sender, const char *path, RouteHandlers handlers, void *data);

    // Sends the Create that build makes once a slot is free, then hands its
    // answer to handler. Only the Creates that go out are made: those that
    // wait cost nothing but their place in the queue.
    CreateTicket request_create(CreateBuilder build, CreateHandler handler, void *data);
    size_t creates_in_flight() const { return in_flight_; }
    size_t creates_queued() const { return queue_.size(); }

    // The reply budget. reserve_reply takes a slot when one is free and no
    // call waits for one; otherwise the caller waits with wait_for_reply.
    bool reserve_reply();
    void wait_for_reply(BudgetWaiter *waiter);
    // A waiter that is going away before its slot came.
    void forget_waiter(BudgetWaiter *waiter);
    // A slot for a synchronous call: taken at once, ahead of the waiting
    // calls, when one is free.
    bool reserve_blocking();
    // An awaited answer came: the slot goes to the first waiter.
    void release_reply();
    // A call given up before its answer (timed out, cancelled with its
    // buffer, or answered by another connection than callee): its slot
    // stays taken until its reply comes or callee leaves the bus. With
    // handler, that late reply is handed on.
    void keep_counted(dbus_uint32_t serial, const std::string &callee,
                      LateHandler handler = nullptr, void *data = nullptr);
    void drop_late_handler(dbus_uint32_t serial) { counted_.drop_handler(serial); }
    // Sends message to callee (a unique name) and waits for its answer, the
    // main loop held meanwhile, on a slot of the budget: with none free, not
    // sent (DBUS_GERROR_LIMITS_EXCEEDED). A reply from another connection
    // fails the call; the callee's own, when it comes, ends its slot.
    // Otherwise as call_blocking.
    UniqueMessage call_counted(DBusMessage *message, const std::string &callee, int timeout_ms,
                               GError **error, int n_results = 0);
    size_t replies_in_flight() const { return replies_; }
    size_t replies_waiting() const { return waiters_.size(); }
    size_t replies_given_up() const { return counted_.size(); }

    // A buffer whose Destroy the bus refused or that could not be sent: sent
    // "Destroy" again, asynchronously and within the budget, until the
    // service answers it or the buffer's owner leaves the bus.
    void destroy_later(const std::string &owner, const std::string &path);
    size_t buffers_left() const { return left_.size(); }

    // Owners asked of the bus every kOwnerCheckMs while watched: a buffer
    // whose owner is found gone has crashed, whatever the bus dropped.
    void watch_owner(const std::string &name);
    void unwatch_owner(const std::string &name);

    // Sends "Destroy" without waiting for an answer to the buffer a Create
    // answered with, when reply names one.
    void destroy_created_buffer(DBusMessage *reply);

  private:
    friend class Route;
    friend class CreateTicket;
    friend class LeftBuffer;
    friend class OwnerCheck;
    struct RouteEntry {
        std::string sender;
        std::string path;
        RouteHandlers handlers;
        void *data;
    };

    static DBusHandlerResult filter(DBusConnection *, DBusMessage *message, void *self);
    static void on_create_answer(DBusPendingCall *call, void *request);
    void handle(DBusMessage *message);
    void name_owner_changed(const char *name, const char *new_owner);
    void crashed(const char *sender);
    void remove_route(guint64 id);
    void abandon(CreateRequest *request);
    void send_queued();
    // Hands free slots to the waiting calls, then to the queued Creates.
    void pump();
    void answer(CreateRequest *request, UniqueMessage reply);
    static void on_late_create(void *request, DBusMessage *reply);
    void learn_service_owner();
    void callee_left(const std::string &name);
    void end_counted(const CountedReplies::Entry &ended, DBusMessage *reply);
    // Kept alive while the bus counts replies for it, so that a dispatcher
    // made later does not start from none.
    void hold_while_counted();
    static gboolean on_destroy_again(gpointer self);
    static gboolean on_unsent(gpointer self);
    static gboolean on_owner_check(gpointer self);
    void forget_left(LeftBuffer *left);

    // Released last: the body of the destructor still speaks on it.
    UniqueConnection connection_;
    bool filter_added_ = false;
    bool rules_added_ = false;
    gint64 last_rule_attempt_us_ = 0;
    std::string service_owner_;
    guint64 next_route_ = 1;
    std::unordered_map<guint64, RouteEntry> routes_;
    std::unordered_multimap<std::string, guint64> by_sender_;
    std::list<std::unique_ptr<CreateRequest>> requests_;
    std::deque<CreateRequest *> queue_;
    size_t in_flight_ = 0;
    size_t replies_ = 0;
    std::deque<BudgetWaiter *> waiters_;
    CountedReplies counted_;
    std::shared_ptr<Dispatcher> hold_;
    std::list<std::unique_ptr<LeftBuffer>> left_;
    SourceId destroy_again_;
    std::unordered_map<std::string, size_t> watched_;
    std::list<std::unique_ptr<OwnerCheck>> checks_;
    SourceId owner_check_;
    // Creates that could not go out, answered from the main loop: never
    // from inside request_create, before its ticket is held.
    std::deque<CreateRequest *> unsent_;
    SourceId unsent_idle_;
};

} // namespace qv::buffer
