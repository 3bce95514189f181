// The host's entry points. Each checks its instance and hands over to the
// module that owns the behaviour.
#include "base/export.h"
#include "plugin/commands.h"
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

// No instance exists yet, so there is nothing to check or to put a frame on.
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
    qv::in_frame<qv::validate_command>(inst);
}

QV_EXPORT void plugin_initialize(PluginInstance *inst)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_initialize");
    qv::in_frame<qv::initialize_command>(inst);
}

QV_EXPORT void plugin_start(PluginInstance *inst, GHashTable *start_parameters)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_start");
    inst->ledger.note_start();
    qv::in_frame<qv::start_command>(inst, start_parameters);
}

QV_EXPORT void plugin_stop(PluginInstance *inst)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_stop");
    qv::in_frame<qv::stop_command>(inst);
}

QV_EXPORT void plugin_abort(PluginInstance *inst)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_abort");
    qv::in_frame<qv::abort_command>(inst);
}

QV_EXPORT void plugin_destroy(PluginInstance *inst)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_destroy");
    qv::in_frame<qv::destroy_command>(inst);
}

QV_EXPORT gboolean plugin_check_running(PluginInstance *inst)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_check_running", FALSE);
    return inst->ledger.pending_count() > 0;
}

QV_EXPORT void plugin_free(PluginInstance *inst)
{
    // NULL is accepted without a warning here. There must be no frame either: it would raise the
    // count to 1, and instance_release would take every call for one made inside the callback,
    // warning and putting off the release.
    qv::instance_release(inst);
}

QV_EXPORT void plugin_storage_callback(PluginInstance *inst, gboolean problem, const char *upload_url)
{
    QV_RETURN_IF_NO_INSTANCE("plugin_storage_callback");
    qv::in_frame<qv::storage_event>(inst, problem, upload_url);
}
