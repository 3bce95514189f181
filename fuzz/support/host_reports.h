// What reaches the host through an instance's completion callback, kept for
// the fuzz target's checks (the host kit's reports), and an owner of a
// plugin instance.
#pragma once

#include <glib.h>

#include <memory>
#include <vector>

#include "kit/report_capture.h"
#include "plugin/instance.h"

namespace qv::fuzz {

using qv::kit::Report;

// The reports since the target last cleared them, in order.
inline std::vector<Report> reports;

// The completion callback that records into reports; it takes the error.
inline void on_report(gpointer, CommandId cmd, GError *error)
{
    reports.push_back(qv::kit::report_of(cmd, error));
    if (error)
        g_error_free(error);
}

struct InstanceFree {
    void operator()(PluginInstance *inst) const { plugin_free(inst); }
};
using UniqueInstance = std::unique_ptr<PluginInstance, InstanceFree>;

} // namespace qv::fuzz
