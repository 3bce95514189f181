#include "buffer/bus.h"

#include <unordered_map>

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
    map[connection] = made;
    return made;
}

Bus::Bus(DBusConnection *connection)
    : connection_(dbus_connection_ref(connection)), budget_(on_spare_slots, this), router_(*this),
      creates_(*this)
{
}

Bus::~Bus()
{
    auto &map = registry();
    auto it = map.find(connection_.get());
    if (it != map.end() && it->second.expired())
        map.erase(it);
}

void Bus::on_spare_slots(void *bus)
{
    static_cast<Bus *>(bus)->creates_.send_queued();
}

} // namespace qv::buffer
