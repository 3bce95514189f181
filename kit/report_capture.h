// What the host sees of the plugin: the reports through the completion
// callback, each with the error's domain, code, message and, for a remote
// error, its D-Bus name.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "platform/host.h"

namespace qv::kit {

struct Report {
    CommandId command;
    bool failed;
    GQuark domain;
    int code;
    std::string message;
    std::string remote_name; // D-Bus error name of a remote error, else empty
};

// The report for command with error (null: success); the error stays the caller's.
Report report_of(CommandId command, const GError *error);

class ReportCapture {
  public:
    // The host callback: pass it with the capture as callback data. Takes
    // ownership of the error, as the host does.
    static void callback(gpointer data, CommandId command, GError *error);

    const std::vector<Report> &reports() const { return reports_; }
    std::vector<Report> for_command(CommandId command) const;
    void clear() { reports_.clear(); }

  private:
    std::vector<Report> reports_;
};

} // namespace qv::kit
