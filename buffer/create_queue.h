// The Creates of one connection: at most kCreateSlots wait for their answer
// at once, each sent once the reply budget has a slot no call on a buffer
// wants. A Create whose requester let go goes on: the buffer it makes is
// destroyed.
#pragma once

#include <dbus/dbus.h>
#include <glib.h>

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <string>

#include "base/unique.h"
#include "buffer/pending_call.h"
#include "buffer/registration.h"

namespace qv::buffer {

// Creates waiting for their answer at once, for the whole connection.
constexpr size_t kCreateSlots = 16;

// Answer of a Create: reply is NULL when the call could not be sent.
using CreateHandler = void (*)(void *data, DBusMessage *reply);
// The Create to send to the service's owner, made once a slot takes it;
// NULL when it cannot be sent (said in the log).
using CreateBuilder = UniqueMessage (*)(void *data, const char *owner);

class CreateQueue {
  public:
    explicit CreateQueue(Bus &bus) : bus_(bus) {}
    CreateQueue(const CreateQueue &) = delete;
    CreateQueue &operator=(const CreateQueue &) = delete;
    // Cancels the Creates still in flight.
    ~CreateQueue();

    // Sends the Create that build makes once a slot is free, then hands its
    // answer to handler; the registration ends when the handler has run.
    // Only the Creates that go out are made: those that wait cost nothing
    // but their place in the queue. A Create that cannot go out is answered
    // from the main loop, never from inside request.
    Registration request(CreateBuilder build, CreateHandler handler, void *data);
    // Sends queued Creates while slots are free.
    void send_queued();

    size_t in_flight() const { return in_flight_; }
    size_t queued() const { return queue_.size(); }

    // Sends "Destroy" without waiting for an answer to the buffer a Create
    // answered with, when reply names one.
    void destroy_created_buffer(DBusMessage *reply);

  private:
    struct Request {
        CreateQueue *owner;
        guint64 id;
        CreateBuilder build;
        PendingCall call;
        std::string callee;       // the service's owner it went to
        dbus_uint32_t serial = 0; // once sent
        CreateHandler handler;
        void *data; // NULL once the requester let go
        // Set once the requester let go of a sent Create: the connection's
        // side stays until the answer comes, to destroy the buffer it made.
        std::shared_ptr<Bus> keep_alive;
    };

    static void on_answer(DBusPendingCall *, void *request);
    static void on_late(void *request, DBusMessage *reply);
    static void on_given_up_ended(void *queue);
    static gboolean on_unsent(gpointer queue);
    static void withdraw(Bus &bus, guint64 id);
    void abandon(guint64 id);
    void answer(guint64 id, UniqueMessage reply);

    Bus &bus_;
    guint64 next_id_ = 1;
    std::map<guint64, std::unique_ptr<Request>> requests_;
    std::deque<guint64> queue_;
    size_t in_flight_ = 0;
    std::deque<guint64> unsent_;
    SourceId unsent_idle_;
};

} // namespace qv::buffer
