/*
 * Starts a private dbus-daemon and ends it again. start() has the configuration text chosen by
 * policy, writes it to bus.conf in the caller's folder, spawns the daemon with its stdout on a
 * pipe and blocks until the address line arrives there, which is the sign that the bus listens.
 * The returned object keeps the address, pid and log path for later calls. Ending goes through
 * stop(), which has reap_child() collect the exit status, since the spawn leaves reaping to this
 * code.
 */
#include "kit/bus_daemon.h"

#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "tools/bus/bus_config.h"

namespace qv::kit {

namespace {

bool write_file(const std::string &path, const std::string &text, std::string *error)
{
    g_autoptr(GError) failure = nullptr;
    if (!g_file_set_contents(path.c_str(), text.c_str(), -1, &failure)) {
        *error = "cannot write " + path + ": " + failure->message;
        return false;
    }
    return true;
}

// The system bus's configuration with the policies of policy_dir and the
// rig's own for the simulator's control interface.
bool system_bus_config(const BusOptions &options, std::string *config, std::string *error)
{
    g_autofree char *system_conf = nullptr;
    g_autoptr(GError) failure = nullptr;
    if (!g_file_get_contents(qv::bus::kSystemBusConfig, &system_conf, nullptr, &failure)) {
        *error = std::string("cannot read the system bus configuration: ") + failure->message;
        return false;
    }
    if (options.policy_dir.empty() || !g_file_test(options.policy_dir.c_str(), G_FILE_TEST_IS_DIR)) {
        *error = "the bus policy folder '" + options.policy_dir + "' is no folder";
        return false;
    }
    // The rig's policy file gets a folder of its own, so nothing is written into policy_dir. A
    // folder left from an earlier run is accepted, because g_mkdir_with_parents succeeds on an
    // existing directory.
    const std::string extra = options.directory + "/rig-policy";
    if (g_mkdir_with_parents(extra.c_str(), 0700) != 0) {
        *error = "cannot make " + extra + ": " + g_strerror(errno);
        return false;
    }
    const char *user = g_get_user_name();
    if (!write_file(extra + "/simulator-control.conf", qv::bus::simulator_control_policy(user),
                    error))
        return false;
    g_autofree char *absolute = g_canonicalize_filename(options.policy_dir.c_str(), nullptr);
    return qv::bus::system_bus_config(system_conf, {options.directory, user, absolute, extra},
                                      config, error);
}

bool configuration(const BusOptions &options, std::string *config, std::string *error)
{
    switch (options.policy) {
    case BusPolicy::SystemConfig: return system_bus_config(options, config, error);
    case BusPolicy::SystemLimits:
        *config = qv::bus::private_bus_config(options.directory, qv::bus::Limits::System);
        return true;
    default:
        *config = qv::bus::private_bus_config(options.directory, qv::bus::Limits::Session);
        return true;
    }
}

// Runs in the child between fork and exec, so only async-signal-safe calls belong here. The death
// signal stays set across the exec. Only whether the pointer is null counts.
void child_setup(gpointer own_group)
{
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (own_group)
        setpgid(0, 0);
}

// Folds both endings into one int: exit code 3 gives 3, death by SIGKILL gives -9.
int status_of(int wstatus)
{
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
}

} // namespace

// Polls with WNOHANG about every millisecond, because waitpid has no timeout of its own. With
// timeout_ms 0 the child is still checked once before it is killed.
int reap_child(GPid pid, int timeout_ms)
{
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    int wstatus = 0;
    for (;;) {
        const pid_t r = waitpid(pid, &wstatus, WNOHANG);
        if (r == pid)
            return status_of(wstatus);
        if (r < 0 && errno != EINTR)
            return 0; // reaped elsewhere
        if (g_get_monotonic_time() >= deadline)
            break;
        g_usleep(1000);
    }
    kill(pid, SIGKILL);
    // SIGKILL cannot be caught, so this wait may block; it repeats only when a signal interrupts
    // it. If the child ended just before the kill, its own status is still returned.
    while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    return status_of(wstatus);
}

std::unique_ptr<BusDaemon> BusDaemon::start(const BusOptions &options, std::string *error)
{
    std::string config;
    if (!configuration(options, &config, error))
        return nullptr;
    const std::string config_path = options.directory + "/bus.conf";
    if (!write_file(config_path, config, error))
        return nullptr;

    int log_fd = -1; // -1: this process's stderr
    if (!options.log_path.empty()) {
        log_fd = open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log_fd < 0) {
            *error = "cannot write " + options.log_path + ": " + g_strerror(errno);
            return nullptr;
        }
    }
    const std::string config_arg = "--config-file=" + config_path;
    const char *argv[] = {"dbus-daemon",   config_arg.c_str(), "--nofork", "--print-address=1",
                          "--nopidfile", "--nosyslog",       nullptr};
    std::unique_ptr<BusDaemon> bus(new BusDaemon());
    bus->log_path_ = options.log_path;
    int out_fd = -1;
    g_autoptr(GError) failure = nullptr;
    const gboolean started = g_spawn_async_with_pipes_and_fds(
        nullptr, argv, nullptr,
        static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), child_setup,
        options.own_process_group ? GINT_TO_POINTER(1) : nullptr, -1, -1, log_fd, nullptr,
        nullptr, 0, &bus->pid_, nullptr, &out_fd, nullptr, &failure);
    // The child has its own copy by now, so this process's descriptor is closed whether or not the
    // spawn succeeded.
    if (log_fd >= 0)
        close(log_fd);
    if (!started) {
        *error = std::string("cannot start dbus-daemon: ") + failure->message;
        return nullptr;
    }
    // The daemon prints its address on one line once it listens.
    char c;
    while (read(out_fd, &c, 1) == 1 && c != '\n')
        bus->address_ += c;
    close(out_fd);
    // End of file with no address means the daemon gave up. It has not been reaped yet, so its pid
    // is still valid and stop() can fetch the status for the message.
    if (bus->address_.empty()) {
        *error = "dbus-daemon ended without printing its address (status " +
                 std::to_string(bus->stop()) + ")";
        return nullptr;
    }
    // It has read its configuration; its socket stays until it ends.
    g_unlink(config_path.c_str());
    return bus;
}

void BusDaemon::become_process_bus() const
{
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", address_.c_str(), TRUE);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), TRUE);
    g_setenv("DBUS_STARTER_ADDRESS", address_.c_str(), TRUE);
    g_setenv("DBUS_STARTER_BUS_TYPE", "system", TRUE);
}

int BusDaemon::log_mentions(const char *text) const
{
    g_autofree char *contents = nullptr;
    if (log_path_.empty() || !g_file_get_contents(log_path_.c_str(), &contents, nullptr, nullptr))
        return 0;
    int count = 0;
    // Steps past each match, so overlapping ones are not counted: "aa" is found twice in "aaaa".
    for (const char *p = contents; (p = strstr(p, text)) != nullptr; p += strlen(text))
        ++count;
    return count;
}

int BusDaemon::stop(int timeout_ms)
{
    if (stopped_)
        return status_;
    // From here on a second call returns the stored status and does not signal a pid that has been
    // reaped and may belong to another process.
    stopped_ = true;
    kill(pid_, SIGTERM);
    status_ = reap_child(pid_, timeout_ms);
    g_spawn_close_pid(pid_);
    return status_;
}

} // namespace qv::kit
