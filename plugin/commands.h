// The host's commands, behind the exported entry points.
#pragma once

#include <glib.h>

#include "plugin/plugin.h"

namespace qv {

void start_command(PluginInstance *inst, GHashTable *params);

} // namespace qv
