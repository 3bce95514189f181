#include "tests/support/private_bus.h"

#include "tests/support/run_dir.h"
#include "tools/bus/bus_config.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/prctl.h>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace qv::test {

namespace {

std::string system_bus_config(const std::string &dir)
{
    const char *policy_dir = g_getenv("QV_TEST_BUS_POLICY_DIR");
    if (!policy_dir || !*policy_dir)
        g_error("QV_TEST_BUS_POLICY_DIR names no folder of bus policies");
    g_autofree char *system_conf = nullptr;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(qv::bus::kSystemBusConfig, &system_conf, nullptr, &error))
        g_error("cannot read the system bus configuration: %s", error->message);
    const std::string extra = dir + "/rig-policy";
    g_mkdir(extra.c_str(), 0700);
    const std::string control = extra + "/simulator-control.conf";
    const std::string text = qv::bus::simulator_control_policy(g_get_user_name());
    if (!g_file_set_contents(control.c_str(), text.c_str(), -1, &error))
        g_error("cannot write %s: %s", control.c_str(), error->message);
    std::string config, why;
    if (!qv::bus::system_bus_config(system_conf, {dir, g_get_user_name(), policy_dir, extra},
                                    &config, &why))
        g_error("%s", why.c_str());
    return config;
}

std::string bus_config(const std::string &dir, BusLimits limits)
{
    if (limits == BusLimits::SystemConfig)
        return system_bus_config(dir);
    return qv::bus::private_bus_config(
        dir, limits == BusLimits::System ? qv::bus::Limits::System : qv::bus::Limits::Session);
}

void die_with_parent(gpointer)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
}

} // namespace

PrivateBus PrivateBus::start(BusLimits limits)
{
    PrivateBus bus;
    g_autoptr(GError) error = nullptr;
    // The daemon's socket stays in the run folder until the process ends.
    enter_run_dir();
    const std::string dir = run_dir() + "/bus";
    if (g_mkdir(dir.c_str(), 0700) != 0)
        g_error("cannot make %s", dir.c_str());
    std::string config_path = dir + "/bus.conf";
    std::string config = bus_config(dir, limits);
    g_file_set_contents(config_path.c_str(), config.c_str(), -1, &error);
    g_assert_no_error(error);

    g_autofree char *config_arg = g_strdup_printf("--config-file=%s", config_path.c_str());
    const std::string daemon =
        limits == BusLimits::Session ? "dbus-daemon" : qv::bus::system_bus_daemon();
    const char *argv[] = {daemon.c_str(), config_arg, "--nofork", "--print-address=1",
                          "--nopidfile", "--nosyslog", nullptr};
    int out_fd = -1;
    GPid pid = 0;
    g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr, static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                             die_with_parent, nullptr, &pid, nullptr, &out_fd, nullptr, &error);
    g_assert_no_error(error);

    // The daemon prints its address on one line once it listens.
    std::string address;
    char c;
    while (read(out_fd, &c, 1) == 1 && c != '\n')
        address += c;
    close(out_fd);
    if (address.empty())
        g_error("%s did not print an address", daemon.c_str());
    // The daemon has read its configuration; the system bus's stays for a
    // reload (ReloadConfig).
    if (limits != BusLimits::SystemConfig)
        g_unlink(config_path.c_str());
    bus.address_ = address;
    bus.pid_ = pid;

    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), TRUE);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), TRUE);
    g_setenv("DBUS_STARTER_ADDRESS", address.c_str(), TRUE);
    g_setenv("DBUS_STARTER_BUS_TYPE", "system", TRUE);
    return bus;
}

const PrivateBus &PrivateBus::ensure(BusLimits limits)
{
    static const PrivateBus bus = start(limits);
    return bus;
}

BusLimits bus_limits_from_environment()
{
    const char *v = g_getenv("QV_TEST_BUS_LIMITS");
    if (g_strcmp0(v, "system-config") == 0)
        return BusLimits::SystemConfig;
    return g_strcmp0(v, "system") == 0 ? BusLimits::System : BusLimits::Session;
}

} // namespace qv::test
