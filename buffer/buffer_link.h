// A link to one buffer in the buffer service: the buffer's owner and path,
// its route in the connection's signal routing (its "Error" and its crash),
// the calls on it in flight, and the Create that is to make it.
#pragma once

#include <dbus/dbus.h>
#include <glib.h>

#include <list>
#include <memory>
#include <string>

#include "base/unique.h"
#include "buffer/bus.h"
#include "buffer/pending_call.h"
#include "buffer/registration.h"

namespace qv::buffer {

// The answer of a call on the buffer, with the context given with the call
// and its error (NULL: success).
using ReplyHandler = void (*)(void *context, UniqueError error);

class BufferLink {
  public:
    BufferLink() = default;
    BufferLink(const BufferLink &) = delete;
    BufferLink &operator=(const BufferLink &) = delete;
    ~BufferLink() { reset(); }

    // Connected: the buffer exists and is watched.
    bool connected() const { return static_cast<bool>(route_); }
    explicit operator bool() const { return connected(); }

    // The unique name of the buffer's owner and its object path.
    const char *bus_name() const { return name_.c_str(); }
    const char *path() const { return path_.c_str(); }

    // The connection's side, taken on first use and kept.
    const std::shared_ptr<Bus> &bus(DBusConnection *connection);
    const std::shared_ptr<Bus> &bus() const { return bus_; }

    void connect(std::string owner, std::string path, Registration route);

    // Releases, in this order: the route (no "Error" or crash reaches the
    // holder from here on), the Create queued or in flight (a buffer it
    // makes is destroyed), the calls waiting for a slot, the calls in flight
    // (cancelled: their handlers never run; their slots stay taken until
    // their replies come or the owner leaves, as the bus counts them), then
    // the buffer's name and path.
    void reset();

    // Calls without arguments or results, sent at once or once the
    // connection's reply budget has a slot; a call whose time-out passes
    // while it waits is answered as timed out, unsent. false when not sent
    // (the connection is gone): no handler will run. A reply from another
    // connection than the buffer's owner is dropped, and the call waits on.
    // A call without time-out has its owner watched (SignalRouter).
    bool begin_call(const char *method, int timeout_ms, ReplyHandler reply, void *context);
    bool begin_play_at(gint64 start_time_us, GHashTable *params, ReplyHandler reply,
                       void *context);
    // Synchronous, on a slot of the budget: with none free, not sent
    // (DBUS_GERROR_LIMITS_EXCEEDED).
    bool call_sync(const char *method, int timeout_ms, GError **error);

    // The Create that is to make the buffer, queued or in flight. wanted is
    // cleared while nothing waits for the buffer: then, answered, the buffer
    // it made is destroyed.
    void create_sent(Registration create)
    {
        create_ = std::move(create);
        create_wanted_ = true;
    }
    bool create_pending() const { return static_cast<bool>(create_); }
    void set_create_wanted(bool wanted) { create_wanted_ = wanted; }
    // The Create's answer has come: whether the instance still wants it.
    bool create_answered()
    {
        create_.ended();
        return create_wanted_;
    }

  private:
    // A call on the buffer: waiting for a slot of the connection's reply
    // budget (message held), then in flight (pending set).
    struct Call final : BudgetWaiter {
        Call(BufferLink *l, UniqueMessage m, int timeout, ReplyHandler r, void *c)
            : link(l), message(std::move(m)), timeout_ms(timeout), reply(r), context(c)
        {
        }
        bool budget_granted() override;
        gint64 wait_deadline_us() const override { return deadline_us; }
        void budget_expired() override;
        bool unbounded() const { return deadline_us == 0; }

        BufferLink *link;
        UniqueMessage message;
        int timeout_ms;
        PendingCall pending;
        ReplyHandler reply;
        void *context;
        dbus_uint32_t serial = 0;
        gint64 deadline_us = 0; // monotonic; 0 for no time-out
        // Its first reply came from another connection: the owner's own is
        // awaited through the budget.
        bool late = false;
        bool waited = false; // for a slot
        SourceId timer;      // its time-out once it waits for a late reply
        // A PlayAt waiting for a slot holds its start and a copy of its
        // table, not its message: a storm of STARTs builds the messages as
        // slots come, and the first ones go out while the rest are issued.
        dbus_uint64_t play_at_start = 0;
        UniqueTable play_at_params;
    };
    static void on_answer(DBusPendingCall *pending, void *call);
    static void on_late(void *call, DBusMessage *reply);
    static gboolean on_deadline(gpointer call);
    void arm_deadline(Call &call);
    // Ends call: its handler gets error.
    void finish(Call *call, UniqueError error);
    bool send(UniqueMessage message, int timeout_ms, ReplyHandler reply, void *context);
    // As send, with a PlayAt that waits for a slot kept as its arguments.
    bool send_play_at(dbus_uint64_t start, GHashTable *params, ReplyHandler reply, void *context);
    UniqueMessage play_at_message(dbus_uint64_t start, GHashTable *params) const;
    // Sends call, just added, or has it wait for a slot.
    bool launch(Call &call);

    std::shared_ptr<Bus> bus_;
    std::string name_;
    std::string path_;
    Registration route_;
    std::list<Call> calls_;
    Registration create_;
    bool create_wanted_ = false;
};

} // namespace qv::buffer
