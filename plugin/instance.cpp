// Releasing an instance: plugin_free, and a plugin_create that gives up.
#include "buffer/buffer_connection.h"
#include "plugin/instance.h"

PluginInstance::~PluginInstance()
{
    qv::retry_timer_stop(this);
    qv::reconnect_timer_stop(this);
    // The tracker goes first: its release needs no buffer, and nothing it
    // does may reach the instance afterwards.
    storage.reset();
    qv::buffer_destroy(this, false);
    bus.reset();
    buffer_type.reset();
    client_params.reset();
    start_params.reset();
}
