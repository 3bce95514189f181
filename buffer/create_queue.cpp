#include "buffer/create_queue.h"

#include <algorithm>

#include "base/log.h"
#include "base/utf8_text.h"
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

Registration CreateQueue::request(CreateBuilder build, CreateHandler handler, void *data)
{
    const guint64 id = next_id_++;
    auto request = std::make_unique<Request>(
        Request{this, id, build, PendingCall(), {}, 0, handler, data, nullptr});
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
        // Made now, for the service's owner of now.
        const std::string &owner = bus_.router().service_owner();
        UniqueMessage message;
        if (!owner.empty())
            message = r.build(r.data, owner.c_str());
        if (message) {
            r.call = send_with_reply(bus_.connection(), message.get(), kCallTimeoutMs, on_answer,
                                     &r);
            r.serial = dbus_message_get_serial(message.get());
            r.callee = owner;
        }
        if (r.call) {
            ++in_flight_;
            budget.take_spare();
            continue;
        }
        // Not sent: no owner, a table that cannot be sent, or the connection
        // is gone. Answered as a failure, from the main loop.
        unsent_.push_back(id);
        if (!unsent_idle_.pending())
            unsent_idle_.adopt(g_idle_add(on_unsent, this));
    }
}

gboolean CreateQueue::on_unsent(gpointer data)
{
    auto *self = static_cast<CreateQueue *>(data);
    std::shared_ptr<Bus> keep = self->bus_.shared_from_this();
    self->unsent_idle_.ended();
    std::deque<guint64> unsent = std::move(self->unsent_);
    self->unsent_.clear();
    for (guint64 id : unsent)
        self->answer(id, nullptr);
    return G_SOURCE_REMOVE;
}

void CreateQueue::on_answer(DBusPendingCall *, void *data)
{
    // A request is owned by its queue and cancelled with it: both are alive
    // here.
    auto *r = static_cast<Request *>(data);
    CreateQueue *self = r->owner;
    std::shared_ptr<Bus> keep = self->bus_.shared_from_this();
    ReplyBudget &budget = self->bus_.budget();
    UniqueMessage reply = steal_reply(r->call.get());
    switch (reply_from(reply.get(), r->callee)) {
    case ReplyFrom::Callee:
    case ReplyFrom::Bus:
        --self->in_flight_;
        budget.give_back();
        break;
    case ReplyFrom::TimeOut:
        // Failed here; the bus counts it until the service answers, and it
        // keeps its Create slot as long.
        budget.keep_counted(r->serial, {r->callee, nullptr, nullptr, on_given_up_ended, self});
        break;
    case ReplyFrom::Other:
        // Not the service's: the Create waits on for the service's answer.
        QV_WARNING("Dropped a reply from %s to a Create sent to %s",
                   log_text(dbus_message_get_sender(reply.get())).c_str(),
                   log_text(r->callee.c_str()).c_str());
        r->call.reset();
        budget.keep_counted(r->serial, {r->callee, on_late, r});
        return;
    }
    self->answer(r->id, std::move(reply));
    budget.pump();
}

void CreateQueue::on_late(void *data, DBusMessage *reply)
{
    // Its reply slot came back with the service's answer.
    auto *r = static_cast<Request *>(data);
    CreateQueue *self = r->owner;
    --self->in_flight_;
    self->answer(r->id, UniqueMessage(dbus_message_ref(reply)));
}

void CreateQueue::on_given_up_ended(void *data)
{
    --static_cast<CreateQueue *>(data)->in_flight_;
}

void CreateQueue::answer(guint64 id, UniqueMessage reply)
{
    auto it = requests_.find(id);
    if (it == requests_.end())
        return;
    std::unique_ptr<Request> request = std::move(it->second);
    requests_.erase(it);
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
