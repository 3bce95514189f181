#include "buffer/buffer_link.h"

#include <dbus/dbus-glib.h>

#include "buffer/bus_call.h"
#include "buffer/service.h"

namespace qv::buffer {

const std::shared_ptr<Dispatcher> &BufferLink::dispatcher(DBusConnection *connection)
{
    if (!dispatcher_)
        dispatcher_ = Dispatcher::of(connection);
    return dispatcher_;
}

void BufferLink::connect(std::string owner, std::string path, Route route)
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
    calls.clear();
    create_.reset();
    create_wanted_ = false;
    name_.clear();
    path_.clear();
}

bool BufferLink::send(DBusMessage *message, int timeout_ms, ReplyHandler reply,
                      PluginInstance *inst)
{
    if (!message || !dispatcher_)
        return false;
    calls_.push_back(Call{this, PendingCall(), reply, inst});
    Call &call = calls_.back();
    call.pending = send_with_reply(dispatcher_->connection(), message, timeout_ms, on_answer, &call);
    if (call.pending)
        return true;
    calls_.pop_back();
    return false;
}

void BufferLink::on_answer(DBusPendingCall *pending, void *data)
{
    // Calls are cancelled with their link: both are alive here.
    auto *call = static_cast<Call *>(data);
    BufferLink *link = call->link;
    UniqueMessage answer = steal_reply(pending);
    const ReplyHandler reply = call->reply;
    PluginInstance *inst = call->inst;
    for (auto it = link->calls_.begin(); it != link->calls_.end(); ++it)
        if (&*it == call) {
            link->calls_.erase(it);
            break;
        }
    GError *error = nullptr;
    read_reply(answer.get(), 0, nullptr, &error);
    reply(inst, error);
}

bool BufferLink::begin_call(const char *method, int timeout_ms, ReplyHandler reply,
                            PluginInstance *inst)
{
    if (!connected())
        return false;
    UniqueMessage message = method_call(bus_name(), path(), kBufferInterface, method);
    return send(message.get(), timeout_ms, reply, inst);
}

bool BufferLink::begin_play_at(gint64 start_time_us, GHashTable *params, ReplyHandler reply,
                               PluginInstance *inst)
{
    if (!connected())
        return false;
    UniqueMessage message = method_call(bus_name(), path(), kBufferInterface, "PlayAt");
    const dbus_uint64_t start = static_cast<dbus_uint64_t>(start_time_us);
    if (!message ||
        !dbus_message_append_args(message.get(), DBUS_TYPE_UINT64, &start, DBUS_TYPE_INVALID) ||
        !append_string_table(message.get(), params))
        return false;
    return send(message.get(), kCallTimeoutMs, reply, inst);
}

bool BufferLink::call_sync(const char *method, int timeout_ms, GError **error)
{
    UniqueMessage message;
    if (connected() && dispatcher_)
        message = method_call(bus_name(), path(), kBufferInterface, method);
    if (!message) {
        g_set_error(error, DBUS_GERROR, DBUS_GERROR_DISCONNECTED,
                    "Disconnected from D-Bus (or argument error during call)");
        return false;
    }
    return call_blocking(dispatcher_->connection(), message.get(), timeout_ms, error) != nullptr;
}

} // namespace qv::buffer
