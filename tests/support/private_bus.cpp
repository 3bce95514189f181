/*
 * Brings up one bus daemon for the test process, with its folder inside the run folder, and makes
 * it the process's bus before its address is handed out. The caller chooses the limits, from the
 * environment if it likes, and ensure() keeps the address and process id taken at the start.
 */
#include "tests/support/private_bus.h"

#include <glib.h>
#include <glib/gstdio.h>

#include <memory>

#include "kit/bus_daemon.h"
#include "tests/support/run_dir.h"

namespace qv::test {

namespace {

qv::kit::BusPolicy policy_of(BusLimits limits)
{
    switch (limits) {
    case BusLimits::System: return qv::kit::BusPolicy::SystemLimits;
    case BusLimits::SystemConfig: return qv::kit::BusPolicy::SystemConfig;
    default: return qv::kit::BusPolicy::Session;
    }
}

} // namespace

PrivateBus PrivateBus::start(BusLimits limits)
{
    // The daemon's socket stays in the run folder until the process ends.
    enter_run_dir();
    qv::kit::BusOptions options;
    options.directory = run_dir() + "/bus";
    // An existing folder fails here too, so a second start() in the same run folder would abort;
    // ensure() runs it once.
    if (g_mkdir(options.directory.c_str(), 0700) != 0)
        g_error("cannot make %s", options.directory.c_str());
    options.policy = policy_of(limits);
    if (limits == BusLimits::SystemConfig) {
        const char *policy_dir = g_getenv("QV_TEST_BUS_POLICY_DIR");
        if (!policy_dir || !*policy_dir)
            g_error("QV_TEST_BUS_POLICY_DIR names no folder of bus policies");
        options.policy_dir = policy_dir;
    }
    std::string error;
    // Never stopped: it lives as long as the process.
    static std::unique_ptr<qv::kit::BusDaemon> daemon = qv::kit::BusDaemon::start(options, &error);
    if (!daemon)
        g_error("%s", error.c_str());
    daemon->become_process_bus();
    PrivateBus bus;
    bus.address_ = daemon->address();
    bus.pid_ = daemon->pid();
    return bus;
}

const PrivateBus &PrivateBus::ensure(BusLimits limits)
{
    static const PrivateBus bus = start(limits);
    return bus;
}

// The match is exact and g_strcmp0 accepts null, so an unset variable or an unknown value such as
// "System" gives Session.
BusLimits bus_limits_from_environment()
{
    const char *v = g_getenv("QV_TEST_BUS_LIMITS");
    if (g_strcmp0(v, "system-config") == 0)
        return BusLimits::SystemConfig;
    return g_strcmp0(v, "system") == 0 ? BusLimits::System : BusLimits::Session;
}

} // namespace qv::test
