/*
 * Runs the workbench as a child process on a pseudo-terminal and gathers what it writes. The
 * constructor forks and executes it; after that a test alternates type and wait_for, and ends with
 * finish, which drains the output and reaps the child. Reading goes through read_some, which
 * appends to screen_, so occurrences counts from the start of the run and not from the last call.
 */
#include "tests/workbench/terminal.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace qv::test {

Terminal::Terminal(const std::vector<std::string> &args, const std::string &state_dir,
                   const Options &options)
{
    std::vector<const char *> argv = {QV_WORKBENCH_BINARY};
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    pid_ = forkpty(&fd_, nullptr, nullptr, nullptr);
    if (pid_ == 0) {
        setenv("XDG_STATE_HOME", state_dir.c_str(), 1);
        // Set before the loop over options.env, so that a test can replace or unset it.
        setenv("NO_COLOR", "1", 1);
        for (const auto &[name, value] : options.env) {
            if (value.empty())
                unsetenv(name.c_str());
            else
                setenv(name.c_str(), value.c_str(), 1);
        }
        if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0)
            _exit(126);
        execv(argv[0], const_cast<char *const *>(argv.data()));
        // _exit skips the exit handlers and stdio buffers copied from the test process.
        _exit(127);
    }
}

Terminal::~Terminal()
{
    // After finish the pid is already reaped and may belong to another process, so it must not be
    // signalled.
    if (pid_ > 0 && !waited_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (fd_ >= 0)
        close(fd_);
}

void Terminal::type(const std::string &keys)
{
    ASSERT_EQ(write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
}

bool Terminal::wait_for(const std::string &piece, int count)
{
    const gint64 until = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while (occurrences(piece) < count) {
        const gint64 left_ms = (until - g_get_monotonic_time()) / 1000;
        if (left_ms <= 0 || !read_some(static_cast<int>(left_ms)))
            return false;
    }
    return true;
}

int Terminal::finish()
{
    while (read_some(20000)) {
    }
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int Terminal::occurrences(const std::string &piece) const
{
    int n = 0;
    // Moving on by one character counts overlapping matches: "aa" occurs twice in "aaa".
    for (size_t at = screen_.find(piece); at != std::string::npos; at = screen_.find(piece, at + 1))
        ++n;
    return n;
}

bool Terminal::read_some(int timeout_ms)
{
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0)
        return false;
    char buffer[4096];
    const ssize_t n = read(fd_, buffer, sizeof buffer);
    if (n <= 0) // EIO once the workbench has closed the terminal
        return false;
    screen_.append(buffer, static_cast<size_t>(n));
    return true;
}

} // namespace qv::test
