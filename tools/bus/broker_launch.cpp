// qv-dbus-broker: runs dbus-broker on a configuration file as the test rig
// and the workbench run dbus-daemon, so that either bus can serve them:
//
//   qv-dbus-broker --config-file=FILE [--print-address=1] [--nofork]
//                  [--nopidfile] [--nosyslog]
//
// It listens on a socket file of its own in the folder of the
// configuration's <listen> (unix:dir= or unix:tmpdir=), runs
// dbus-broker-launch with that socket as its activation socket, and prints
// the address on standard output once the launcher says it is ready (its
// READY=1 on the notification socket). The launcher logs to systemd's
// journal socket: in a mount namespace of its own, a tmpfs over
// /run/systemd holds that datagram socket, whose messages go to standard
// error, and the notification socket. Neither systemd nor the machine's bus
// is needed; making the namespace needs root.
//
// Ends with the launcher's status; the launcher ends when this does
// (parent-death signal).
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>

namespace {

[[noreturn]] void fail(const std::string &what)
{
    std::fprintf(stderr, "qv-dbus-broker: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

[[noreturn]] void usage(const std::string &what)
{
    std::fprintf(stderr, "qv-dbus-broker: %s\n", what.c_str());
    std::exit(2);
}

// The folder of the configuration's listen address.
std::string listen_dir(const std::string &config_path)
{
    std::ifstream in(config_path);
    if (!in)
        usage("cannot read " + config_path);
    std::stringstream text;
    text << in.rdbuf();
    const std::string config = text.str();
    std::smatch m;
    if (!std::regex_search(config, m, std::regex("<listen>unix:(tmp)?dir=([^<,]+)</listen>")))
        usage(config_path + " has no <listen>unix:dir=...</listen>");
    return m[2];
}

sockaddr_un unix_address(const std::string &path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        usage("socket path too long: " + path);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

int bound_socket(int type, const std::string &path)
{
    const int fd = socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        fail("socket");
    unlink(path.c_str());
    const sockaddr_un address = unix_address(path);
    if (bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        fail("bind " + path);
    return fd;
}

constexpr const char *kNotifySocket = "/run/systemd/qv-notify";

// A private /run/systemd with the journal's socket, read by this process.
int journal_socket()
{
    if (unshare(CLONE_NEWNS) != 0)
        fail("unshare(CLONE_NEWNS)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        fail("making / private");
    // Over /run where the machine has no /run/systemd to mount on.
    const char *mount_point = access("/run/systemd", F_OK) == 0 ? "/run/systemd" : "/run";
    if (mount("tmpfs", mount_point, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0755") != 0)
        fail(std::string("mounting a tmpfs on ") + mount_point);
    mkdir("/run/systemd", 0755);
    if (mkdir("/run/systemd/journal", 0755) != 0)
        fail("mkdir /run/systemd/journal");
    return bound_socket(SOCK_DGRAM, "/run/systemd/journal/socket");
}

pid_t launcher = 0;

void forward(int signal)
{
    if (launcher > 0)
        kill(launcher, signal);
}

} // namespace

int main(int argc, char **argv)
{
    std::string config;
    bool print_address = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--config-file=", 0) == 0)
            config = arg.substr(std::strlen("--config-file="));
        else if (arg == "--print-address=1" || arg == "--print-address")
            print_address = true;
        else if (arg != "--nofork" && arg != "--nopidfile" && arg != "--nosyslog")
            usage("unknown argument " + arg);
    }
    if (config.empty())
        usage("no --config-file=FILE");

    const std::string socket_path = listen_dir(config) + "/broker-" + std::to_string(getpid());
    const int journal = journal_socket();
    const int notify = bound_socket(SOCK_DGRAM, kNotifySocket);
    const int listener = bound_socket(SOCK_STREAM, socket_path);
    chmod(socket_path.c_str(), 0666);
    if (listen(listener, 256) != 0)
        fail("listen");

    launcher = fork();
    if (launcher < 0)
        fail("fork");
    if (launcher == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The activation socket is descriptor 3, for this process.
        if (dup2(listener, 3) != 3)
            fail("dup2");
        setenv("LISTEN_FDS", "1", 1);
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        unsetenv("LISTEN_FDNAMES");
        setenv("NOTIFY_SOCKET", kNotifySocket, 1);
        // The launcher is a client of the bus it runs, as on a device.
        setenv("DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + socket_path).c_str(), 1);
        execlp("dbus-broker-launch", "dbus-broker-launch", "--scope", "system", "--config-file",
               config.c_str(), static_cast<char *>(nullptr));
        fail("cannot run dbus-broker-launch");
    }
    close(listener);
    signal(SIGTERM, forward);
    signal(SIGINT, forward);
    signal(SIGHUP, forward);

    // The launcher's journal messages, until it ends; the address once it
    // is ready.
    char message[8192];
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(launcher, &status, WNOHANG);
        if (done == launcher) {
            unlink(socket_path.c_str());
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        pollfd p[2] = {{journal, POLLIN, 0}, {notify, POLLIN, 0}};
        if (poll(p, 2, 200) <= 0)
            continue;
        if (p[1].revents & POLLIN) {
            const ssize_t n = recv(notify, message, sizeof message - 1, 0);
            if (n > 0 && print_address) {
                message[n] = '\0';
                if (std::strstr(message, "READY=1")) {
                    std::printf("unix:path=%s\n", socket_path.c_str());
                    std::fflush(stdout);
                    print_address = false;
                }
            }
        }
        if (p[0].revents & POLLIN) {
            const ssize_t n = recv(journal, message, sizeof message - 1, 0);
            if (n <= 0)
                continue;
            message[n] = '\0';
            // Journal fields, one a line: the message is MESSAGE=.
            const char *text = std::strstr(message, "MESSAGE=");
            if (text) {
                text += std::strlen("MESSAGE=");
                const char *end = std::strchr(text, '\n');
                std::fprintf(stderr, "dbus-broker: %.*s\n",
                             static_cast<int>(end ? end - text : std::strlen(text)), text);
            }
        }
    }
}
