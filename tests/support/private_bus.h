// A private dbus-daemon for the whole test process.
//
// libdbus's shared connection ends the process when its bus goes away, so
// the daemon is started once and lives as long as the process: it is killed
// by the kernel when the test process exits (parent-death signal).
#pragma once

#include <string>

namespace qv::test {

enum class BusLimits {
    Session, // the session bus policy: high limits
    System,  // the system bus's limits (512 match rules, 128 pending replies,
             // 256 connections per user), with a permissive policy
    // The system bus's own configuration (qv::bus::system_bus_config), with
    // the policy files of the folder QV_TEST_BUS_POLICY_DIR names and one
    // that opens the simulator's control interface to the test's user.
    SystemConfig,
};

class PrivateBus {
  public:
    // Starts the daemon on first use and points DBUS_SYSTEM_BUS_ADDRESS (and
    // DBUS_SESSION_BUS_ADDRESS) at it. Must run before the process's first
    // bus lookup. Later calls return the same bus; the limits of the first
    // call hold. Aborts the test process if the daemon cannot be started.
    static const PrivateBus &ensure(BusLimits limits = BusLimits::Session);

    const std::string &address() const { return address_; }
    int daemon_pid() const { return pid_; }

  private:
    static PrivateBus start(BusLimits limits);

    std::string address_;
    int pid_ = 0;
};

// The limits the process's bus was started with, from QV_TEST_BUS_LIMITS
// ("system", "system-config" or "session", default session).
BusLimits bus_limits_from_environment();

} // namespace qv::test
