// A call sent with dbus_connection_send_with_reply and not yet answered.
// The owner cancels it when dropped before its answer: its notifier never
// runs afterwards, and the late answer is discarded by libdbus.
#pragma once

#include <dbus/dbus.h>

#include <memory>
#include <utility>

#include "base/unique.h"

namespace qv::buffer {

class PendingCall {
  public:
    PendingCall() = default;
    explicit PendingCall(DBusPendingCall *call) : call_(call) {}
    PendingCall(PendingCall &&other) noexcept : call_(std::exchange(other.call_, nullptr)) {}
    PendingCall &operator=(PendingCall &&other) noexcept
    {
        if (this != &other) {
            reset();
            call_ = std::exchange(other.call_, nullptr);
        }
        return *this;
    }
    PendingCall(const PendingCall &) = delete;
    PendingCall &operator=(const PendingCall &) = delete;
    ~PendingCall() { reset(); }

    DBusPendingCall *get() const { return call_; }
    explicit operator bool() const { return call_ != nullptr; }

    void reset()
    {
        DBusPendingCall *call = std::exchange(call_, nullptr);
        if (!call)
            return;
        if (!dbus_pending_call_get_completed(call))
            dbus_pending_call_cancel(call);
        dbus_pending_call_unref(call);
    }

  private:
    DBusPendingCall *call_ = nullptr;
};

} // namespace qv::buffer
