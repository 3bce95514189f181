/*
 * Counts the calls in flight against a fixed limit and queues those that find no slot. A slot is
 * taken by reserve, reserve_blocking or pump, and comes back through give_back once the answer
 * arrives or the callee leaves. Calls given up on move to counted_ without freeing their slot. The
 * queue holds plain pointers, so a waiter has to call forget before it is destroyed.
 */
#include "buffer/reply_budget.h"

#include <algorithm>

namespace qv::buffer {

bool ReplyBudget::reserve()
{
    if (!has_spare())
        return false;
    ++in_flight_;
    return true;
}

bool ReplyBudget::reserve_blocking()
{
    if (in_flight_ >= kReplyBudget)
        return false;
    ++in_flight_;
    return true;
}

void ReplyBudget::keep_counted(dbus_uint32_t serial, CountedReplies::Entry entry)
{
    counted_.add(serial, std::move(entry));
    on_counted_(spare_data_);
}

bool ReplyBudget::take_late_reply(DBusMessage *message)
{
    CountedReplies::Entry ended;
    if (!counted_.take_reply(message, ended))
        return false;
    give_back();
    if (ended.late)
        ended.late(ended.late_data, message);
    else if (ended.ended)
        ended.ended(ended.ended_data);
    // Pumping comes last, so a slot that the handler itself gave back is handed out too.
    pump();
    return true;
}

void ReplyBudget::callee_left(const std::string &name)
{
    std::vector<CountedReplies::Entry> ended;
    counted_.callee_left(name, ended);
    for (const auto &entry : ended) {
        give_back();
        // entry.late is not called here, as there is no reply to hand on.
        if (entry.ended)
            entry.ended(entry.ended_data);
    }
    pump();
}

void ReplyBudget::wait(BudgetWaiter *waiter)
{
    waiters_.push_back(waiter);
    if (waiter->wait_deadline_us() != 0 && !sweep_.pending())
        sweep_.adopt(g_timeout_add(kWaitSweepMs, on_sweep, this));
}

gboolean ReplyBudget::on_sweep(gpointer data)
{
    auto *self = static_cast<ReplyBudget *>(data);
    const gint64 now = g_get_monotonic_time();
    // One at a time: what one does when it expires may drop others.
    for (;;) {
        // The search starts afresh after each expiry, because budget_expired may change the queue
        // and invalidate iterators. A deadline at 5.2 s, with sweeps at 5.0 s and 6.0 s, expires
        // at the second one.
        auto it = std::find_if(self->waiters_.begin(), self->waiters_.end(), [now](auto *w) {
            const gint64 deadline = w->wait_deadline_us();
            return deadline != 0 && deadline <= now;
        });
        if (it == self->waiters_.end())
            break;
        BudgetWaiter *expired = *it;
        self->waiters_.erase(it);
        expired->budget_expired();
    }
    if (std::any_of(self->waiters_.begin(), self->waiters_.end(),
                    [](auto *w) { return w->wait_deadline_us() != 0; }))
        return G_SOURCE_CONTINUE;
    self->sweep_.ended();
    return G_SOURCE_REMOVE;
}

void ReplyBudget::forget(BudgetWaiter *waiter)
{
    std::erase(waiters_, waiter);
}

void ReplyBudget::give_back()
{
    // The count is unsigned: going below zero would wrap to a huge value and block every later
    // call.
    if (in_flight_ > 0)
        --in_flight_;
}

void ReplyBudget::pump()
{
    while (in_flight_ < kReplyBudget && !waiters_.empty()) {
        BudgetWaiter *waiter = waiters_.front();
        waiters_.pop_front();
        // The slot is counted before the waiter sends. With 63 in flight and two waiters, the
        // first takes the count to 64 and the second stays queued; if the first sends nothing, the
        // count drops to 63 and the second gets its turn.
        ++in_flight_;
        if (!waiter->budget_granted())
            --in_flight_;
    }
    on_spare_(spare_data_);
}

} // namespace qv::buffer
