// A dbus-daemon of the tool's own: the tests', the workbench's, the
// benchmark's, the fuzz targets'. It listens on a socket in a folder the
// caller names, and is sent SIGKILL when the process that started it ends
// (libdbus's shared connection ends the process when its bus goes away, so a
// bus must outlive its users). Nothing stops it but stop().
#pragma once

#include <glib.h>

#include <memory>
#include <string>

namespace qv::kit {

enum class BusPolicy {
    // The session bus's permissive policy and high limits: nothing is refused.
    Session,
    // The system bus's limits (512 match rules and 128 pending replies per
    // connection, 256 connections per user), with a permissive policy.
    SystemLimits,
    // The system bus's own configuration (qv::bus::system_bus_config), with
    // the policy files of policy_dir and one that opens the simulator's
    // control interface to this process's user.
    SystemConfig,
};

struct BusOptions {
    std::string directory; // exists; the socket and the configuration go here
    BusPolicy policy = BusPolicy::Session;
    std::string policy_dir; // SystemConfig: the folder of policy files under trial
    // Where the daemon's stderr goes (made anew); empty: this process's.
    std::string log_path;
    // A process group of its own, so that the terminal's signals stay this
    // process's.
    bool own_process_group = false;
};

class BusDaemon {
  public:
    // Starts the daemon and waits until it listens. Returns nothing and sets
    // *error when it does not come up.
    static std::unique_ptr<BusDaemon> start(const BusOptions &options, std::string *error);
    BusDaemon(const BusDaemon &) = delete;
    BusDaemon &operator=(const BusDaemon &) = delete;

    const std::string &address() const { return address_; }
    GPid pid() const { return pid_; }
    // Points DBUS_SYSTEM_BUS_ADDRESS (and the session and starter addresses)
    // at the daemon. Before the process's first bus lookup: libdbus and
    // GDBus read them once.
    void become_process_bus() const;
    // How often text appears in the daemon's log so far (with log_path).
    int log_mentions(const char *text) const;
    // SIGTERM, then at most timeout_ms before SIGKILL. Returns the exit
    // status, or -N when signal N ended it. Later calls return the same.
    int stop(int timeout_ms = 5000);

  private:
    BusDaemon() = default;

    std::string address_;
    std::string log_path_;
    GPid pid_ = 0;
    bool stopped_ = false;
    int status_ = 0;
};

// Waits at most timeout_ms for child pid to end, then SIGKILLs it and reaps
// it. Returns the exit status, or -N when signal N ended it.
int reap_child(GPid pid, int timeout_ms);

} // namespace qv::kit
