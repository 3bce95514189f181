// The host's commands, behind the exported entry points.
#pragma once

#include <glib.h>

#include "base/unique.h"
#include "plugin/plugin.h"

namespace qv {

void validate_command(PluginInstance *inst);
void initialize_command(PluginInstance *inst);
void start_command(PluginInstance *inst, GHashTable *params);
void stop_command(PluginInstance *inst);
void abort_command(PluginInstance *inst);
void destroy_command(PluginInstance *inst);
// plugin_storage_callback: the storage tracker's event for this instance.
void storage_event(PluginInstance *inst, gboolean problem, const char *upload_url);

// "Cannot perform command %s because there is no connection to the quorvale."
UniqueError no_connection_error(CommandId cmd);

} // namespace qv
