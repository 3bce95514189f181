// A helper process the workbench starts and stops: the private dbus-daemon
// and the buffer service simulator. Each runs in a process group of its own
// (the terminal's signals are the workbench's), is sent SIGTERM if the
// workbench dies first (parent-death signal), and is stopped when its owner
// goes.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qv::workbench {

class ChildProcess {
  public:
    // Starts argv[0] (searched in PATH when it has no slash). With
    // pipe_stdout the process's standard output can be read with
    // read_line(). Its other output is the workbench's own, or discarded
    // when quiet.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string> &argv,
                                               bool pipe_stdout, bool quiet, std::string *error);
    ~ChildProcess();
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    // One line of its standard output, blocking; nothing at its end.
    std::optional<std::string> read_line();
    bool running();
    // SIGTERM, then waits at most timeout_ms before SIGKILL. Returns the
    // exit status, or -N when a signal N ended it. Later calls return the
    // same value.
    int stop(int timeout_ms = 5000);
    const std::string &name() const { return name_; }
    // died runs from the main loop should the process end before stop(),
    // with its status as stop() gives it. Set once.
    void watch(std::function<void(int status)> died);

  private:
    struct Watch; // the pending wait's, freed by its callback
    ChildProcess() = default;
    void wait(int timeout_ms);
    static void on_died(GObject *process, GAsyncResult *result, gpointer watch);
    int status_of_ended() const;

    std::string name_;
    GSubprocess *process_ = nullptr; // owned
    GDataInputStream *stdout_ = nullptr; // owned
    std::optional<int> status_;
    bool stopping_ = false;
    Watch *watch_ = nullptr; // the pending death watch, or nothing
};

} // namespace qv::workbench
