#include "tools/workbench/interrupts.h"

#include <fcntl.h>
#include <glib-unix.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <iterator>

namespace qv::workbench {

namespace {

// What the handler shares with the rest of the process: written by the main
// thread, read by the handler, so lock-free atomics only.
int g_pipe[2] = {-1, -1};
std::atomic<int> g_counted{0};
std::atomic<bool> g_prompt_active{false};
std::atomic<const char *> g_plugin_call{nullptr};
// A hang-up (the terminal closed) ends the run as SIGTERM does.
struct sigaction g_previous[3];
constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

void say(const char *text)
{
    // Async-signal-safe; a short write is of no consequence here.
    ssize_t ignored = write(STDERR_FILENO, text, strlen(text));
    (void)ignored;
}

void on_raw_signal(int signo)
{
    const int saved_errno = errno;
    const bool for_prompt = signo == SIGINT && g_prompt_active.load();
    if (!for_prompt && g_counted.fetch_add(1) >= 1) {
        say(signo == SIGINT   ? "\nquorvale-workbench: interrupted again: exiting at once\n"
            : signo == SIGHUP ? "\nquorvale-workbench: hung up again: exiting at once\n"
                              : "\nquorvale-workbench: terminated again: exiting at once\n");
        _exit(128 + signo);
    }
    if (const char *call = g_plugin_call.load(); call && !for_prompt) {
        say("\nquorvale-workbench: waiting for the plugin's ");
        say(call);
        say(" call to return (a synchronous call cannot be cut short; again exits at once)\n");
    }
    const unsigned char byte = static_cast<unsigned char>(signo);
    ssize_t ignored = write(g_pipe[1], &byte, 1);
    (void)ignored;
    errno = saved_errno;
}

} // namespace

Interrupts::Interrupts(std::function<void(int)> on_signal) : on_signal_(std::move(on_signal))
{
    g_counted = 0;
    g_prompt_active = false;
    if (!g_unix_open_pipe(g_pipe, FD_CLOEXEC, nullptr)) {
        // Without the pipe the default dispositions stay: a signal ends
        // the run at once.
        g_pipe[0] = g_pipe[1] = -1;
        return;
    }
    g_unix_set_fd_nonblocking(g_pipe[0], TRUE, nullptr);
    g_unix_set_fd_nonblocking(g_pipe[1], TRUE, nullptr);
    watch_.adopt(g_unix_fd_add(g_pipe[0], G_IO_IN, on_readable, this));
    struct sigaction action = {};
    action.sa_handler = on_raw_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &action, &g_previous[i]);
}

Interrupts::~Interrupts()
{
    if (g_pipe[0] < 0)
        return;
    for (size_t i = 0; i < std::size(kSignals); ++i)
        sigaction(kSignals[i], &g_previous[i], nullptr);
    watch_.remove();
    close(g_pipe[0]);
    close(g_pipe[1]);
    g_pipe[0] = g_pipe[1] = -1;
}

void Interrupts::set_prompt_active(bool active)
{
    g_prompt_active = active;
}

gboolean Interrupts::on_readable(gint fd, GIOCondition, gpointer self)
{
    auto *interrupts = static_cast<Interrupts *>(self);
    unsigned char byte = 0;
    while (read(fd, &byte, 1) == 1)
        interrupts->on_signal_(byte);
    return G_SOURCE_CONTINUE;
}

// Keeps the outer call's text, so nested calls restore it in turn.
PluginCall::PluginCall(const char *what) : previous_(g_plugin_call.exchange(what)) {}

PluginCall::~PluginCall()
{
    g_plugin_call = previous_;
}

} // namespace qv::workbench
