// VALIDATE asks the service whether it would take this action's buffer;
// INIT starts the reconnect timer that creates it.
#include "base/table_access.h"
#include <dbus/dbus-glib-lowlevel.h>

#include "base/log.h"
#include "buffer/service.h"
#include "plugin/buffer_connection.h"
#include "plugin/commands.h"
#include "plugin/instance.h"

namespace qv {

void validate_command(PluginInstance *inst)
{
    GHashTable *table = inst->client_params.get();
    if (!inst->as_long_as_active && g_strcmp0(table_get(table, "pre_duration"), "0") == 0 &&
        g_strcmp0(table_get(table, "post_duration"), "0") == 0) {
        if (inst->callback)
            inst->callback(
                inst->callback_data, VALIDATE,
                command_error("Duration values must be present for one-shot actions.").release());
        return;
    }
    command_begin(inst, VALIDATE);
    UniqueError error;
    buffer::validate(dbus_g_connection_get_connection(inst->bus.get()), inst->buffer_type.get(),
                     table, out(error));
    command_end(inst, VALIDATE);
    if (inst->callback)
        inst->callback(inst->callback_data, VALIDATE, error.release());
}

void initialize_command(PluginInstance *inst)
{
    retry_timer_stop(inst);
    command_begin(inst, INIT);
    if (!inst->buffer_on_demand) {
        if (inst->buffer)
            QV_WARNING("Buffer proxy unexpectedly already existed. Not starting reconnect timer");
        else
            reconnect_timer_start(inst);
    }
    command_end(inst, INIT);
    command_report(inst, INIT, nullptr, false);
}

UniqueError no_connection_error(CommandId cmd)
{
    return UniqueError(g_error_new(
        action_error_domain(), kCommandFailed,
        "Cannot perform command %s because there is no connection to the quorvale.",
        command_name(cmd)));
}

} // namespace qv
