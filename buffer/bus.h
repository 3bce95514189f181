// The plugin's side of one bus connection, shared by every buffer link on
// it: its signal routing, its reply budget and its Create queue. Made on
// first use; it lasts while a link, a route or a Create holds it.
#pragma once

#include <dbus/dbus.h>

#include <memory>

#include "base/unique.h"
#include "buffer/create_queue.h"
#include "buffer/reply_budget.h"
#include "buffer/signal_router.h"

namespace qv::buffer {

class Bus : public std::enable_shared_from_this<Bus> {
  public:
    // The connection's side, made on first use.
    static std::shared_ptr<Bus> of(DBusConnection *connection);

    explicit Bus(DBusConnection *connection);
    Bus(const Bus &) = delete;
    Bus &operator=(const Bus &) = delete;
    ~Bus();

    DBusConnection *connection() const { return connection_.get(); }
    SignalRouter &router() { return router_; }
    ReplyBudget &budget() { return budget_; }
    CreateQueue &creates() { return creates_; }

  private:
    static void on_spare_slots(void *bus);

    // Members go in reverse order: the Creates are cancelled, then the
    // rules and the filter removed, and the connection released last.
    UniqueConnection connection_;
    ReplyBudget budget_;
    SignalRouter router_;
    CreateQueue creates_;
};

} // namespace qv::buffer
