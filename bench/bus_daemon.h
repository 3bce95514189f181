// The benchmark's own dbus-daemon, started before the process's first bus
// lookup and pointed at by DBUS_SYSTEM_BUS_ADDRESS.
#pragma once

#include <glib.h>

#include <string>

namespace qv::bench {

enum class BusLimits {
    // The session bus's limits (session.conf): nothing is refused.
    Roomy,
    // The system bus's: 512 match rules and 128 pending replies per
    // connection, 256 connections per user. dbus-daemon's compiled-in
    // defaults, which are these, apply to every limit a configuration leaves out.
    System,
};

const char *limits_name(BusLimits limits);

class BusDaemon {
  public:
    // Starts the daemon, listening in a new directory below work_dir; it
    // dies with this process (parent-death signal), since the shared libdbus
    // connection ends the process when its bus goes away. Its stderr goes to
    // log_path. Aborts the run when it cannot start.
    BusDaemon(BusLimits limits, const std::string &work_dir, const std::string &log_path);
    BusDaemon(const BusDaemon &) = delete;
    BusDaemon &operator=(const BusDaemon &) = delete;

    const std::string &address() const { return address_; }
    GPid pid() const { return pid_; }
    BusLimits limits() const { return limits_; }
    // How often text appears in the daemon's log so far.
    int log_mentions(const char *text) const;

  private:
    BusLimits limits_;
    std::string address_;
    std::string log_path_;
    GPid pid_ = 0;
};

} // namespace qv::bench
