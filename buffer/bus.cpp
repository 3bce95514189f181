/*
 * Keeps one Bus per libdbus connection, found through a process-wide table of weak references, and
 * runs blocking calls that occupy a slot of its reply budget. The budget's two callbacks receive
 * the Bus as their data: one sends queued Creates, and both recheck whether the Bus must own a
 * reference to itself. That reference is taken at once but given back from an idle callback, and
 * taking it needs a Bus that lives in a shared_ptr.
 */
#include "buffer/bus.h"

#include <dbus/dbus-glib.h>

#include <unordered_map>

#include "base/utf8_text.h"
#include "buffer/bus_call.h"

namespace qv::buffer {

namespace {

std::unordered_map<DBusConnection *, std::weak_ptr<Bus>> &registry()
{
    // The process's, as the connections are; never destroyed, so that no
    // connection's side outlives it at exit.
    static auto *map = new std::unordered_map<DBusConnection *, std::weak_ptr<Bus>>();
    return *map;
}

} // namespace

std::shared_ptr<Bus> Bus::of(DBusConnection *connection)
{
    auto &map = registry();
    auto it = map.find(connection);
    if (it != map.end())
        if (auto live = it->second.lock())
            return live;
    auto made = std::make_shared<Bus>(connection);
    // Overwrites an expired entry too, which is why the destructor checks before it erases.
    map[connection] = made;
    return made;
}

Bus::Bus(DBusConnection *connection)
    : connection_(dbus_connection_ref(connection)), budget_(on_spare_slots, on_counted, this),
      router_(*this),
      creates_(*this), left_(*this)
{
}

Bus::~Bus()
{
    auto &map = registry();
    auto it = map.find(connection_.get());
    // This object's own weak reference has expired by now. A live entry belongs to a newer Bus
    // that of() made for the same connection, and must stay.
    if (it != map.end() && it->second.expired())
        map.erase(it);
}

void Bus::on_spare_slots(void *bus)
{
    auto *self = static_cast<Bus *>(bus);
    self->creates_.send_queued();
    self->hold_while_counted();
}

void Bus::on_counted(void *bus)
{
    static_cast<Bus *>(bus)->hold_while_counted();
}

void Bus::hold_while_counted()
{
    if (budget_.given_up() > 0 || left_.size() > 0) {
        // Calls off a release scheduled while there was nothing to hold for.
        let_go_.remove();
        if (!hold_)
            hold_ = shared_from_this();
        return;
    }
    // Dropping hold_ right here could destroy the object under the caller that is still using it.
    if (hold_ && !let_go_.pending())
        let_go_.adopt(g_idle_add(on_let_go, this));
}

gboolean Bus::on_let_go(gpointer bus)
{
    auto *self = static_cast<Bus *>(bus);
    self->let_go_.ended();
    // The last reference may be this one: released as the callback ends.
    std::shared_ptr<Bus> last = std::move(self->hold_);
    return G_SOURCE_REMOVE;
}

UniqueMessage Bus::call_counted(DBusMessage *message, const std::string &callee, int timeout_ms,
                                GError **error, int n_results)
{
    if (!budget_.reserve_blocking()) {
        g_set_error(error, DBUS_GERROR, DBUS_GERROR_LIMITS_EXCEEDED,
                    "Not sent: the %zu replies the plugin may await on the bus connection are "
                    "taken",
                    kReplyBudget);
        return nullptr;
    }
    std::shared_ptr<Bus> keep = shared_from_this();
    dbus_uint32_t serial = 0;
    UniqueMessage reply = block_for_reply(connection_.get(), message, timeout_ms, &serial);
    if (!reply) {
        budget_.release();
        g_set_error(error, DBUS_GERROR, DBUS_GERROR_DISCONNECTED,
                    "Disconnected from D-Bus (or argument error during call)");
        return nullptr;
    }
    switch (reply_from(reply.get(), callee)) {
    case ReplyFrom::Other:
        // Given up on; the callee's own reply ends its slot.
        budget_.keep_counted(serial, callee);
        g_set_error(error, DBUS_GERROR, DBUS_GERROR_FAILED,
                    "Dropped a reply from %s: the call went to %s",
                    log_text(dbus_message_get_sender(reply.get())).c_str(),
                    log_text(callee.c_str()).c_str());
        return nullptr;
    case ReplyFrom::TimeOut:
        // The reply is libdbus's own error: the slot stays counted, and read_reply below turns the
        // error into the caller's GError.
        budget_.keep_counted(serial, callee);
        break;
    case ReplyFrom::Callee:
    case ReplyFrom::Bus:
        budget_.release();
        break;
    }
    // Read just to check the answer's shape; the strings point into reply, so the caller reads
    // them again from the message returned.
    const char *results[2] = {};
    if (n_results > 2 || !read_reply(reply.get(), n_results, results, error))
        return nullptr;
    return reply;
}

} // namespace qv::buffer
