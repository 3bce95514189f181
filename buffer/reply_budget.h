// The answers the plugin awaits at once on one connection: its Creates and
// every asynchronous call on its buffers. A call past the budget waits for a
// slot, in the order the calls were made; slots no waiting call wants go to
// the Creates. (A synchronous call holds the loop: one at a time, beside
// these.)
#pragma once

#include <cstddef>
#include <deque>

namespace qv::buffer {

// The system bus lets a connection wait for 128 answers, shared with the
// host.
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

class ReplyBudget {
  public:
    using SpareHandler = void (*)(void *data);

    ReplyBudget(SpareHandler on_spare, void *data) : on_spare_(on_spare), spare_data_(data) {}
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

    size_t in_flight() const { return in_flight_; }
    size_t waiting() const { return waiters_.size(); }

  private:
    SpareHandler on_spare_;
    void *spare_data_;
    size_t in_flight_ = 0;
    std::deque<BudgetWaiter *> waiters_;
};

} // namespace qv::buffer
