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

#include "base/unique.h"
#include "buffer/pending_call.h"

namespace qv::buffer {

// Creates waiting for their answer at once, for the whole connection. The
// system bus lets a connection wait for 128 answers, shared with the host.
constexpr size_t kCreateSlots = 16;
// Answers the plugin awaits at once on the connection: its Creates and every
// asynchronous call on its buffers. A call past it waits for a slot, in the
// order the calls were made. (A synchronous call holds the loop: one at a
// time, beside these.)
constexpr size_t kReplyBudget = 64;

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

class Dispatcher;
class CreateRequest;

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

    // Sends message (a Create) once a slot is free, then hands its answer to
    // handler.
    CreateTicket request_create(UniqueMessage message, CreateHandler handler, void *data);
    size_t creates_in_flight() const { return in_flight_; }
    size_t creates_queued() const { return queue_.size(); }

    // The reply budget. reserve_reply takes a slot when one is free and no
    // call waits for one; otherwise the caller waits with wait_for_reply.
    bool reserve_reply();
    void wait_for_reply(BudgetWaiter *waiter);
    // A waiter that is going away before its slot came.
    void forget_waiter(BudgetWaiter *waiter);
    // An awaited answer came or its call was cancelled: the slot goes to the
    // first waiter.
    void release_reply();
    size_t replies_in_flight() const { return replies_; }
    size_t replies_waiting() const { return waiters_.size(); }

    // Sends "Destroy" without waiting for an answer to the buffer a Create
    // answered with, when reply names one.
    void destroy_created_buffer(DBusMessage *reply);

  private:
    friend class Route;
    friend class CreateTicket;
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
    void answer(CreateRequest *request);
    void learn_service_owner();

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
};

} // namespace qv::buffer
