#include "tools/workbench/child_process.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>

namespace qv::workbench {

namespace {

// In the child, before exec: a process group of its own, so that the
// terminal's Ctrl-C reaches the workbench alone, which then stops its
// helpers in order; and SIGTERM when the workbench dies first.
void child_setup(gpointer parent)
{
    setpgid(0, 0);
    // Linux ties this signal to the thread that created the child, not to the whole process, so
    // start() should be called from a thread that lives as long as the helper is needed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != static_cast<pid_t>(GPOINTER_TO_INT(parent)))
        _exit(1); // the workbench died before the signal was set
}

struct LauncherUnref {
    void operator()(GSubprocessLauncher *l) const { g_object_unref(l); }
};

// Keeps a finished wait apart from a finished process: a cancelled wait sets done but leaves
// exited false.
struct Waiting {
    bool done = false;
    bool exited = false;
};

void on_waited(GObject *process, GAsyncResult *result, gpointer data)
{
    auto *waiting = static_cast<Waiting *>(data);
    waiting->done = true;
    waiting->exited =
        g_subprocess_wait_finish(G_SUBPROCESS(process), result, nullptr) != FALSE;
}

gboolean on_time_out(gpointer expired)
{
    *static_cast<bool *>(expired) = true;
    return G_SOURCE_REMOVE;
}

} // namespace

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string> &argv,
                                                  bool pipe_stdout, bool quiet, std::string *error)
{
    // These pointers borrow from argv, which must not be empty; the spawn needs the closing null.
    std::vector<const char *> args;
    for (const std::string &a : argv)
        args.push_back(a.c_str());
    args.push_back(nullptr);
    int flags = G_SUBPROCESS_FLAGS_NONE;
    // A piped output is never silenced, so with both options quiet affects only standard error.
    if (pipe_stdout)
        flags |= G_SUBPROCESS_FLAGS_STDOUT_PIPE;
    else if (quiet)
        flags |= G_SUBPROCESS_FLAGS_STDOUT_SILENCE;
    if (quiet)
        flags |= G_SUBPROCESS_FLAGS_STDERR_SILENCE;
    std::unique_ptr<GSubprocessLauncher, LauncherUnref> launcher(
        g_subprocess_launcher_new(static_cast<GSubprocessFlags>(flags)));
    // The parent's id is taken before the fork, so that the child can tell whether it has already
    // been given another parent.
    g_subprocess_launcher_set_child_setup(launcher.get(), child_setup,
                                          GINT_TO_POINTER(static_cast<int>(getpid())), nullptr);
    g_autoptr(GError) failure = nullptr;
    GSubprocess *process = g_subprocess_launcher_spawnv(launcher.get(), args.data(), &failure);
    if (!process) {
        *error = "cannot start " + argv.at(0) + ": " + failure->message;
        return nullptr;
    }
    std::unique_ptr<ChildProcess> child(new ChildProcess());
    child->name_ = argv.at(0);
    child->process_ = process;
    // The pipe belongs to the process object; the line reader takes a reference of its own, which
    // the destructor drops.
    if (pipe_stdout)
        child->stdout_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process));
    return child;
}

struct ChildProcess::Watch {
    ChildProcess *owner; // nothing once the owner is gone
    GCancellable *cancellable;
    std::function<void(int)> died;
};

void ChildProcess::watch(std::function<void(int status)> died)
{
    if (watch_)
        return;
    watch_ = new Watch{this, g_cancellable_new(), std::move(died)};
    g_subprocess_wait_async(process_, watch_->cancellable, on_died, watch_);
}

void ChildProcess::on_died(GObject *process, GAsyncResult *result, gpointer data)
{
    std::unique_ptr<Watch> watch(static_cast<Watch *>(data));
    const bool waited = g_subprocess_wait_finish(G_SUBPROCESS(process), result, nullptr);
    g_object_unref(watch->cancellable);
    ChildProcess *owner = watch->owner;
    if (!owner)
        return;
    owner->watch_ = nullptr;
    if (!waited || owner->stopping_)
        return;
    if (!owner->status_)
        owner->status_ = owner->status_of_ended();
    watch->died(*owner->status_);
}

int ChildProcess::status_of_ended() const
{
    if (g_subprocess_get_if_exited(process_))
        return g_subprocess_get_exit_status(process_);
    if (g_subprocess_get_if_signaled(process_))
        return -g_subprocess_get_term_sig(process_);
    return -SIGKILL;
}

ChildProcess::~ChildProcess()
{
    stop(2000);
    if (watch_) {
        watch_->owner = nullptr;
        g_cancellable_cancel(watch_->cancellable);
    }
    if (stdout_)
        g_object_unref(stdout_);
    g_object_unref(process_);
}

std::optional<std::string> ChildProcess::read_line()
{
    if (!stdout_)
        return std::nullopt;
    gsize length = 0;
    g_autofree char *line = g_data_input_stream_read_line(stdout_, &length, nullptr, nullptr);
    // Null means the end or a read error; an empty line comes back as an empty string instead.
    if (!line)
        return std::nullopt;
    return std::string(line, length);
}

bool ChildProcess::running()
{
    if (status_)
        return false;
    // The exit is seen from a private main context, so that nothing else of
    // the process is dispatched meanwhile.
    wait(0);
    return !status_;
}

void ChildProcess::wait(int timeout_ms)
{
    if (status_)
        return;
    GMainContext *context = g_main_context_new();
    g_main_context_push_thread_default(context);
    Waiting waiting;
    bool expired = false;
    GCancellable *cancellable = g_cancellable_new();
    g_subprocess_wait_async(process_, cancellable, on_waited, &waiting);
    GSource *timer = g_timeout_source_new(static_cast<guint>(timeout_ms));
    g_source_set_callback(timer, on_time_out, &expired, nullptr);
    g_source_attach(timer, context);
    while (!waiting.done && !expired)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    if (!waiting.done) {
        g_cancellable_cancel(cancellable);
        while (!waiting.done) // the cancelled wait still calls back
            g_main_context_iteration(context, TRUE);
    }
    g_object_unref(cancellable);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    if (waiting.exited)
        status_ = status_of_ended();
}

int ChildProcess::stop(int timeout_ms)
{
    stopping_ = true;
    if (!status_) {
        wait(0);
        if (!status_) {
            g_subprocess_send_signal(process_, SIGTERM);
            wait(timeout_ms);
        }
        if (!status_) {
            g_subprocess_force_exit(process_);
            wait(5000);
        }
    }
    return status_.value_or(-SIGKILL);
}

} // namespace qv::workbench
