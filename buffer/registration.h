// A registration with the plugin's side of a bus connection (a buffer's
// signal route, a Create waiting for its answer), as its holder sees it:
// withdrawn when reset or dropped, after which its handler never runs. It
// keeps the connection's side alive.
#pragma once

#include <glib.h>

#include <memory>
#include <utility>

namespace qv::buffer {

class Bus;

class Registration {
  public:
    using Withdraw = void (*)(Bus &bus, guint64 id);

    Registration() = default;
    Registration(std::shared_ptr<Bus> bus, Withdraw withdraw, guint64 id)
        : bus_(std::move(bus)), withdraw_(withdraw), id_(id)
    {
    }
    Registration(Registration &&other) noexcept
        : bus_(std::move(other.bus_)), withdraw_(other.withdraw_), id_(std::exchange(other.id_, 0))
    {
    }
    Registration &operator=(Registration &&other) noexcept
    {
        if (this != &other) {
            reset();
            bus_ = std::move(other.bus_);
            withdraw_ = other.withdraw_;
            id_ = std::exchange(other.id_, 0);
        }
        return *this;
    }
    Registration(const Registration &) = delete;
    Registration &operator=(const Registration &) = delete;
    ~Registration() { reset(); }

    explicit operator bool() const { return id_ != 0; }

    void reset()
    {
        if (id_ != 0)
            withdraw_(*bus_, std::exchange(id_, 0));
        bus_.reset();
    }
    // Its handler has run, and the registration ended with it.
    void ended()
    {
        id_ = 0;
        bus_.reset();
    }

  private:
    std::shared_ptr<Bus> bus_;
    Withdraw withdraw_ = nullptr;
    guint64 id_ = 0;
};

} // namespace qv::buffer
