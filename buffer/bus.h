// The plugin's side of one bus connection, shared by every buffer link on
// it: its signal routing, its reply budget, its Create queue and the buffers
// left to destroy. Made on first use; it lasts while a link, a route or a
// Create holds it, and while the bus still counts replies for it or a
// buffer is left to destroy, so that a side made later does not start from
// none.
#pragma once

#include <dbus/dbus.h>

#include <memory>
#include <string>

#include "base/unique.h"
#include "buffer/create_queue.h"
#include "buffer/left_buffers.h"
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
    LeftBuffers &left_buffers() { return left_; }

    // Sends message to callee (a unique name) and waits for its answer, the
    // main loop held meanwhile, on a slot of the budget: with none free, not
    // sent (DBUS_GERROR_LIMITS_EXCEEDED). A reply from another connection
    // fails the call; the callee's own, when it comes, ends its slot.
    // Otherwise as call_blocking.
    UniqueMessage call_counted(DBusMessage *message, const std::string &callee, int timeout_ms,
                               GError **error, int n_results = 0);

    // Holds this side while the bus counts calls given up on or a buffer is
    // left; lets go from the main loop once neither is.
    void hold_while_counted();

  private:
    static void on_spare_slots(void *bus);
    static void on_counted(void *bus);
    static gboolean on_let_go(gpointer bus);

    // Members go in reverse order: the Creates are cancelled, then the
    // rules and the filter removed, and the connection released last.
    UniqueConnection connection_;
    ReplyBudget budget_;
    SignalRouter router_;
    CreateQueue creates_;
    LeftBuffers left_;
    std::shared_ptr<Bus> hold_;
    SourceId let_go_;
};

} // namespace qv::buffer
