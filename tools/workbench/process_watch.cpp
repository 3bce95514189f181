#include "tools/workbench/process_watch.h"

#include <glib-unix.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::workbench {

namespace {

// Where the kernel has no process file descriptors, the exit is looked for
// this often.
constexpr guint kPollMs = 200;

} // namespace

std::unique_ptr<ProcessWatch> ProcessWatch::start(GPid pid, std::function<void(int status)> ended)
{
    std::unique_ptr<ProcessWatch> watch(new ProcessWatch(pid, std::move(ended)));
#ifdef SYS_pidfd_open
    watch->pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
#endif
    if (watch->pidfd_ >= 0)
        watch->source_.adopt(g_unix_fd_add(watch->pidfd_, G_IO_IN, on_fd, watch.get()));
    else
        watch->source_.adopt(g_timeout_add(kPollMs, on_event, watch.get()));
    return watch;
}

ProcessWatch::~ProcessWatch()
{
    source_.remove();
    if (pidfd_ >= 0)
        close(pidfd_);
}

gboolean ProcessWatch::on_fd(gint, GIOCondition, gpointer self)
{
    return on_event(self);
}

gboolean ProcessWatch::on_event(gpointer self)
{
    auto *watch = static_cast<ProcessWatch *>(self);
    if (!watch->look())
        return G_SOURCE_CONTINUE;
    watch->source_.ended();
    return G_SOURCE_REMOVE;
}

bool ProcessWatch::look()
{
    // WNOWAIT: the status is read, the process is left for its owner to reap.
    siginfo_t info = {};
    if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return true; // reaped already: its owner stopped it
    if (info.si_pid == 0)
        return false;
    ended_(info.si_code == CLD_EXITED ? info.si_status : -info.si_status);
    return true;
}

} // namespace qv::workbench
