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

void ReplyBudget::wait(BudgetWaiter *waiter)
{
    waiters_.push_back(waiter);
}

void ReplyBudget::forget(BudgetWaiter *waiter)
{
    std::erase(waiters_, waiter);
}

void ReplyBudget::give_back()
{
    if (in_flight_ > 0)
        --in_flight_;
}

void ReplyBudget::pump()
{
    while (in_flight_ < kReplyBudget && !waiters_.empty()) {
        BudgetWaiter *waiter = waiters_.front();
        waiters_.pop_front();
        ++in_flight_;
        if (!waiter->budget_granted())
            --in_flight_;
    }
    on_spare_(spare_data_);
}

} // namespace qv::buffer
