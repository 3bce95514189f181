#include "buffer/buffer_connection.h"

#include <dbus/dbus-glib-lowlevel.h>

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

bool bus_open(const PluginInstance *inst)
{
    return inst->bus &&
           dbus_connection_get_is_connected(dbus_g_connection_get_connection(inst->bus.get()));
}

gboolean on_reconnect_timer(gpointer data)
{
    PluginInstance *inst = instance(data);
    InstanceFrame frame(inst);
    if (inst->buffer) {
        g_message("%sgot timer request to reconnect but was already connected", "");
        reconnect_timer_stop(inst);
        return TRUE;
    }
    if (!bus_open(inst)) {
        // The bus daemon has gone: no tick can connect again. A START that
        // waits for the buffer fails now rather than never.
        g_warning("%sInstance %p: the system bus connection is closed; not reconnecting", "",
                  static_cast<void *>(inst));
        reconnect_timer_stop(inst);
        if (inst->start_deferred)
            start_command(inst, inst->start_params.get());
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

namespace {

gboolean on_crash_reports(gpointer data)
{
    PluginInstance *inst = instance(data);
    InstanceFrame frame(inst);
    inst->crash_reports.ended();
    gint32 noted[kCommandCount];
    std::copy(std::begin(inst->crashed), std::end(inst->crashed), noted);
    std::fill(std::begin(inst->crashed), std::end(inst->crashed), 0);
    for (CommandId cmd = 0; cmd < kCommandCount; ++cmd) {
        // A DESTROY (or plugin_free) since the crash, from the main loop or
        // from inside one of these reports, has ended what was under way:
        // nothing more of it is reported.
        if (!instance_live(inst) || inst->generation != inst->crash_generation)
            break;
        if (!noted[cmd])
            continue;
        GError *error = g_error_new(action_error_domain(), kCommandFailed,
                                    "Command %s was aborted since the quorvale buffer crashed.",
                                    command_name(cmd));
        command_report(inst, cmd, error, true);
    }
    return G_SOURCE_REMOVE;
}

} // namespace

void on_buffer_crashed(DBusGProxy *, gpointer data)
{
    PluginInstance *inst = instance(data);
    InstanceFrame frame(inst);
    gint32 noted[kCommandCount];
    std::copy(std::begin(inst->pending), std::end(inst->pending), noted);
    // A START waiting to retry is under way too.
    if (inst->retry_timer.pending())
        noted[START] = 1;
    // The instance takes its state after the crash at once: no buffer, an
    // empty ledger, the reconnect timer running. The host hears of it from
    // the main loop: code it runs inside its callback (a VALIDATE, say,
    // that makes a proxy) must not run inside dbus-glib's dispose of the
    // connection's last proxy, where the proxy manager loses track of its
    // tables.
    buffer_disconnect(inst, false);
    ledger_reset(inst);
    inst->crash_generation = inst->generation;
    for (CommandId cmd = 0; cmd < kCommandCount; ++cmd)
        inst->crashed[cmd] = noted[cmd];
    // Attached before the reconnect timer, at the same priority: the
    // reports come before any tick can connect a new buffer.
    inst->crash_reports.adopt(g_idle_add_full(G_PRIORITY_DEFAULT, on_crash_reports, inst, nullptr));
    buffer_disconnect(inst, true);
}

void on_buffer_error(DBusGProxy *, const char *message, gpointer data)
{
    PluginInstance *inst = instance(data);
    InstanceFrame frame(inst);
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
