// What reaches the host through an instance's completion callback, kept for
// the fuzz target's checks, and an owner of a plugin instance.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "plugin/instance.h"

namespace qv::fuzz {

struct Report {
    CommandId cmd;
    GQuark domain;
    gint code;
    std::string message;
    bool failed;
};

// The reports since the target last cleared them, in order.
inline std::vector<Report> reports;

// The completion callback that records into reports; it takes the error.
inline void on_report(gpointer, CommandId cmd, GError *error)
{
    reports.push_back({cmd, error ? error->domain : 0, error ? error->code : 0,
                       error ? error->message : "", error != nullptr});
    if (error)
        g_error_free(error);
}

struct InstanceFree {
    void operator()(PluginInstance *inst) const { plugin_free(inst); }
};
using UniqueInstance = std::unique_ptr<PluginInstance, InstanceFree>;

} // namespace qv::fuzz
