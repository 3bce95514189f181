// The command ledger: which commands are under way, and the single road by
// which their outcomes reach the host.
#include "plugin/buffer_connection.h"
#include "base/log.h"
#include "plugin/commands.h"
#include "plugin/instance.h"
#include "base/utf8_text.h"

namespace qv {

const char *command_name(CommandId cmd)
{
    static constexpr const char *names[kCommandCount] = {"VALIDATE", "INIT",  "START",
                                                         "STOP",     "ABORT", "DESTROY"};
    return cmd >= 0 && cmd < kCommandCount ? names[cmd] : "UNKNOWN";
}

void command_begin(PluginInstance *inst, CommandId cmd)
{
    inst->ledger.begin(cmd);
    inst->last_command = cmd;
    if (inst->ledger.broken())
        QV_WARNING("buffer is damaged when increasing pending count");
}

void command_end(PluginInstance *inst, CommandId cmd)
{
    inst->ledger.end(cmd);
    if (inst->ledger.broken() && inst->ledger.pending_count() == 0)
        buffer_destroy(inst, true);
}

void command_report(PluginInstance *inst, CommandId cmd, UniqueError error, bool fatal)
{
    if (!instance_live(inst))
        return;
    // Marked before the host hears of it, so that a command issued from
    // inside the callback finds the instance broken already.
    if (error && fatal)
        inst->ledger.mark_broken();
    if (error && cmd == INIT) {
        QV_WARNING("Instance %p: error from command %s: %s", static_cast<void *>(inst),
                   command_name(cmd), log_text(error->message).c_str());
    } else if (inst->callback) {
        inst->callback(inst->callback_data, cmd, error.release());
    }
    // The host may have issued commands from inside its callback: what
    // follows reads the instance as it is now.
    if (instance_live(inst) && inst->ledger.broken() && inst->ledger.pending_count() == 0) {
        // A START waiting to retry goes with the buffer: unless this very
        // report was START's, the host has not heard of it.
        const bool start_given_up = cmd != START && inst->retry_timer.pending();
        buffer_destroy(inst, false);
        if (start_given_up)
            command_report(inst, START, no_connection_error(START), false);
    }
}

void ledger_reset(PluginInstance *inst)
{
    inst->ledger.reset();
    retry_timer_stop(inst);
    // No START is pending or waiting to retry now: its table is not needed,
    // unless a START waits for a buffer.
    if (!inst->ledger.start_deferred())
        inst->start_params.reset();
}

void retry_timer_stop(PluginInstance *inst)
{
    if (!inst->retry_timer.pending())
        return;
    if (!inst->retry_timer.remove())
        QV_WARNING("Instance %p: could not stop retry timer", static_cast<void *>(inst));
}

} // namespace qv
