#include "buffer/create_queue.h"

#include <algorithm>

#include "base/log.h"
#include "buffer/bus.h"
#include "buffer/bus_call.h"
#include "buffer/service.h"

namespace qv::buffer {

CreateQueue::~CreateQueue()
{
    // Creates still in flight are cancelled with their requests.
    queue_.clear();
    requests_.clear();
}

Registration CreateQueue::request(UniqueMessage message, CreateHandler handler, void *data)
{
    const guint64 id = next_id_++;
    auto request = std::make_unique<Request>(
        Request{this, id, std::move(message), PendingCall(), handler, data, nullptr});
    requests_.emplace(id, std::move(request));
    queue_.push_back(id);
    Registration registration(bus_.shared_from_this(), withdraw, id);
    send_queued();
    return registration;
}

void CreateQueue::send_queued()
{
    ReplyBudget &budget = bus_.budget();
    while (in_flight_ < kCreateSlots && !queue_.empty() && budget.has_spare()) {
        const guint64 id = queue_.front();
        queue_.pop_front();
        Request &r = *requests_.at(id);
        r.call = send_with_reply(bus_.connection(), r.message.get(), kCallTimeoutMs, on_answer, &r);
        r.message.reset();
        if (r.call) {
            ++in_flight_;
            budget.take_spare();
            continue;
        }
        // Not sent: the connection is gone. Answered at once, as a failure.
        answer(id);
    }
}

void CreateQueue::on_answer(DBusPendingCall *, void *data)
{
    // A request is owned by its queue and cancelled with it: both are alive
    // here.
    auto *r = static_cast<Request *>(data);
    CreateQueue *self = r->owner;
    std::shared_ptr<Bus> keep = self->bus_.shared_from_this();
    --self->in_flight_;
    self->bus_.budget().give_back();
    self->answer(r->id);
    self->bus_.budget().pump();
}

void CreateQueue::answer(guint64 id)
{
    auto it = requests_.find(id);
    if (it == requests_.end())
        return;
    std::unique_ptr<Request> request = std::move(it->second);
    requests_.erase(it);
    UniqueMessage reply;
    if (request->call)
        reply = steal_reply(request->call.get());
    if (request->data)
        request->handler(request->data, reply.get());
    else if (reply)
        destroy_created_buffer(reply.get());
}

void CreateQueue::withdraw(Bus &bus, guint64 id)
{
    bus.creates().abandon(id);
}

void CreateQueue::abandon(guint64 id)
{
    auto it = requests_.find(id);
    if (it == requests_.end())
        return;
    auto queued = std::find(queue_.begin(), queue_.end(), id);
    if (queued != queue_.end()) {
        // Never sent: nothing to wait for.
        queue_.erase(queued);
        requests_.erase(it);
        return;
    }
    it->second->data = nullptr;
    it->second->keep_alive = bus_.shared_from_this();
}

void CreateQueue::destroy_created_buffer(DBusMessage *reply)
{
    const char *results[2] = {};
    if (!read_reply(reply, 2, results, nullptr) || !dbus_validate_bus_name(results[0], nullptr) ||
        !dbus_validate_path(results[1], nullptr))
        return;
    UniqueMessage call = method_call(results[0], results[1], kBufferInterface, "Destroy");
    dbus_message_set_no_reply(call.get(), TRUE);
    if (!dbus_connection_send(bus_.connection(), call.get(), nullptr))
        out_of_memory("sending a D-Bus call");
}

} // namespace qv::buffer
