// One action as the host runs it: its plugin instance, the host callback
// that receives the instance's reports, and the reports so far.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "base/unique.h"
#include "tools/workbench/action_file.h"
#include "tools/workbench/output.h"
#include "kit/plugin_library.h"

namespace qv::workbench {

using qv::kit::PluginLibrary;

class Action {
  public:
    struct Hooks {
        // Runs from the main loop after one or more reports arrived, never
        // inside a call of the plugin.
        std::function<void()> reported;
    };

    Action(const ActionDef &def, const PluginLibrary &plugin, Output &out, Hooks hooks);
    // Frees the instance (plugin_free), which reports nothing.
    ~Action();
    Action(const Action &) = delete;
    Action &operator=(const Action &) = delete;

    const std::string &name() const { return def_.name; }
    const ActionDef &def() const { return def_; }
    bool created() const { return instance_ != nullptr; }
    // The instance's address as "%p" prints it, to find it in log lines.
    const std::string &address() const { return address_; }

    // plugin_create; false with *error set to the plugin's error (or a note
    // that it gave none).
    bool create(std::string *error);
    // Issues a host command; start_time is the START's timestamp argument
    // ("now", "now-N", "now+N", or passed as written; empty: none).
    void issue(Command command, const std::string &start_time);
    // plugin_free now; later commands are refused.
    void free_instance();

    // Reports not yet taken by an expectation.
    bool has_unread() const { return read_ < reports_.size(); }
    // Skips the reports received so far: the next one taken is a later one.
    void skip_received() { read_ = reports_.size(); }
    // The oldest report not yet taken; call only when has_unread().
    const ReportLine &take() { return reports_.at(read_++); }
    size_t report_count() const { return reports_.size(); }
    // Reports that came while no command was pending.
    size_t unsolicited_count() const
    {
        return static_cast<size_t>(std::count_if(reports_.begin(), reports_.end(),
                                                 [](const ReportLine &r) { return r.unsolicited; }));
    }
    // Commands issued whose report has not come yet.
    bool awaiting_report() const { return !unreported_.empty(); }
    // Their names, in the order issued.
    const std::vector<std::string> &awaited() const { return unreported_; }
    // START reported ok, and no STOP, ABORT or DESTROY reported since.
    bool started() const { return started_; }

  private:
    static void on_report(gpointer self, CommandId command, GError *error);
    static gboolean on_wake_action(gpointer self);
    void take_report(CommandId command, GError *error);

    const ActionDef &def_;
    const PluginLibrary &plugin_;
    Output &out_;
    Hooks hooks_;
    PluginInstance *instance_ = nullptr;
    std::string address_;
    std::vector<ReportLine> reports_;
    std::vector<std::string> unreported_; // command names, in the order issued
    size_t read_ = 0;
    bool started_ = false;
    SourceId wake_;
};

} // namespace qv::workbench
