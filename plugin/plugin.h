/* Entry points the host calls. Exported with C linkage.
 *
 * Everything runs on the thread of the default GLib main context.
 *
 * The completion callback given to plugin_create receives every report. It
 * is called from inside the entry points and from the main loop (D-Bus
 * replies, the buffer's signals, timers, the storage callback; a crash of
 * the buffer is reported from the main loop just after the bus has told of
 * it). From inside it the host may call any entry point on any instance,
 * this one included: plugin_validate, plugin_initialize, plugin_start,
 * plugin_stop, plugin_abort, plugin_destroy, plugin_check_running,
 * plugin_storage_callback. Each acts on the instance as it is at that
 * moment; a plugin_destroy there ends whatever was under way as one from
 * the main loop would, and nothing that was pending before it is reported
 * after its report.
 *
 * The host must not release the instance from inside its own callback.
 * A plugin_free there logs a warning, reports and sends nothing more, and
 * releases the instance once the plugin has returned from its outermost
 * call; the instance must not be used after plugin_free in any case.
 * plugin_free on another instance is fine. */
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
