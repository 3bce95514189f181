// START: the buffer's PlayAt from a given or the current start time, with
// Retry answers sent again from a 10 ms timer.
#include "base/table_access.h"
#include "base/log.h"
#include "base/utf8_text.h"
#include "buffer/service.h"
#include "plugin/buffer_connection.h"
#include "plugin/commands.h"
#include "plugin/instance.h"
#include "plugin/start_time.h"

namespace qv {

namespace {

constexpr const char *kTimestampKey = "START_PARAMETER_ACTION_START_TIMESTAMP";
constexpr guint kRetryPeriodMs = 10;
constexpr guint16 kRetryLimit = 100;

void on_playat_reply(PluginInstance *inst, UniqueError error);
gboolean on_retry_timer(PluginInstance *inst);

UniqueTable ref_table(GHashTable *table)
{
    return UniqueTable(g_hash_table_ref(table));
}

// The held table goes once no START is pending or waiting to retry.
void release_start_params_if_idle(PluginInstance *inst)
{
    if (inst->play_at_in_flight == 0 && !inst->retry_timer.pending())
        inst->start_params.reset();
}

void report_start(PluginInstance *inst, UniqueError error, bool fatal)
{
    command_report(inst, START, std::move(error), fatal);
}

// stamp: the timestamp key as the check on entry found it.
WallTime start_time(PluginInstance *inst, GHashTable *params, const KeyLookup &stamp)
{
    // The key counts even without a value: it is removed all the same.
    if (!stamp.found)
        return wall_clock_now();
    std::optional<WallTime> parsed = parse_iso8601(stamp.value);
    if (!parsed)
        QV_WARNING("Instance %p: start time \"%s\" is not an ISO 8601 time; using the current time",
                   static_cast<void *>(inst), escape_invalid_utf8(stamp.value).c_str());
    g_hash_table_remove(params, kTimestampKey);
    return parsed ? *parsed : wall_clock_now();
}

// false when it cannot be issued. params must be valid UTF-8.
bool send_play_at(PluginInstance *inst, GHashTable *params)
{
    if (!inst->buffer.begin_play_at(inst->start_time_us, params, in_frame<on_playat_reply>, inst))
        return false;
    inst->play_at_in_flight += 1;
    return true;
}

void on_playat_reply(PluginInstance *inst, UniqueError error)
{
    inst->play_at_in_flight -= 1;
    const guint32 generation = inst->ledger.generation();
    command_end(inst, START);
    if (!buffer::is_remote_error(error.get(), buffer::kRetryError)) {
        // Success, a failure of the call itself, or any other error of the
        // service: START ends here, fatally when it failed.
        report_start(inst, std::move(error), true);
        release_start_params_if_idle(inst);
        return;
    }
    QV_WARNING("%p %s", static_cast<void *>(inst), log_text(error->message).c_str());
    if (inst->ledger.generation() != generation) {
        // command_end tore the buffer of a broken instance down: there is no
        // buffer to retry on, and a retry must never reach the next one.
        // START ends here, with the report the host still waits for.
        release_start_params_if_idle(inst);
        report_start(inst, no_connection_error(START), false);
        return;
    }
    if (inst->retry_count < kRetryLimit) {
        inst->retry_count += 1;
        if (!inst->retry_timer.pending())
            inst->retry_timer.adopt(g_timeout_add(kRetryPeriodMs, in_frame<on_retry_timer>, inst));
        return;
    }
    inst->retry_count = 0;
    report_start(inst, std::move(error), true);
    release_start_params_if_idle(inst);
}

gboolean on_retry_timer(PluginInstance *inst)
{
    if (inst->ledger.broken()) {
        if (inst->ledger.pending_count() > 0) {
            // The teardown waits for a command that may never end (an abort
            // request has no time-out): each tick counts as a retry, so
            // START ends within its retries all the same.
            if (inst->retry_count < kRetryLimit) {
                inst->retry_count += 1;
                QV_WARNING("%p Damaged buffer, restart retry timer", static_cast<void *>(inst));
                return TRUE;
            }
            retry_timer_stop(inst);
            inst->retry_count = 0;
            release_start_params_if_idle(inst);
            report_start(inst, no_connection_error(START), false);
            return FALSE;
        }
        // Nothing pending will end and tear the buffer down: do it now.
        retry_timer_stop(inst);
        buffer_destroy(inst, false);
        release_start_params_if_idle(inst);
        return FALSE;
    }
    if (!inst->buffer) {
        retry_timer_stop(inst);
        release_start_params_if_idle(inst);
        report_start(inst, no_connection_error(START), false);
        return FALSE;
    }
    UniqueError error;
    if (!check_table_utf8(inst->start_params.get(), kCommandFailed, out(error))) {
        // The host changed the held table into one that cannot be sent.
        retry_timer_stop(inst);
        release_start_params_if_idle(inst);
        report_start(inst, std::move(error), false);
        return FALSE;
    }
    command_begin(inst, START);
    if (send_play_at(inst, inst->start_params.get())) {
        retry_timer_stop(inst);
        return FALSE;
    }
    QV_WARNING("%p Restart retry timer", static_cast<void *>(inst));
    command_end(inst, START);
    return TRUE;
}

} // namespace

void start_command(PluginInstance *inst, GHashTable *params_in)
{
    // Held for this call: params may be the held table itself.
    UniqueTable params = params_in ? ref_table(params_in) : new_string_table();
    // Found on the check's walk; the table is not changed before it is used.
    KeyLookup stamp(kTimestampKey);
    {
        UniqueError error;
        if (!check_table_utf8(params.get(), kCommandFailed, out(error), &stamp)) {
            report_start(inst, std::move(error), false);
            return;
        }
    }
    if (!inst->start_params)
        inst->start_params = ref_table(params.get());
    if (!inst->buffer) {
        if (!bus_open(inst)) {
            // No buffer can come: the bus daemon has gone. This START, and
            // one that waited for a buffer, fail as having no connection.
            inst->ledger.drop_deferred_start();
            release_start_params_if_idle(inst);
            report_start(inst, no_connection_error(START), false);
            return;
        }
        inst->ledger.defer_start();
        reconnect_timer_start(inst);
        return;
    }
    if (!storage_is_ready(inst->storage.get())) {
        release_start_params_if_idle(inst);
        report_start(inst, command_error("The storage is not writable or recording database not ready"),
                     false);
        return;
    }
    inst->retry_count = 0;
    if (!inst->buffer || inst->ledger.broken()) {
        release_start_params_if_idle(inst);
        report_start(inst, no_connection_error(START), false);
        return;
    }
    const WallTime start = start_time(inst, params.get(), stamp);
    if (!inst->as_long_as_active) {
        GHashTable *table = inst->client_params.get();
        const WallTime now = wall_clock_now();
        if (outside_pre_buffer_window(start.sec, now.sec, table_get(table, "pre_duration"),
                                      table_get(table, "latency"))) {
            QV_WARNING("The start time is outside the pre-buffer time window");
            release_start_params_if_idle(inst);
            report_start(inst, nullptr, false);
            return;
        }
    }
    inst->start_time_us = start.as_us();
    command_begin(inst, START);
    // What a retry repeats is what this call sent.
    inst->start_params = ref_table(params.get());
    // The table was checked on entry; taking the timestamp out leaves it valid.
    if (send_play_at(inst, params.get()))
        return;
    command_end(inst, START);
    release_start_params_if_idle(inst);
    report_start(inst, no_connection_error(START), false);
}

} // namespace qv
