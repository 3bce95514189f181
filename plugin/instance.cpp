// Making and releasing an instance: plugin_create, plugin_free, and a
// plugin_create that gives up.
#include "plugin/instance.h"

#include "base/log.h"
#include "base/table_access.h"
#include "config/create.h"
#include "plugin/buffer_connection.h"

PluginInstance::~PluginInstance()
{
    qv::retry_timer_stop(this);
    qv::reconnect_timer_stop(this);
    crash_reports.remove();
    // The tracker goes first: its release needs no buffer, and nothing it
    // does may reach the instance afterwards.
    storage.reset();
    qv::buffer_destroy(this, false);
    bus.reset();
    buffer_type.reset();
    client_params.reset();
    start_params.reset();
}

namespace qv {

namespace {

using UniqueInstance = std::unique_ptr<PluginInstance>;

// The tracker's event callback: the instance's storage callback.
void on_storage_event(gpointer data, gboolean problem, const char *upload_url)
{
    plugin_storage_callback(static_cast<PluginInstance *>(data), problem, upload_url);
}

void start_storage_tracker(PluginInstance *inst)
{
    GHashTable *table = inst->client_params.get();
    const char *share_id = table_get(table, "share_id");
    const char *storage_id = table_get(table, "storage_id");
    if (share_id || storage_id) {
        inst->storage.reset(storage_new(share_id, storage_id, table_get(table, "upload_path")));
        if (inst->storage)
            storage_event_callback_add(inst->storage.get(), on_storage_event, inst);
    }
    table_remove(table, {"share_id", "upload_path"});
}

} // namespace

PluginInstance *create_instance(ConfigNode *config, GHashTable *parameters,
                                GHashTable *setup_parameters, GList *conditions,
                                Expression *event_expression, ActionCallback callback,
                                gpointer callback_data, GError **error)
{
    ActionSetup setup;
    if (!read_action_setup(config, parameters, setup_parameters, conditions, event_expression,
                           setup, error))
        return nullptr;
    UniqueInstance inst(new PluginInstance());
    inst->callback = callback;
    inst->callback_data = callback_data;
    inst->buffer_on_demand = setup.buffer_on_demand;
    inst->validate_server_cert = setup.validate_server_cert;
    inst->as_long_as_active = setup.as_long_as_active;
    inst->buffer_type = std::move(setup.buffer_type);
    inst->client_params = std::move(setup.client_params);
    start_storage_tracker(inst.get());
    if (!check_sendable(inst->buffer_type.get(), inst->client_params.get(), error))
        return nullptr;
    inst->bus.reset(dbus_g_bus_get(DBUS_BUS_SYSTEM, error));
    if (!inst->bus)
        return nullptr;
    ledger_reset(inst.get());
    return inst.release();
}

void instance_release(PluginInstance *inst)
{
    if (!inst)
        return;
    if (!inst->frames.inside()) {
        delete inst;
        return;
    }
    if (inst->frames.release_requested())
        return;
    QV_WARNING("Instance %p: plugin_free called from inside the completion callback, which the "
               "host must not do (see plugin.h); the instance is released when the plugin returns",
               static_cast<void *>(inst));
    inst->frames.request_release();
}

} // namespace qv
