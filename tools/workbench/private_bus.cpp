#include "tools/workbench/private_bus.h"

#include <glib.h>

namespace qv::workbench {

namespace {

std::string bus_config(const std::string &directory)
{
    g_autofree char *text = g_markup_printf_escaped(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:tmpdir=%s</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n",
        directory.c_str());
    return text;
}

} // namespace

std::unique_ptr<PrivateBus> PrivateBus::start(const std::string &directory, std::string *error)
{
    const std::string config_path = directory + "/bus.conf";
    const std::string config = bus_config(directory);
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
