#include "tools/workbench/private_bus.h"

#include <glib.h>

#include "tools/bus/bus_config.h"

namespace qv::workbench {

std::unique_ptr<PrivateBus> PrivateBus::start(const std::string &directory, std::string *error)
{
    const std::string config_path = directory + "/bus.conf";
    const std::string config = qv::bus::private_bus_config(directory, qv::bus::Limits::Session);
    g_autoptr(GError) failure = nullptr;
    if (!g_file_set_contents(config_path.c_str(), config.c_str(), -1, &failure)) {
        *error = "cannot write the bus configuration: " + std::string(failure->message);
        return nullptr;
    }
    auto bus = std::unique_ptr<PrivateBus>(new PrivateBus());
    bus->daemon_ = ChildProcess::start({"dbus-daemon", "--config-file=" + config_path, "--nofork",
                                        "--print-address=1", "--nopidfile"},
                                       true, true, error);
    if (!bus->daemon_)
        return nullptr;
    // The daemon prints its address once it listens.
    std::optional<std::string> address = bus->daemon_->read_line();
    if (!address || address->empty()) {
        *error = "dbus-daemon ended without printing its address (status " +
                 std::to_string(bus->daemon_->stop()) + ")";
        return nullptr;
    }
    bus->address_ = *address;
    return bus;
}

} // namespace qv::workbench
