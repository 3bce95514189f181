// The per-action record and the command ledger.
#pragma once

#include <dbus/dbus-glib.h>
#include <glib.h>

#include <memory>
#include <utility>

#include "base/errors.h"
#include "base/frame.h"
#include "base/table_access.h"
#include "base/unique.h"
#include "buffer/buffer_link.h"
#include "buffer/waiting_timer.h"
#include "platform/host.h"
#include "plugin/ledger.h"
#include "plugin/plugin.h"
#include "storage/storage_tracker.h"

namespace qv {

inline void free_tracker(StorageTracker *t)
{
    storage_free(t, nullptr);
}
using UniqueTracker = std::unique_ptr<StorageTracker, FreeWith<StorageTracker, free_tracker>>;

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
    qv::Ledger ledger;
    CommandId last_command = qv::VALIDATE;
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
    gint32 validate_server_cert = 0;
    gint32 ca_path_set = 0;
    gint32 buffer_on_demand = 0;

    // Commands under way when the buffer crashed, reported from crash_reports
    // once control is back in the main loop (never from inside the
    // connection filter that saw the owner leave), unless the ledger has been
    // reset since.
    qv::CommandSet crashed = {};
    guint32 crash_generation = 0;
    qv::SourceId crash_reports;

    // Entry points and main-loop handlers of this instance on the stack. A
    // plugin_free from inside the host's callback is a release requested:
    // the instance is released once its outermost frame returns, and until
    // then it reports and sends nothing.
    qv::FrameDepth frames;
};

namespace qv {

// Every entry point and main-loop handler of an instance runs through
// in_frame<handler>: a function taking the instance (or a callback's data
// pointing at it) first, that calls handler(inst, ...) inside a frame of the
// instance. A plugin_free from inside the host's callback waits for the
// outermost frame to return.
template <auto Handler> struct InFrame;
template <typename R, typename... Args, R (*Handler)(PluginInstance *, Args...)>
struct InFrame<Handler> {
    static R call(void *data, Args... args)
    {
        auto *inst = static_cast<PluginInstance *>(data);
        Frame<PluginInstance> frame(inst);
        return Handler(inst, std::forward<Args>(args)...);
    }
};
template <auto Handler> constexpr auto in_frame = &InFrame<Handler>::call;

// plugin_create: a new instance from the host's configuration, its storage
// tracker started and its bus connected; NULL (with error set for a corrupt
// configuration or a bus that cannot be reached) otherwise.
PluginInstance *create_instance(ConfigNode *config, GHashTable *parameters,
                                GHashTable *setup_parameters, GList *conditions,
                                Expression *event_expression, ActionCallback callback,
                                gpointer callback_data, GError **error);

// plugin_free: now, or, from inside the host's callback, once the
// outermost frame of the instance returns.
void instance_release(PluginInstance *inst);

// Whether the instance still acts: false once plugin_free has been asked
// for from inside the host's callback.
inline bool instance_live(const PluginInstance *inst)
{
    return !inst->frames.release_requested();
}

void command_begin(PluginInstance *inst, CommandId cmd);
void command_end(PluginInstance *inst, CommandId cmd);
// The one road of a report to the host, which takes the error (NULL:
// success). A fatal error marks the instance broken first.
void command_report(PluginInstance *inst, CommandId cmd, UniqueError error, bool fatal);
void ledger_reset(PluginInstance *inst);
void retry_timer_stop(PluginInstance *inst);

} // namespace qv
