// The host's entry points. Each checks its instance and hands over to the
// module that owns the behaviour.
#include "buffer/buffer_connection.h"
#include "config/create.h"
#include "plugin/commands.h"
#include "plugin/export.h"
#include "plugin/instance.h"
#include "plugin/plugin.h"

// A precondition line as GLib prints it in C: the function's plain name.
#define QV_RETURN_IF_NO_INSTANCE(fn, ...)                                                          \
    do {                                                                                           \
        if (inst == nullptr) {                                                                     \
            g_return_if_fail_warning(nullptr, fn, "inst != NULL");                                 \
            return __VA_ARGS__;                                                                    \
        }                                                                                          \
    } while (0)

QV_EXPORT PluginInstance *plugin_create(ConfigNode *config, GHashTable *parameters,
                                        GHashTable *setup_parameters, GList *conditions,
                                        Expression *event_expression, ActionCallback callback,
                                        gpointer callback_data, GError **error)
{
    return qv::create_instance(config, parameters, setup_parameters, conditions, event_expression,
                               callback, callback_data, error);
}

QV_EXPORT void plugin_validate(PluginInstance *inst)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_validate");
    qv::InstanceFrame frame(inst);
    qv::validate_command(inst);
}

QV_EXPORT void plugin_initialize(PluginInstance *inst)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_initialize");
    qv::InstanceFrame frame(inst);
    qv::initialize_command(inst);
}

QV_EXPORT void plugin_start(PluginInstance *inst, GHashTable *start_parameters)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_start");
    qv::InstanceFrame frame(inst);
    qv::note_host_start(inst);
    qv::start_command(inst, start_parameters);
}

QV_EXPORT void plugin_stop(PluginInstance *inst)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_stop");
    qv::InstanceFrame frame(inst);
    qv::stop_command(inst);
}

QV_EXPORT void plugin_abort(PluginInstance *inst)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_abort");
    qv::InstanceFrame frame(inst);
    qv::abort_command(inst);
}

QV_EXPORT void plugin_destroy(PluginInstance *inst)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_destroy");
    qv::InstanceFrame frame(inst);
    qv::destroy_command(inst);
}

QV_EXPORT gboolean plugin_check_running(PluginInstance *inst)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_check_running", FALSE);
    return inst->pending_count > 0;
}

QV_EXPORT void plugin_free(PluginInstance *inst)
{
    qv::instance_release(inst);
}

QV_EXPORT void plugin_storage_callback(PluginInstance *inst, gboolean problem, const char *upload_url)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_storage_callback");
    qv::InstanceFrame frame(inst);
    qv::storage_event(inst, problem, upload_url);
}
