// A dbus-daemon of the workbench's own, listening on a socket in the
// workbench's work directory: with the session bus's permissive policy, or
// with the system bus's configuration and the policy files of a folder.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "tools/workbench/child_process.h"

namespace qv::workbench {

class PrivateBus {
  public:
    // Starts the daemon with its configuration written into directory; with
    // policy_dir, the system bus's (qv::bus::system_bus_config), taking the
    // policy files in policy_dir. Returns nothing and sets *error when it
    // does not come up.
    static std::unique_ptr<PrivateBus> start(const std::string &directory,
                                             const std::string &policy_dir, std::string *error);

    const std::string &address() const { return address_; }
    // Stops the daemon; returns its exit status as ChildProcess::stop does.
    int stop() { return daemon_->stop(); }
    // died runs from the main loop should the daemon end before stop().
    void watch(std::function<void(int status)> died) { daemon_->watch(std::move(died)); }

  private:
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

} // namespace qv::workbench
