// Capture of the reports the plugin makes through the host callback.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "platform/host.h"

namespace qv::test {

struct Report {
    CommandId command;
    bool failed;
    GQuark domain;
    int code;
    std::string message;
    std::string remote_name; // D-Bus error name of a remote error, else empty
};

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

} // namespace qv::test
