/*
 * Drives one plugin instance through its life and records what it reports back. Creation hands the
 * plugin a static callback with this object as its context; commands are queued by name before the
 * plugin is called, and each incoming report is matched against that queue, printed and stored.
 * The waiting side is then woken from the main loop rather than from within the callback. Because
 * the plugin and the idle source both hold a raw pointer to this object, the instance and the
 * pending wake are dropped before it goes away.
 */
#include "tools/workbench/action.h"

#include <algorithm>

#include "kit/report_capture.h"
#include "tools/workbench/host_records.h"
#include "tools/workbench/interrupts.h"

namespace qv::workbench {

Action::Action(const ActionDef &def, const PluginLibrary &plugin, Output &out, Hooks hooks)
    : def_(def), plugin_(plugin), out_(out), hooks_(std::move(hooks))
{
}

Action::~Action()
{
    free_instance();
}

bool Action::create(std::string *error)
{
    CreationRecords records(def_);
    GError *failure = nullptr;
    PluginCall call("plugin_create");
    instance_ = plugin_.create(records.config(), records.parameters(), records.setup(),
                               records.conditions(), records.event(), on_report, this, &failure);
    // Success is judged by the instance, not by the error. A failure reads as domain, code and
    // message, and g_clear_error accepts the null left when the plugin set no error.
    if (!instance_) {
        *error = failure ? std::string(g_quark_to_string(failure->domain)) + " " +
                               std::to_string(failure->code) + ": " + failure->message
                         : "plugin_create gave no instance and no error";
        g_clear_error(&failure);
        return false;
    }
    g_autofree char *address = g_strdup_printf("%p", static_cast<void *>(instance_));
    address_ = address;
    return true;
}

void Action::issue(Command command, const std::string &start_time)
{
    // Returning before the name is queued keeps a command without an instance from being awaited
    // for ever.
    if (!instance_)
        return;
    // Queued before the call, so that a report the plugin makes from inside it finds its command
    // pending and is not taken for an unsolicited one.
    unreported_.push_back(command_name(command));
    PluginCall call(command_name(command));
    switch (command) {
    case Command::Validate: plugin_.validate(instance_); break;
    case Command::Init: plugin_.initialize(instance_); break;
    case Command::Start: {
        TablePtr params = start_table(def_, start_time.empty() ? "" : start_timestamp(start_time));
        // The plugin keeps its own reference while the START waits.
        plugin_.start(instance_, params.get());
        break;
    }
    case Command::Stop: plugin_.stop(instance_); break;
    case Command::Abort: plugin_.abort(instance_); break;
    case Command::Destroy: plugin_.destroy(instance_); break;
    }
}

void Action::free_instance()
{
    // Clearing the pointer lets the destructor run this again after an explicit call without
    // freeing twice.
    if (instance_) {
        PluginCall call("plugin_free");
        plugin_.free(instance_);
        instance_ = nullptr;
    }
    // The idle source carries this object's address, so it must not outlive it. Reports already
    // stored stay readable.
    wake_.remove();
}

void Action::on_report(gpointer self, CommandId command, GError *error)
{
    try {
        static_cast<Action *>(self)->take_report(command, error);
    } catch (...) {
        // Nothing may be thrown back into the plugin.
    }
}

// Matching goes by name first, then by age. With STOP and DESTROY pending, a report of ABORT
// removes STOP and leaves DESTROY awaited; a report of DESTROY would remove DESTROY itself, though
// STOP is older.
void Action::take_report(CommandId command, GError *error)
{
    g_autoptr(GError) owned = error; // the host owns the error
    const qv::kit::Report seen = qv::kit::report_of(command, owned);
    ReportLine r;
    // The range is checked before the cast; a command number of 7, say, is recorded as "COMMAND 7"
    // and can then only answer the oldest pending command.
    r.command = command >= 0 && command <= 5 ? command_name(static_cast<Command>(command))
                                             : "COMMAND " + std::to_string(command);
    r.ok = !seen.failed;
    if (seen.failed) {
        r.domain = g_quark_to_string(seen.domain);
        r.code = seen.code;
        r.error_name = seen.remote_name;
        r.message = seen.message;
    }
    // A report of another command answers the oldest pending one (STOP
    // reported as ABORT after the storage failed); one with nothing pending
    // came unasked.
    if (auto it = std::find(unreported_.begin(), unreported_.end(), r.command);
        it != unreported_.end())
        unreported_.erase(it);
    else if (!unreported_.empty())
        unreported_.erase(unreported_.begin());
    else
        r.unsolicited = true;
    // A failed START leaves the flag as it was, whereas STOP, ABORT and DESTROY clear it even when
    // they report an error.
    if (r.command == "START" && r.ok)
        started_ = true;
    else if (r.command == "STOP" || r.command == "ABORT" || r.command == "DESTROY")
        started_ = false;
    // Printed before the move on the next line empties r.
    out_.report(def_.name, r);
    reports_.push_back(std::move(r));
    // Several reports arriving before the loop runs share one wake. Without a hook no source is
    // added, so on_wake_action can call it unchecked.
    if (!wake_.pending() && hooks_.reported)
        wake_.adopt(g_idle_add_full(G_PRIORITY_DEFAULT, on_wake_action, this, nullptr));
}

gboolean Action::on_wake_action(gpointer self)
{
    auto *action = static_cast<Action *>(self);
    // The source is marked as ended before the hook runs, so that a report arriving during the
    // hook can schedule another wake. Nothing of the action is touched after the hook returns.
    action->wake_.ended();
    action->hooks_.reported();
    return G_SOURCE_REMOVE;
}

} // namespace qv::workbench
