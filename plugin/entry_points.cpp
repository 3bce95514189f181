// The host's entry points. Each hands over to the module that owns the
// behaviour; the bodies arrive with the plugin frame and the commands.
#include "buffer/buffer_connection.h"
#include "config/create.h"
#include "plugin/commands.h"
#include "plugin/export.h"
#include "plugin/plugin.h"

QV_EXPORT PluginInstance *plugin_create(ConfigNode *config, GHashTable *parameters,
                                        GHashTable *setup_parameters, GList *conditions,
                                        Expression *event_expression, ActionCallback callback,
                                        gpointer callback_data, GError **error)
{
    return qv::create_instance(config, parameters, setup_parameters, conditions, event_expression,
                               callback, callback_data, error);
}

QV_EXPORT void plugin_validate(PluginInstance *) {}
QV_EXPORT void plugin_initialize(PluginInstance *) {}
QV_EXPORT void plugin_start(PluginInstance *inst, GHashTable *start_parameters)
{
    qv::start_command(inst, start_parameters);
}
QV_EXPORT void plugin_stop(PluginInstance *) {}
QV_EXPORT void plugin_abort(PluginInstance *) {}
QV_EXPORT void plugin_destroy(PluginInstance *) {}
QV_EXPORT void plugin_free(PluginInstance *inst)
{
    qv::instance_free(inst);
}
QV_EXPORT void plugin_storage_callback(PluginInstance *inst, gboolean problem, const char *upload_url)
{
    qv::storage_event(inst, problem, upload_url);
}
