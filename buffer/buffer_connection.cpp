#include "buffer/buffer_connection.h"

#include <algorithm>

#include "buffer/ca_path.h"
#include "buffer/service.h"
#include "plugin/commands.h"
#include "plugin/instance.h"

namespace qv {

namespace {

PluginInstance *instance(gpointer data)
{
    return static_cast<PluginInstance *>(data);
}

// Steps 4 to 6 of a tick: Create, then a proxy for the buffer it made.
void connect_buffer(PluginInstance *inst)
{
    g_autoptr(GError) error = nullptr;
    buffer::UniqueProxy factory = buffer::factory_proxy(inst->bus.get(), &error);
    if (!factory)
        return;
    UniqueStr name, path;
    if (!buffer::create(factory.get(), inst->buffer_type.get(), inst->client_params.get(), name,
                        path, &error)) {
        if (error && error->domain == action_error_domain())
            g_warning("%sInstance %p: not sending Create: %s", "", static_cast<void *>(inst),
                      error->message);
        return;
    }
    buffer::UniqueProxy proxy = buffer::buffer_proxy(inst->bus.get(), name.get(), path.get(), &error);
    if (!proxy) {
        if (error && error->domain == action_error_domain())
            g_warning("%sInstance %p: Create answered an unusable buffer: %s", "",
                      static_cast<void *>(inst), error->message);
        return;
    }
    inst->buffer = proxy.release();
    inst->destroy_handler =
        g_signal_connect(inst->buffer, "destroy", G_CALLBACK(on_buffer_crashed), inst);
    dbus_g_proxy_add_signal(inst->buffer, "Error", G_TYPE_STRING, G_TYPE_INVALID);
    dbus_g_proxy_connect_signal(inst->buffer, "Error", G_CALLBACK(on_buffer_error), inst, nullptr);
}

} // namespace

void reconnect_timer_start(PluginInstance *inst)
{
    if (inst->reconnect_timer.pending())
        return;
    inst->reconnect_timer.adopt(g_timeout_add(kReconnectPeriodMs, on_reconnect_timer, inst));
}

void reconnect_timer_stop(PluginInstance *inst)
{
    inst->reconnect_timer.remove();
}

void buffer_disconnect(PluginInstance *inst, bool reconnect)
{
    if (inst->buffer) {
        DBusGProxy *proxy = inst->buffer;
        if (inst->destroy_handler) {
            // Gone already when dbus-glib's dispose has run its course.
            if (g_signal_handler_is_connected(proxy, inst->destroy_handler))
                g_signal_handler_disconnect(proxy, inst->destroy_handler);
            inst->destroy_handler = 0;
        }
        // A plain GObject disconnect: it is safe on a proxy that is already
        // dead, where dbus-glib's own calls are not.
        g_signal_handlers_disconnect_by_func(proxy, reinterpret_cast<gpointer>(on_buffer_error), inst);
        inst->buffer = nullptr;
        g_object_unref(proxy); // cancels its calls in flight
        inst->play_at_in_flight = 0;
        ledger_reset(inst);
    }
    clear_broken(inst);
    if (reconnect)
        reconnect_timer_start(inst);
}

void buffer_destroy(PluginInstance *inst, bool reconnect)
{
    retry_timer_stop(inst);
    if (inst->buffer) {
        g_autoptr(GError) error = nullptr;
        if (!buffer::call_sync(inst->buffer, "Destroy", buffer::kCallTimeoutMs, &error))
            g_warning("%sInstance %p: error when destroying: %s", "", static_cast<void *>(inst),
                      error ? error->message : "");
    }
    buffer_disconnect(inst, reconnect);
}

gboolean on_reconnect_timer(gpointer data)
{
    PluginInstance *inst = instance(data);
    if (inst->buffer) {
        g_message("%sgot timer request to reconnect but was already connected", "");
        reconnect_timer_stop(inst);
        return TRUE;
    }
    if (storage_is_ready(inst->storage.get()) && (inst->ca_path_set || ca_path_provide(inst)))
        connect_buffer(inst);
    if (inst->buffer) {
        reconnect_timer_stop(inst);
        if (take_deferred_start(inst))
            start_command(inst, inst->start_params.get());
    }
    return TRUE;
}

void on_buffer_crashed(DBusGProxy *, gpointer data)
{
    PluginInstance *inst = instance(data);
    gint32 noted[kCommandCount];
    std::copy(std::begin(inst->pending), std::end(inst->pending), noted);
    // A START waiting to retry is under way too.
    if (inst->retry_timer.pending())
        noted[START] = 1;
    buffer_disconnect(inst, false);
    for (CommandId cmd = 0; cmd < kCommandCount; ++cmd) {
        if (!noted[cmd])
            continue;
        GError *error = g_error_new(action_error_domain(), kCommandFailed,
                                    "Command %s was aborted since the quorvale buffer crashed.",
                                    command_name(cmd));
        command_report(inst, cmd, error, true);
    }
    ledger_reset(inst);
    buffer_disconnect(inst, true);
}

void on_buffer_error(DBusGProxy *, const char *message, gpointer data)
{
    PluginInstance *inst = instance(data);
    if (inst->last_command == START && g_strcmp0(message, "RESET cancelled.") == 0) {
        g_warning("%sIgnore error on retry", "");
        return;
    }
    if (inst->last_command == INIT) {
        g_warning("%sInstance %p: Ignore error to avoid CORRUPTED state", "",
                  static_cast<void *>(inst));
        return;
    }
    command_report(inst, inst->last_command, command_error(message ? message : ""), true);
}

} // namespace qv
