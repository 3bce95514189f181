/* Entry points the host calls. Exported with C linkage. */
#pragma once

#include <glib.h>

#include "platform/host.h"

G_BEGIN_DECLS

typedef struct PluginInstance PluginInstance;

PluginInstance *plugin_create(ConfigNode *config, GHashTable *parameters,
                              GHashTable *setup_parameters, GList *conditions,
                              Expression *event_expression, ActionCallback callback,
                              gpointer callback_data, GError **error);
void plugin_validate(PluginInstance *inst);
void plugin_initialize(PluginInstance *inst);
void plugin_start(PluginInstance *inst, GHashTable *start_parameters);
void plugin_stop(PluginInstance *inst);
void plugin_abort(PluginInstance *inst);
void plugin_destroy(PluginInstance *inst);
gboolean plugin_check_running(PluginInstance *inst);
void plugin_free(PluginInstance *inst);
void plugin_storage_callback(PluginInstance *inst, gboolean problem, const char *upload_url);

G_END_DECLS
