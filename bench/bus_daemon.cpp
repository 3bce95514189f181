/*
 * Runs a private dbus-daemon and sends this process's bus lookups to it. The constructor makes a
 * directory, writes the configuration, starts the child, reads its address from a pipe and puts
 * that into the environment, in this order. log_mentions later searches the file that receives the
 * child's stderr.
 */
#include "bench/bus_daemon.h"

#include "tools/bus/bus_config.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstring>

namespace qv::bench {

namespace {

std::string configuration(const char *dir, BusLimits limits)
{
    return qv::bus::private_bus_config(
        dir, limits == BusLimits::System ? qv::bus::Limits::System : qv::bus::Limits::Session);
}

struct ChildSetup {
    int log_fd;
};

void child_setup(gpointer data)
{
    // Runs in the child before the exec, which keeps the death signal in force.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The copy made by dup2 has no close-on-exec flag, so stderr stays open in the daemon while
    // log_fd itself closes.
    dup2(static_cast<ChildSetup *>(data)->log_fd, STDERR_FILENO);
}

} // namespace

const char *limits_name(BusLimits limits)
{
    return limits == BusLimits::System ? "system" : "session";
}

BusDaemon::BusDaemon(BusLimits limits, const std::string &work_dir, const std::string &log_path)
    : limits_(limits), log_path_(log_path)
{
    g_autoptr(GError) error = nullptr;
    g_autofree char *dir = g_build_filename(work_dir.c_str(), "bus-XXXXXX", nullptr);
    if (!g_mkdtemp(dir))
        g_error("cannot make a directory for the bus below %s", work_dir.c_str());
    g_autofree char *config_path = g_build_filename(dir, "bus.conf", nullptr);
    const std::string config = configuration(dir, limits);
    if (!g_file_set_contents(config_path, config.c_str(), -1, &error))
        g_error("cannot write the bus configuration: %s", error->message);

    // Truncating the log keeps an earlier run's lines out of log_mentions.
    ChildSetup setup{open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (setup.log_fd < 0)
        g_error("cannot open %s", log_path.c_str());
    g_autofree char *config_arg = g_strdup_printf("--config-file=%s", config_path);
    const char *argv[] = {"dbus-daemon", config_arg, "--nofork", "--print-address=1",
                          "--nopidfile", "--nosyslog", nullptr};
    int out_fd = -1;
    // G_SPAWN_DO_NOT_REAP_CHILD makes the daemon a direct child. Without it GLib forks through a
    // process that exits at once, and the death signal would kill the daemon.
    if (!g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv), nullptr,
                                  static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH |
                                                           G_SPAWN_DO_NOT_REAP_CHILD),
                                  child_setup, &setup, &pid_, nullptr, &out_fd, nullptr, &error))
        g_error("cannot start dbus-daemon: %s", error->message);
    close(setup.log_fd);

    char c;
    // Blocks until the address line is complete. If the daemon exits without printing, the pipe
    // ends and the empty address aborts the run.
    while (read(out_fd, &c, 1) == 1 && c != '\n')
        address_ += c;
    close(out_fd);
    if (address_.empty())
        g_error("dbus-daemon printed no address (see %s)", log_path.c_str());
    // It has read its configuration; its socket stays in dir until the run ends.
    g_unlink(config_path);

    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
}

int BusDaemon::log_mentions(const char *text) const
{
    g_autofree char *contents = nullptr;
    if (!g_file_get_contents(log_path_.c_str(), &contents, nullptr, nullptr))
        return 0;
    int count = 0;
    // Moves past each match, so "aa" counts once in "aaa"; text must not be empty, or p would
    // stand still.
    for (const char *p = contents; (p = strstr(p, text)) != nullptr; p += strlen(text))
        ++count;
    return count;
}

} // namespace qv::bench
