// The host's entry points. Each hands over to the module that owns the
// behaviour; the bodies arrive with the plugin frame and the commands.
#include "buffer/buffer_connection.h"
#include "plugin/commands.h"
#include "plugin/export.h"
#include "plugin/plugin.h"

QV_EXPORT PluginInstance *plugin_create(ConfigNode *, GHashTable *, GHashTable *, GList *,
                                        Expression *, ActionCallback, gpointer, GError **error)
{
    g_set_error_literal(error, action_error_domain(), 0, "plugin_create is not available yet");
    return nullptr;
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
QV_EXPORT void plugin_storage_callback(PluginInstance *, gboolean, const char *) {}
