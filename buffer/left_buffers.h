// Buffers whose Destroy the bus refused for its limits, or that found no
// slot of the reply budget: sent "Destroy" again, asynchronously and within
// the budget, until the service answers it (whatever it says) or the
// buffer's owner leaves the bus. One Destroy per buffer is at the service at
// a time: one that times out stays counted, and its late answer ends it.
#pragma once

#include <dbus/dbus.h>

#include <list>
#include <memory>
#include <string>

#include "base/unique.h"
#include "buffer/pending_call.h"
#include "buffer/reply_budget.h"

namespace qv::buffer {

class Bus;

// How long a buffer waits before its next Destroy.
constexpr guint kDestroyAgainMs = 1000;

class LeftBuffers {
  public:
    explicit LeftBuffers(Bus &bus) : bus_(bus) {}
    LeftBuffers(const LeftBuffers &) = delete;
    LeftBuffers &operator=(const LeftBuffers &) = delete;
    ~LeftBuffers();

    void destroy_later(const std::string &owner, const std::string &path);
    // The owner left the bus: its buffers are gone with it.
    void callee_left(const std::string &name);
    size_t size() const { return left_.size(); }

  private:
    struct Left final : BudgetWaiter {
        Left(LeftBuffers *o, std::string n, std::string p)
            : owner(o), name(std::move(n)), path(std::move(p))
        {
        }
        bool budget_granted() override;

        LeftBuffers *owner;
        std::string name;
        std::string path;
        PendingCall call;
        dbus_uint32_t serial = 0;
        bool waiting = false; // for a slot
        bool counted = false; // its Destroy went out and is not answered yet
    };

    static gboolean on_timer(gpointer self);
    static void on_answer(DBusPendingCall *pending, void *left);
    static void on_late(void *left, DBusMessage *reply);
    void answered(Left *left, DBusMessage *reply);
    void arm();

    Bus &bus_;
    std::list<std::unique_ptr<Left>> left_;
    SourceId timer_;
};

} // namespace qv::buffer
