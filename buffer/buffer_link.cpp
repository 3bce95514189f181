#include "buffer/buffer_link.h"

#include <dbus/dbus-glib.h>

#include <algorithm>

#include "base/log.h"
#include "base/utf8_text.h"
#include "buffer/bus_call.h"
#include "buffer/service.h"

namespace qv::buffer {

const std::shared_ptr<Bus> &BufferLink::bus(DBusConnection *connection)
{
    if (!bus_)
        bus_ = Bus::of(connection);
    return bus_;
}

void BufferLink::connect(std::string owner, std::string path, Registration route)
{
    name_ = std::move(owner);
    path_ = std::move(path);
    route_ = std::move(route);
}

void BufferLink::reset()
{
    route_.reset();
    // The Create first: no slot freed below goes to it.
    create_.reset();
    create_wanted_ = false;
    // Moved out first: a cancelled call's list must not change under it.
    std::list<Call> calls = std::move(calls_);
    calls_.clear();
    // The waiting ones first, so that no slot freed below goes to them.
    size_t answered = 0;
    for (Call &call : calls) {
        call.timer.remove();
        if (!bus_)
            continue;
        ReplyBudget &budget = bus_->budget();
        if (call.unbounded())
            bus_->router().unwatch_owner(name_);
        if (call.pending) {
            if (dbus_pending_call_get_completed(call.pending.get()))
                ++answered;
            else
                budget.keep_counted(call.serial, name_);
            call.pending.reset();
        } else if (call.late) {
            budget.drop_late(call.serial);
        } else {
            budget.forget(&call);
        }
    }
    calls.clear();
    for (; answered > 0; --answered)
        bus_->budget().release();
    name_.clear();
    path_.clear();
}

bool BufferLink::Call::budget_granted()
{
    timer.remove();
    // What is left of its time-out once it waited for the slot.
    int timeout = timeout_ms;
    if (waited && deadline_us != 0)
        timeout = static_cast<int>(
            std::max<gint64>(1, (deadline_us - g_get_monotonic_time()) / G_TIME_SPAN_MILLISECOND));
    pending = send_with_reply(link->bus_->connection(), message.get(), timeout, on_answer, this);
    serial = dbus_message_get_serial(message.get());
    message.reset();
    // Not sent: the connection has gone, and its end drops the link.
    return static_cast<bool>(pending);
}

bool BufferLink::send(UniqueMessage message, int timeout_ms, ReplyHandler reply, void *context)
{
    if (!bus_)
        return false;
    calls_.emplace_back(this, std::move(message), timeout_ms, reply, context);
    Call &call = calls_.back();
    if (timeout_ms != kNoTimeoutMs)
        call.deadline_us = g_get_monotonic_time() + timeout_ms * G_TIME_SPAN_MILLISECOND;
    if (!bus_->budget().reserve()) {
        bus_->budget().wait(&call);
        call.waited = true;
    } else if (!call.budget_granted()) {
        calls_.pop_back();
        bus_->budget().release();
        return false;
    }
    // A call without time-out ends when its owner is found gone.
    if (call.unbounded())
        bus_->router().watch_owner(name_);
    return true;
}

void BufferLink::arm_deadline(Call &call)
{
    if (call.deadline_us == 0)
        return;
    const gint64 left_ms =
        std::max<gint64>(1, (call.deadline_us - g_get_monotonic_time()) / G_TIME_SPAN_MILLISECOND);
    call.timer.adopt(g_timeout_add(static_cast<guint>(left_ms), on_deadline, &call));
}

gboolean BufferLink::on_deadline(gpointer data)
{
    auto *call = static_cast<Call *>(data);
    call->timer.ended();
    // The bus still counts it: its slot stays until the owner answers.
    call->link->bus_->budget().drop_late(call->serial);
    call->link->finish(call, UniqueError(g_error_new_literal(DBUS_GERROR, DBUS_GERROR_NO_REPLY,
                                                             kNoReplyMessage)));
    return G_SOURCE_REMOVE;
}

void BufferLink::Call::budget_expired()
{
    // Out of the queue, never sent: it took no slot.
    link->finish(this, UniqueError(g_error_new_literal(DBUS_GERROR, DBUS_GERROR_NO_REPLY,
                                                       kNoReplyMessage)));
}

void BufferLink::finish(Call *call, UniqueError error)
{
    const ReplyHandler reply = call->reply;
    void *context = call->context;
    if (call->unbounded())
        bus_->router().unwatch_owner(name_);
    for (auto it = calls_.begin(); it != calls_.end(); ++it)
        if (&*it == call) {
            calls_.erase(it);
            break;
        }
    reply(context, std::move(error));
}

void BufferLink::on_late(void *data, DBusMessage *reply)
{
    // Its slot went back when the owner's reply came.
    auto *call = static_cast<Call *>(data);
    call->timer.remove();
    UniqueError error;
    read_reply(reply, 0, nullptr, out(error));
    call->link->finish(call, std::move(error));
}

void BufferLink::on_answer(DBusPendingCall *pending, void *data)
{
    // Calls are cancelled with their link: both are alive here.
    auto *call = static_cast<Call *>(data);
    BufferLink *link = call->link;
    UniqueMessage answer = steal_reply(pending);
    call->pending.reset();
    ReplyBudget &budget = link->bus_->budget();
    switch (reply_from(answer.get(), link->name_)) {
    case ReplyFrom::Other:
        QV_WARNING("Dropped a reply from %s to a call on %s",
                   log_text(dbus_message_get_sender(answer.get())).c_str(),
                   log_text(link->name_.c_str()).c_str());
        call->late = true;
        budget.keep_counted(call->serial, {link->name_, on_late, call});
        link->arm_deadline(*call);
        return;
    case ReplyFrom::TimeOut:
        // The bus still counts it: the slot stays until the owner answers.
        budget.keep_counted(call->serial, link->name_);
        break;
    case ReplyFrom::Callee:
    case ReplyFrom::Bus:
        // Its slot goes to the next call waiting, before the handler runs.
        budget.release();
        break;
    }
    UniqueError error;
    read_reply(answer.get(), 0, nullptr, out(error));
    link->finish(call, std::move(error));
}

bool BufferLink::begin_call(const char *method, int timeout_ms, ReplyHandler reply,
                            void *context)
{
    if (!connected())
        return false;
    return send(method_call(bus_name(), path(), kBufferInterface, method), timeout_ms, reply,
                context);
}

bool BufferLink::begin_play_at(gint64 start_time_us, GHashTable *params, ReplyHandler reply,
                               void *context)
{
    if (!connected())
        return false;
    UniqueMessage message = method_call(bus_name(), path(), kBufferInterface, "PlayAt");
    const dbus_uint64_t start = static_cast<dbus_uint64_t>(start_time_us);
    DBusMessageIter iter;
    dbus_message_iter_init_append(message.get(), &iter);
    if (!dbus_message_iter_append_basic(&iter, DBUS_TYPE_UINT64, &start))
        out_of_memory("making a D-Bus call");
    append_string_table(&iter, params);
    return send(std::move(message), kCallTimeoutMs, reply, context);
}

bool BufferLink::call_sync(const char *method, int timeout_ms, GError **error)
{
    UniqueMessage message;
    if (connected() && bus_)
        message = method_call(bus_name(), path(), kBufferInterface, method);
    if (!message) {
        g_set_error(error, DBUS_GERROR, DBUS_GERROR_DISCONNECTED,
                    "Disconnected from D-Bus (or argument error during call)");
        return false;
    }
    return bus_->call_counted(message.get(), name_, timeout_ms, error) != nullptr;
}

} // namespace qv::buffer
