// Ctrl-C, SIGTERM and SIGHUP during a run.
//
// The first SIGINT, SIGTERM or SIGHUP is handed to the main loop (a pipe the
// signal handler writes to), which stops the scripts and shuts the run
// down. A second one ends the process at once, with 128 + the signal's
// number; the daemon and the simulator go with it (parent-death signal).
// While the plugin is inside a synchronous call the main loop cannot run:
// the handler itself then says on standard error that the call cannot be
// cut short.
//
// At the prompt SIGINT is the prompt's (it cancels the typed step that runs,
// or clears the line) and does not count towards the second one; SIGTERM
// and SIGHUP always do.
#pragma once

#include <glib.h>

#include <functional>

#include "base/unique.h"

namespace qv::workbench {

class Interrupts {
  public:
    // Installs the handlers; on_signal runs from the main loop with the
    // signal's number.
    explicit Interrupts(std::function<void(int)> on_signal);
    // Restores the previous dispositions.
    ~Interrupts();
    Interrupts(const Interrupts &) = delete;
    Interrupts &operator=(const Interrupts &) = delete;

    // SIGINT goes to the prompt (true) or stops the run (false).
    static void set_prompt_active(bool active);

  private:
    static gboolean on_readable(gint fd, GIOCondition condition, gpointer self);

    std::function<void(int)> on_signal_;
    SourceId watch_;
};

// Marks a synchronous call into the plugin for as long as it lives, so that
// a signal meanwhile says what the workbench waits for. what: a static
// string, "VALIDATE".
class PluginCall {
  public:
    explicit PluginCall(const char *what);
    ~PluginCall();
    PluginCall(const PluginCall &) = delete;
    PluginCall &operator=(const PluginCall &) = delete;

  private:
    const char *previous_;
};

} // namespace qv::workbench
