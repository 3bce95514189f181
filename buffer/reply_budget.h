// The replies the bus counts for the plugin's calls on one connection: its
// Creates, every call on its buffers (synchronous ones too), and the calls
// it gave up on whose replies have not come yet, which the bus still counts
// until the callee answers or leaves (the system bus never expires one). An
// asynchronous call past the budget waits for a slot, in the order the calls
// were made; slots no waiting call wants go to the Creates.
#pragma once

#include <dbus/dbus.h>
#include <glib.h>

#include <cstddef>
#include <deque>
#include <string>

#include "base/unique.h"
#include "buffer/counted_replies.h"

namespace qv::buffer {

// The system bus lets a connection wait for 128 answers, shared with the
// host: the host keeps the other 64 whatever the service does.
constexpr size_t kReplyBudget = 64;
// How often the waiting calls are looked over for a time-out that passed:
// one timer for them all, however many wait.
constexpr guint kWaitSweepMs = 1000;

// A call waiting for a slot of the reply budget.
class BudgetWaiter {
  public:
    // The slot is the waiter's: send now. false when nothing went out (the
    // connection is gone), which gives the slot back.
    virtual bool budget_granted() = 0;
    // When its time-out passes while it waits (monotonic us; 0: never), and
    // what then: it has left the queue, unsent.
    virtual gint64 wait_deadline_us() const { return 0; }
    virtual void budget_expired() {}

  protected:
    ~BudgetWaiter() = default;
};

class ReplyBudget {
  public:
    using SpareHandler = void (*)(void *data);

    // on_spare runs whenever slots may be free; on_counted whenever a call
    // given up on is added.
    ReplyBudget(SpareHandler on_spare, SpareHandler on_counted, void *data)
        : on_spare_(on_spare), on_counted_(on_counted), spare_data_(data)
    {
    }
    ReplyBudget(const ReplyBudget &) = delete;
    ReplyBudget &operator=(const ReplyBudget &) = delete;

    // Takes a slot when one is free and no call waits for one; otherwise the
    // caller waits with wait.
    bool reserve();
    void wait(BudgetWaiter *waiter);
    // A waiter that is going away before its slot came.
    void forget(BudgetWaiter *waiter);

    // Whether a slot is free that no waiting call wants, and taking it.
    bool has_spare() const { return in_flight_ < kReplyBudget && waiters_.empty(); }
    void take_spare() { ++in_flight_; }

    // An awaited answer came or its call was cancelled: give_back frees its
    // slot, pump hands the free slots to the waiting calls in their order,
    // then offers the rest to the spare handler. release does both.
    void give_back();
    void pump();
    void release()
    {
        give_back();
        pump();
    }

    // A slot for a synchronous call: taken at once, ahead of the waiting
    // calls, when one is free.
    bool reserve_blocking();

    // A call given up before its answer (timed out, cancelled with its
    // buffer, or answered by another connection than callee): its slot
    // stays taken until its reply comes or callee leaves the bus. With
    // entry.late the reply is handed on (the call waits on); entry.ended is
    // told when the slot comes back.
    void keep_counted(dbus_uint32_t serial, CountedReplies::Entry entry);
    void keep_counted(dbus_uint32_t serial, const std::string &callee)
    {
        keep_counted(serial, CountedReplies::Entry{callee});
    }
    void drop_late(dbus_uint32_t serial) { counted_.drop_late(serial); }
    // From the connection filter: whether message was the reply of a
    // counted call, which then gives its slot back.
    bool take_late_reply(DBusMessage *message);
    // The bus counts nothing more from name.
    void callee_left(const std::string &name);

    size_t in_flight() const { return in_flight_; }
    size_t waiting() const { return waiters_.size(); }
    size_t given_up() const { return counted_.size(); }

  private:
    static gboolean on_sweep(gpointer self);

    SpareHandler on_spare_;
    SpareHandler on_counted_;
    void *spare_data_;
    size_t in_flight_ = 0;
    std::deque<BudgetWaiter *> waiters_;
    CountedReplies counted_;
    SourceId sweep_;
};

} // namespace qv::buffer
