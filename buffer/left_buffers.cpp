/*
 * Keeps one entry for each buffer still to be destroyed and retries its Destroy until the matter
 * is settled. destroy_later adds an entry and arms a one-shot timer, which sends the call or
 * queues the entry with the reply budget, to be sent later through budget_granted. Answers reach
 * on_answer, or on_late after a time-out, and answered then erases the entry or arms the timer
 * again. The budget and the pending calls hold plain pointers to entries, so these are withdrawn
 * before an entry is freed.
 */
#include "buffer/left_buffers.h"

#include <algorithm>
#include <vector>

#include "buffer/bus.h"
#include "buffer/bus_call.h"
#include "buffer/service.h"

namespace qv::buffer {

LeftBuffers::~LeftBuffers()
{
    for (const auto &left : left_)
        if (left->waiting)
            bus_.budget().forget(left.get());
}

void LeftBuffers::destroy_later(const std::string &owner, const std::string &path)
{
    // A second request for the same owner and path is dropped, so a buffer never has two entries.
    for (const auto &left : left_)
        if (left->name == owner && left->path == path)
            return;
    left_.push_back(std::make_unique<Left>(this, owner, path));
    arm();
    bus_.hold_while_counted();
}

void LeftBuffers::arm()
{
    if (!timer_.pending())
        timer_.adopt(g_timeout_add(kDestroyAgainMs, on_timer, this));
}

gboolean LeftBuffers::on_timer(gpointer data)
{
    auto *self = static_cast<LeftBuffers *>(data);
    std::shared_ptr<Bus> keep = self->bus_.shared_from_this();
    self->timer_.ended();
    // Those neither at the service nor waiting go into the budget's queue.
    std::vector<Left *> due;
    for (const auto &left : self->left_)
        if (!left->call && !left->waiting && !left->counted)
            due.push_back(left.get());
    ReplyBudget &budget = self->bus_.budget();
    for (Left *left : due) {
        if (!budget.reserve()) {
            left->waiting = true;
            budget.wait(left);
        } else if (!left->budget_granted()) {
            // Nothing was sent, so no answer will come to return the slot reserved above.
            budget.release();
        }
    }
    return G_SOURCE_REMOVE;
}

bool LeftBuffers::Left::budget_granted()
{
    waiting = false;
    UniqueMessage message = method_call(name.c_str(), path.c_str(), kBufferInterface, "Destroy");
    call = send_with_reply(owner->bus_.connection(), message.get(), kCallTimeoutMs, on_answer,
                           this);
    // libdbus assigns the serial on sending, so it can only be read now. on_answer needs it to
    // have a late answer recognised.
    serial = dbus_message_get_serial(message.get());
    return static_cast<bool>(call);
}

void LeftBuffers::on_answer(DBusPendingCall *pending, void *data)
{
    auto *left = static_cast<Left *>(data);
    LeftBuffers *self = left->owner;
    std::shared_ptr<Bus> keep = self->bus_.shared_from_this();
    UniqueMessage reply = steal_reply(pending);
    left->call.reset();
    switch (reply_from(reply.get(), left->name)) {
    case ReplyFrom::TimeOut:
    case ReplyFrom::Other:
        // Still at the service: its own answer ends it.
        left->counted = true;
        // The slot stays taken on this path, which is why it returns before the release below.
        self->bus_.budget().keep_counted(left->serial, {left->name, on_late, left});
        return;
    case ReplyFrom::Callee:
    case ReplyFrom::Bus:
        break;
    }
    // This may free left, so nothing after it touches left. After a refusal for limits the entry
    // stays with no call, which makes it due at the next timer.
    self->answered(left, reply.get());
    self->bus_.budget().release();
    self->bus_.hold_while_counted();
}

void LeftBuffers::on_late(void *data, DBusMessage *reply)
{
    auto *left = static_cast<Left *>(data);
    // take_late_reply has already given the slot back, so nothing is released here, unlike in
    // on_answer.
    left->counted = false;
    left->owner->answered(left, reply);
    left->owner->bus_.hold_while_counted();
}

void LeftBuffers::answered(Left *left, DBusMessage *reply)
{
    // The service answered, whatever it said, or the owner is gone: done.
    // A refusal of the bus's for its limits is tried again later.
    if (dbus_message_is_error(reply, DBUS_ERROR_LIMITS_EXCEEDED) &&
        reply_from(reply, left->name) == ReplyFrom::Bus) {
        arm();
        return;
    }
    std::erase_if(left_, [left](const auto &owned) { return owned.get() == left; });
}

void LeftBuffers::callee_left(const std::string &name)
{
    ReplyBudget &budget = bus_.budget();
    for (auto it = left_.begin(); it != left_.end();) {
        Left *left = it->get();
        if (left->name != name) {
            ++it;
            continue;
        }
        if (left->counted)
            budget.drop_late(left->serial);
        if (left->waiting)
            budget.forget(left);
        if (left->call) {
            // The bus counts it no more; its answer to it is dropped.
            left->call.reset();
            // No pump here: SignalRouter calls the budget's own callee_left straight after this
            // one, and that pumps.
            budget.give_back();
        }
        it = left_.erase(it);
    }
}

} // namespace qv::buffer
