// STOP resets the buffer's clip; ABORT ends it with the storage's stop
// request and destroys the buffer; DESTROY takes the instance apart.
#include "buffer/service.h"
#include "base/log.h"
#include "plugin/buffer_connection.h"
#include "plugin/commands.h"
#include "plugin/instance.h"
#include "base/utf8_text.h"

namespace qv {

namespace {

// DESTROY's stop request without a storage tracker to choose it.
constexpr const char *kHaltRequest = "Halt";

// Whether a START is under way (PlayAt in flight or a retry waiting) that
// the host issued after the latest command whose answer destroys the
// buffer: that command does not end it, and the destruction gives it up.
bool start_issued_since_ender(const PluginInstance *inst)
{
    return inst->ledger.start_since_ender() &&
           (inst->play_at_in_flight > 0 || inst->retry_timer.pending());
}

// Reports cmd; false when a DESTROY (or plugin_free) from inside the report
// has ended the rest.
bool report_and_go_on(PluginInstance *inst, CommandId cmd, UniqueError error)
{
    const guint32 generation = inst->ledger.generation();
    command_report(inst, cmd, std::move(error), false);
    return instance_live(inst) && inst->ledger.generation() == generation;
}

void on_reset_reply(PluginInstance *inst, UniqueError error)
{
    if (inst->buffer_on_demand) {
        // A START issued since the latest STOP or ABORT is given up with the
        // buffer; an ABORT in flight has what it asked for, and its answer
        // will not come. The host hears of both.
        const bool start_given_up = start_issued_since_ender(inst);
        const bool abort_ended = inst->ledger.pending(ABORT);
        buffer_destroy(inst, false);
        const bool go_on =
            (!start_given_up || report_and_go_on(inst, START, no_connection_error(START))) &&
            (!abort_ended || report_and_go_on(inst, ABORT, nullptr));
        if (!go_on)
            return;
    }
    if (error && !buffer::is_remote_error(error.get(), buffer::kCancelledError))
        command_report(inst, STOP, std::move(error), true);
}

void on_abort_reply(PluginInstance *inst, UniqueError error)
{
    const bool start_given_up = start_issued_since_ender(inst);
    command_end(inst, ABORT);
    buffer_destroy(inst, false);
    // A START issued since the latest ABORT or STOP is given up with the
    // buffer.
    if (start_given_up && !report_and_go_on(inst, START, no_connection_error(START)))
        return;
    command_report(inst, ABORT, std::move(error), false);
}

void storage_destroyed(PluginInstance *inst, const GError *error)
{
    command_report(inst, DESTROY, UniqueError(error ? g_error_copy(error) : nullptr), true);
}

// The tracker's destroy callback takes its data last.
void on_storage_destroyed(GError *error, gpointer data)
{
    in_frame<storage_destroyed>(data, error);
}

} // namespace

void stop_command(PluginInstance *inst)
{
    reconnect_timer_stop(inst);
    if (storage_is_problematic(inst->storage.get())) {
        abort_command(inst);
        return;
    }
    if (!inst->buffer || inst->ledger.broken()) {
        command_report(inst, STOP, no_connection_error(STOP), false);
        return;
    }
    if (!storage_is_ready(inst->storage.get())) {
        command_report(inst, STOP,
                       command_error("The storage is not writable or recording database not ready"),
                       false);
        return;
    }
    if (inst->buffer_on_demand)
        inst->ledger.note_buffer_ender();
    if (!inst->buffer.begin_call("Reset", buffer::kNoTimeoutMs, in_frame<on_reset_reply>, inst)) {
        QV_WARNING("%p plugin_stop_cb will not be called", static_cast<void *>(inst));
        command_report(inst, STOP, no_connection_error(STOP), false);
        return;
    }
    command_report(inst, STOP, nullptr, true);
}

void abort_command(PluginInstance *inst)
{
    inst->ledger.note_buffer_ender();
    reconnect_timer_stop(inst);
    if (!inst->storage || !inst->buffer) {
        buffer_destroy(inst, false);
        command_report(inst, ABORT, nullptr, false);
        return;
    }
    if (inst->ledger.pending(ABORT)) {
        command_report(inst, ABORT, nullptr, false);
        return;
    }
    command_begin(inst, ABORT);
    const char *request = storage_get_abort_type(inst->storage.get());
    if (!inst->buffer.begin_call(request, buffer::kNoTimeoutMs, in_frame<on_abort_reply>, inst)) {
        QV_WARNING("Plugin_abort_cb will not be called for instance %p", static_cast<void *>(inst));
        command_end(inst, ABORT);
        command_report(inst, ABORT, no_connection_error(ABORT), false);
    }
}

void destroy_command(PluginInstance *inst)
{
    // A handler on the stack below (the host called DESTROY from inside a
    // report) reports nothing of what was under way before.
    inst->ledger.new_generation();
    retry_timer_stop(inst);
    // No buffer is made and no START issued between DESTROY and plugin_free.
    reconnect_timer_stop(inst);
    inst->ledger.drop_deferred_start();
    if (inst->buffer) {
        command_begin(inst, DESTROY);
        const char *request =
            inst->storage ? storage_get_abort_type(inst->storage.get()) : kHaltRequest;
        UniqueError error;
        const bool halted = inst->buffer.call_sync(request, buffer::kCallTimeoutMs, out(error));
        if (!halted)
            QV_WARNING("Failed to invoke %s - %s", request,
                       log_text(error ? error->message : "").c_str());
        // Unanswered within its time-out (a hung service, or its answer
        // queued behind more than the connection reads): a synchronous
        // Destroy would hold the main loop as long again.
        if (!halted && g_error_matches(error.get(), DBUS_GERROR, DBUS_GERROR_NO_REPLY))
            buffer_destroy_later(inst);
        else
            buffer_destroy(inst, false);
    }
    if (inst->storage)
        storage_destroy(inst->storage.get(), on_storage_destroyed, inst);
    else
        command_report(inst, DESTROY, nullptr, true);
}

} // namespace qv
