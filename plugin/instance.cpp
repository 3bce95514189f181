// Releasing an instance: plugin_free, and a plugin_create that gives up.
#include "buffer/buffer_connection.h"
#include "plugin/instance.h"

PluginInstance::~PluginInstance()
{
    qv::retry_timer_stop(this);
    qv::reconnect_timer_stop(this);
    crash_reports.remove();
    // The tracker goes first: its release needs no buffer, and nothing it
    // does may reach the instance afterwards.
    storage.reset();
    qv::buffer_destroy(this, false);
    bus.reset();
    buffer_type.reset();
    client_params.reset();
    start_params.reset();
}

namespace qv {

void instance_release(PluginInstance *inst)
{
    if (!inst)
        return;
    if (inst->frames == 0) {
        delete inst;
        return;
    }
    if (inst->release_requested)
        return;
    g_warning("%sInstance %p: plugin_free called from inside the completion callback, which the "
              "host must not do (see plugin.h); the instance is released when the plugin returns",
              "", static_cast<void *>(inst));
    inst->release_requested = true;
}

} // namespace qv
