// A new instance from the host's configuration.
#pragma once

#include "platform/host.h"
#include "plugin/plugin.h"

namespace qv {

PluginInstance *create_instance(ConfigNode *config, GHashTable *parameters,
                                GHashTable *setup_parameters, GList *conditions,
                                Expression *event_expression, ActionCallback callback,
                                gpointer callback_data, GError **error);

// Whether the buffer is made only when a command needs it.
bool buffer_on_demand_rule(const char *action_type, GList *conditions, Expression *event_expression);

} // namespace qv
