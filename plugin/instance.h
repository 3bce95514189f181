// The per-action record and the command ledger.
#pragma once

#include <dbus/dbus-glib.h>
#include <glib.h>

#include <memory>

#include "buffer/buffer_link.h"
#include "buffer/waiting_timer.h"
#include "platform/host.h"
#include "plugin/glib_unique.h"
#include "plugin/plugin.h"
#include "storage/storage_tracker.h"

namespace qv {

enum Command : CommandId {
    VALIDATE = 0,
    INIT = 1,
    START = 2,
    STOP = 3,
    ABORT = 4,
    DESTROY = 5,
};
constexpr int kCommandCount = 6;

// "VALIDATE", "INIT", ...; "UNKNOWN" outside the six.
const char *command_name(CommandId cmd);

// Error code of every command failure in the action error domain.
constexpr gint kCommandFailed = 4;
// Error code of a corrupt configuration.
constexpr gint kCorruptConfig = 0;


// A new client parameter table: string keys and values, both owned.
UniqueTable new_string_table();

} // namespace qv

struct PluginInstance {
    PluginInstance() = default;
    PluginInstance(const PluginInstance &) = delete;
    PluginInstance &operator=(const PluginInstance &) = delete;
    // Releases the instance in any state of construction, in this order:
    // the timers and the crash reports' idle, the storage tracker, the buffer ("Destroy" when
    // connected), the bus, then the tables and strings. Reports nothing.
    ~PluginInstance();

    ActionCallback callback = nullptr;
    gpointer callback_data = nullptr;
    qv::UniqueStr buffer_type;
    gint32 pending_count = 0;
    CommandId last_command = qv::VALIDATE;
    // Written only through mark_broken and clear_broken (buffer_disconnect).
    gint32 broken = 0;
    gint32 pending[qv::kCommandCount] = {};
    gint32 as_long_as_active = 0;
    qv::UniqueTable client_params;
    qv::UniqueBus bus;
    // Connected exactly while the buffer exists; only buffer_disconnect
    // drops it.
    qv::buffer::BufferLink buffer;
    // A place among the instances the shared reconnect timer ticks.
    qv::buffer::WaitingSlot reconnect_timer;
    qv::SourceId retry_timer;
    qv::UniqueTracker storage;
    gint64 start_time_us = 0;
    qv::UniqueTable start_params;
    guint16 retry_count = 0;
    // PlayAt calls sent and neither answered nor cancelled. The ledger's
    // START flag cannot tell: any one reply clears it.
    gint32 play_at_in_flight = 0;
    // Written only through defer_start, take_deferred_start and
    // drop_deferred_start.
    gint32 start_deferred = 0;
    gint32 validate_server_cert = 0;
    gint32 ca_path_set = 0;
    gint32 buffer_on_demand = 0;

    // Commands under way when the buffer crashed, reported from crash_reports
    // once control is back in the main loop (never from inside dbus-glib's
    // "destroy" emission), unless the ledger has been reset since.
    gint32 crashed[qv::kCommandCount] = {};
    guint32 crash_generation = 0;
    qv::SourceId crash_reports;

    // Plugin functions of this instance on the stack (see InstanceFrame).
    gint32 frames = 0;
    // plugin_free came from inside the host's callback: the instance is
    // released once its outermost frame returns, and until then it reports
    // and sends nothing.
    bool release_requested = false;
    // Bumped by ledger_reset and DESTROY. A handler that went on after a
    // call into the host compares it with the value it read before.
    guint32 generation = 0;

    // The order in which the host issued its STARTs and the commands whose
    // answer destroys the buffer (ABORT, STOP on an on-demand instance).
    // Written only through note_host_start and note_buffer_ender.
    guint32 command_order = 0;
    guint32 start_order = 0;
    guint32 ender_order = 0;
};

namespace qv {

// Marks an entry point or a main-loop handler of the instance as running.
// A plugin_free from inside the host's callback waits for the outermost
// frame to return; until then the code on the stack finds the instance
// still allocated, and release_requested set.
class InstanceFrame {
  public:
    explicit InstanceFrame(PluginInstance *inst) : inst_(inst) { ++inst_->frames; }
    ~InstanceFrame()
    {
        if (--inst_->frames == 0 && inst_->release_requested)
            delete inst_;
    }
    InstanceFrame(const InstanceFrame &) = delete;
    InstanceFrame &operator=(const InstanceFrame &) = delete;

  private:
    PluginInstance *inst_;
};

// plugin_free: now, or, from inside the host's callback, once the
// outermost frame of the instance returns.
void instance_release(PluginInstance *inst);

// Whether the instance still acts: false once plugin_free has been asked
// for from inside the host's callback.
inline bool instance_live(const PluginInstance *inst)
{
    return !inst->release_requested;
}

void command_begin(PluginInstance *inst, CommandId cmd);
void command_end(PluginInstance *inst, CommandId cmd);
// Takes ownership of error (NULL: success).
void command_report(PluginInstance *inst, CommandId cmd, GError *error, bool fatal);
void ledger_reset(PluginInstance *inst);
void retry_timer_stop(PluginInstance *inst);

// The broken-instance rule: the buffer is torn down once no command is
// pending. Only buffer_disconnect clears the flag.
void mark_broken(PluginInstance *inst);
void clear_broken(PluginInstance *inst);

// A START that came while there was no buffer, issued again once the
// reconnect tick has made one.
void defer_start(PluginInstance *inst);
// Whether a START was deferred; clears the mark.
bool take_deferred_start(PluginInstance *inst);
void drop_deferred_start(PluginInstance *inst);

// The host issued START; the host issued a command whose answer destroys
// the buffer.
void note_host_start(PluginInstance *inst);
void note_buffer_ender(PluginInstance *inst);
// Whether a START is under way (PlayAt in flight or a retry waiting) that
// the host issued after the latest command whose answer destroys the
// buffer: that command does not end it, and the destruction gives it up.
bool start_issued_since_ender(const PluginInstance *inst);

// An error of a failed command, in the action error domain.
GError *command_error(const char *message);

} // namespace qv
