// The command ledger: which commands are under way, and the single road by
// which their outcomes reach the host.
#include "buffer/buffer_connection.h"
#include "plugin/instance.h"
#include "plugin/utf8_text.h"

namespace qv {

const char *command_name(CommandId cmd)
{
    static constexpr const char *names[kCommandCount] = {"VALIDATE", "INIT",  "START",
                                                         "STOP",     "ABORT", "DESTROY"};
    return cmd >= 0 && cmd < kCommandCount ? names[cmd] : "UNKNOWN";
}

UniqueTable new_string_table()
{
    return UniqueTable(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

GError *command_error(const char *message)
{
    return g_error_new_literal(action_error_domain(), kCommandFailed, message);
}

void command_begin(PluginInstance *inst, CommandId cmd)
{
    inst->pending[cmd] = 1;
    inst->pending_count += 1;
    inst->last_command = cmd;
    if (inst->broken)
        g_warning("%sbuffer is damaged when increasing pending count", "");
}

void command_end(PluginInstance *inst, CommandId cmd)
{
    inst->pending[cmd] = 0;
    inst->pending_count -= 1;
    if (inst->broken && inst->pending_count == 0)
        buffer_destroy(inst, true);
}

void command_report(PluginInstance *inst, CommandId cmd, GError *error, bool fatal)
{
    if (!instance_live(inst)) {
        if (error)
            g_error_free(error);
        return;
    }
    // Marked before the host hears of it, so that a command issued from
    // inside the callback finds the instance broken already.
    if (error && fatal)
        mark_broken(inst);
    if (error && cmd == INIT) {
        g_warning("%sInstance %p: error from command %s: %s", "", static_cast<void *>(inst),
                  command_name(cmd), log_text(error->message).c_str());
        g_error_free(error);
    } else if (inst->callback) {
        inst->callback(inst->callback_data, cmd, error);
    } else if (error) {
        g_error_free(error);
    }
    // The host may have issued commands from inside its callback: what
    // follows reads the instance as it is now.
    if (instance_live(inst) && inst->broken && inst->pending_count == 0)
        buffer_destroy(inst, false);
}

void ledger_reset(PluginInstance *inst)
{
    inst->generation += 1;
    retry_timer_stop(inst);
    for (auto &flag : inst->pending)
        flag = 0;
    inst->pending_count = 0;
    // No START is pending or waiting to retry now: its table is not needed,
    // unless a START waits for a buffer.
    if (!inst->start_deferred)
        inst->start_params.reset();
}

void retry_timer_stop(PluginInstance *inst)
{
    if (!inst->retry_timer.pending())
        return;
    if (!inst->retry_timer.remove())
        g_warning("%sInstance %p: could not stop retry timer", "", static_cast<void *>(inst));
}

void mark_broken(PluginInstance *inst)
{
    inst->broken = 1;
}

void clear_broken(PluginInstance *inst)
{
    inst->broken = 0;
}

void defer_start(PluginInstance *inst)
{
    inst->start_deferred = 1;
}

bool take_deferred_start(PluginInstance *inst)
{
    const bool deferred = inst->start_deferred != 0;
    inst->start_deferred = 0;
    return deferred;
}

void drop_deferred_start(PluginInstance *inst)
{
    inst->start_deferred = 0;
}

} // namespace qv
