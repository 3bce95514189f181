/*
 * Brings up a dbus-daemon for the workbench: a configuration is written into the work directory,
 * the daemon is started on it, and the address it prints is kept for clients. An empty policy_dir
 * selects the session-style configuration and the plain "dbus-daemon"; otherwise the installed
 * system bus configuration is read and combined with two policy folders, the caller's and a
 * generated one. Each step runs only if the one before succeeded, and the first failure fills
 * *error and ends the start.
 */
#include "tools/workbench/private_bus.h"

#include <glib.h>

#include "tools/bus/bus_config.h"

namespace qv::workbench {

namespace {

bool write_file(const std::string &path, const std::string &text, std::string *error)
{
    g_autoptr(GError) failure = nullptr;
    // -1 takes the text up to its terminating NUL. GLib writes a temporary file and renames it
    // into place, so a reader does not meet a half-written one.
    if (!g_file_set_contents(path.c_str(), text.c_str(), -1, &failure)) {
        *error = "cannot write " + path + ": " + failure->message;
        return false;
    }
    return true;
}

// The system bus's configuration with the policies in policy_dir, and the
// workbench's own for the simulator's control interface.
bool system_bus_config(const std::string &directory, const std::string &policy_dir,
                       std::string *config, std::string *error)
{
    g_autofree char *system_conf = nullptr;
    g_autoptr(GError) failure = nullptr;
    if (!g_file_get_contents(qv::bus::kSystemBusConfig, &system_conf, nullptr, &failure)) {
        *error = std::string("cannot read the system bus configuration: ") + failure->message;
        return false;
    }
    if (!g_file_test(policy_dir.c_str(), G_FILE_TEST_IS_DIR)) {
        *error = "the bus policy folder " + policy_dir + " is no folder";
        return false;
    }
    const std::string extra = directory + "/workbench-policy";
    // A folder that already exists counts as success, so a work directory can be used again.
    if (g_mkdir_with_parents(extra.c_str(), 0700) != 0) {
        *error = "cannot make " + extra;
        return false;
    }
    const char *user = g_get_user_name();
    if (!write_file(extra + "/simulator-control.conf", qv::bus::simulator_control_policy(user),
                    error))
        return false;
    // A relative folder is resolved against the current directory: "policy" given in /src becomes
    // /src/policy.
    g_autofree char *absolute = g_canonicalize_filename(policy_dir.c_str(), nullptr);
    return qv::bus::system_bus_config(system_conf, {directory, user, absolute, extra}, config,
                                      error);
}

} // namespace

std::unique_ptr<PrivateBus> PrivateBus::start(const std::string &directory,
                                              const std::string &policy_dir, std::string *error)
{
    const std::string config_path = directory + "/bus.conf";
    std::string config;
    if (policy_dir.empty())
        config = qv::bus::private_bus_config(directory, qv::bus::Limits::Session);
    else if (!system_bus_config(directory, policy_dir, &config, error))
        return nullptr;
    if (!write_file(config_path, config, error))
        return nullptr;
    auto bus = std::unique_ptr<PrivateBus>(new PrivateBus());
    const std::string daemon = policy_dir.empty() ? "dbus-daemon" : qv::bus::system_bus_daemon();
    // --nofork keeps the daemon our direct child, the process that stop() and watch() act on;
    // descriptor 1 is the output read_line() reads below.
    bus->daemon_ = ChildProcess::start({daemon, "--config-file=" + config_path, "--nofork",
                                        "--print-address=1", "--nopidfile", "--nosyslog"},
                                       true, true, error);
    if (!bus->daemon_)
        return nullptr;
    // The daemon prints its address once it listens.
    std::optional<std::string> address = bus->daemon_->read_line();
    // No line, or an empty one, counts as a failed start; stop() then supplies the status for the
    // message.
    if (!address || address->empty()) {
        *error = daemon + " ended without printing its address (status " +
                 std::to_string(bus->daemon_->stop()) + ")";
        return nullptr;
    }
    bus->address_ = *address;
    return bus;
}

} // namespace qv::workbench
