// Tells when a child process of the workbench ends on its own, from the
// main loop, with its status, and leaves the process to be reaped by its
// owner (the bus daemon's or the simulator's stop()).
#pragma once

#include <glib.h>

#include <functional>
#include <memory>

#include "base/unique.h"

namespace qv::workbench {

class ProcessWatch {
  public:
    // ended gets the exit status, or -N when signal N ended it. Destroy the
    // watch before stopping the process on purpose.
    static std::unique_ptr<ProcessWatch> start(GPid pid, std::function<void(int status)> ended);
    ~ProcessWatch();
    ProcessWatch(const ProcessWatch &) = delete;
    ProcessWatch &operator=(const ProcessWatch &) = delete;

  private:
    ProcessWatch(GPid pid, std::function<void(int)> ended) : pid_(pid), ended_(std::move(ended)) {}
    static gboolean on_event(gpointer self);
    static gboolean on_fd(gint fd, GIOCondition condition, gpointer self);
    // True once the process has ended and ended_ has been called.
    bool look();

    GPid pid_;
    std::function<void(int)> ended_;
    int pidfd_ = -1; // readable once the process has ended; -1: polled instead
    SourceId source_;
};

} // namespace qv::workbench
