#include "buffer/buffer_link.h"

#include <dbus/dbus-glib.h>

#include "base/log.h"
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
    // Moved out first: a cancelled call's list must not change under it.
    std::list<Call> calls = std::move(calls_);
    calls_.clear();
    // The waiting ones first, so that no slot freed below goes to them.
    size_t in_flight = 0;
    for (Call &call : calls) {
        if (call.pending)
            ++in_flight;
        else if (bus_)
            bus_->budget().forget(&call);
    }
    calls.clear();
    for (; in_flight > 0; --in_flight)
        bus_->budget().release();
    create_.reset();
    create_wanted_ = false;
    name_.clear();
    path_.clear();
}

bool BufferLink::Call::budget_granted()
{
    pending = send_with_reply(link->bus_->connection(), message.get(), timeout_ms, on_answer, this);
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
    if (!bus_->budget().reserve()) {
        bus_->budget().wait(&call);
        return true;
    }
    if (call.budget_granted())
        return true;
    calls_.pop_back();
    bus_->budget().release();
    return false;
}

void BufferLink::on_answer(DBusPendingCall *pending, void *data)
{
    // Calls are cancelled with their link: both are alive here.
    auto *call = static_cast<Call *>(data);
    BufferLink *link = call->link;
    UniqueMessage answer = steal_reply(pending);
    const ReplyHandler reply = call->reply;
    void *context = call->context;
    for (auto it = link->calls_.begin(); it != link->calls_.end(); ++it)
        if (&*it == call) {
            link->calls_.erase(it);
            break;
        }
    // Its slot goes to the next call waiting, before the handler runs.
    link->bus_->budget().release();
    UniqueError error;
    read_reply(answer.get(), 0, nullptr, out(error));
    reply(context, std::move(error));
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
    if (!dbus_message_append_args(message.get(), DBUS_TYPE_UINT64, &start, DBUS_TYPE_INVALID))
        out_of_memory("making a D-Bus call");
    append_string_table(message.get(), params);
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
    return call_blocking(bus_->connection(), message.get(), timeout_ms, error) != nullptr;
}

} // namespace qv::buffer
