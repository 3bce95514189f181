#include "buffer/buffer_connection.h"

#include <dbus/dbus-glib-lowlevel.h>

#include <algorithm>
#include <string>

#include "buffer/bus_call.h"
#include "buffer/ca_path.h"
#include "buffer/service.h"
#include "plugin/commands.h"
#include "plugin/instance.h"
#include "plugin/utf8_text.h"

namespace qv {

// One instance's share of a tick of the shared reconnect timer.
void reconnect_tick(void *data);

namespace {

PluginInstance *instance(gpointer data)
{
    return static_cast<PluginInstance *>(data);
}

void route_error(void *data, const char *message)
{
    on_buffer_error(instance(data), message);
}

void route_crash(void *data)
{
    on_buffer_crashed(instance(data));
}

void on_create_answer(void *data, DBusMessage *reply);

// The tick's request for a buffer: Create to the service's current owner,
// sent once one of the connection's reply slots is free. The reconnect
// timer waits meanwhile.
void send_create(PluginInstance *inst)
{
    const auto &dispatcher =
        inst->buffer.dispatcher(dbus_g_connection_get_connection(inst->bus.get()));
    // A match rule the bus refused leaves the buffer's crash and "Error"
    // unseen: no buffer until the rules are in place (logged there).
    if (!dispatcher->ensure_rules())
        return;
    if (dispatcher->service_owner().empty())
        return;
    g_autoptr(GError) error = nullptr;
    UniqueMessage create =
        buffer::create_message(dispatcher->service_owner().c_str(), inst->buffer_type.get(),
                               inst->client_params.get(), &error);
    if (!create) {
        g_warning("%sInstance %p: not sending Create: %s", "", static_cast<void *>(inst),
                  error->message);
        return;
    }
    inst->reconnect_timer.remove();
    inst->buffer.create_sent(dispatcher->request_create(std::move(create), on_create_answer, inst));
}

void refuse_created(PluginInstance *inst, const GError *error)
{
    g_warning("%sInstance %p: Create answered an unusable buffer: %s", "",
              static_cast<void *>(inst), error->message);
}

// Takes the buffer the Create made: its owner's unique name and path,
// watched through the dispatcher for its "Error" and its crash.
void connect_buffer(PluginInstance *inst, DBusMessage *reply)
{
    g_autoptr(GError) error = nullptr;
    std::string name, path, owner;
    if (!buffer::read_created(reply, name, path, &error)) {
        if (error && error->domain == action_error_domain())
            refuse_created(inst, error);
        return;
    }
    DBusConnection *connection = inst->buffer.dispatcher()->connection();
    if (!buffer::name_owner(connection, name, owner, &error))
        return;
    if (!buffer::check_buffer_owner(connection, name, owner, &error)) {
        refuse_created(inst, error);
        return;
    }
    buffer_connect(inst, std::move(owner), std::move(path));
}

void on_create_answer(void *data, DBusMessage *reply)
{
    PluginInstance *inst = instance(data);
    InstanceFrame frame(inst);
    if (!inst->buffer.create_answered()) {
        // Nothing waits for a buffer any more.
        if (reply)
            inst->buffer.dispatcher()->destroy_created_buffer(reply);
        return;
    }
    if (reply)
        connect_buffer(inst, reply);
    if (!inst->buffer) {
        reconnect_timer_start(inst);
        return;
    }
    // Connected: no more ticks, and a START that waited for the buffer goes
    // out now.
    reconnect_timer_stop(inst);
    if (take_deferred_start(inst))
        start_command(inst, inst->start_params.get());
}

} // namespace

void buffer_connect(PluginInstance *inst, std::string owner, std::string path)
{
    const auto &dispatcher =
        inst->buffer.dispatcher(dbus_g_connection_get_connection(inst->bus.get()));
    buffer::Route route =
        dispatcher->add_route(owner.c_str(), path.c_str(), {route_error, route_crash}, inst);
    inst->buffer.connect(std::move(owner), std::move(path), std::move(route));
}

void reconnect_timer_start(PluginInstance *inst)
{
    if (inst->buffer.create_pending()) {
        // The Create in flight serves.
        inst->buffer.set_create_wanted(true);
        return;
    }
    if (inst->reconnect_timer.pending())
        return;
    inst->reconnect_timer.start(reconnect_tick, inst);
}

void reconnect_timer_stop(PluginInstance *inst)
{
    inst->reconnect_timer.remove();
    inst->buffer.set_create_wanted(false);
}

void buffer_disconnect(PluginInstance *inst, bool reconnect)
{
    if (inst->buffer) {
        // Its calls in flight are cancelled: their replies never come.
        inst->buffer.reset();
        inst->play_at_in_flight = 0;
        ledger_reset(inst);
    }
    // A Create in flight stays: like the reconnect timer, it ends only with
    // reconnect_timer_stop or the instance.
    clear_broken(inst);
    if (reconnect)
        reconnect_timer_start(inst);
}

void buffer_destroy(PluginInstance *inst, bool reconnect)
{
    retry_timer_stop(inst);
    if (inst->buffer) {
        g_autoptr(GError) error = nullptr;
        if (!inst->buffer.call_sync("Destroy", buffer::kCallTimeoutMs, &error)) {
            g_warning("%sInstance %p: error when destroying: %s", "", static_cast<void *>(inst),
                      log_text(error ? error->message : "").c_str());
            // Refused for the connection's limits, the bus's or the plugin's
            // own: the buffer is destroyed again later, without the instance.
            if (g_error_matches(error, DBUS_GERROR, DBUS_GERROR_LIMITS_EXCEEDED))
                inst->buffer.dispatcher()->destroy_later(inst->buffer.bus_name(),
                                                         inst->buffer.path());
        }
    }
    buffer_disconnect(inst, reconnect);
}

bool bus_open(const PluginInstance *inst)
{
    return inst->bus &&
           dbus_connection_get_is_connected(dbus_g_connection_get_connection(inst->bus.get()));
}

void reconnect_tick(void *data)
{
    PluginInstance *inst = instance(data);
    InstanceFrame frame(inst);
    if (inst->buffer) {
        g_message("%sgot timer request to reconnect but was already connected", "");
        reconnect_timer_stop(inst);
        return;
    }
    if (!bus_open(inst)) {
        // What came before the bus went is delivered first: the crashes of
        // buffers in use come before this instance gives up.
        if (inst->bus && dbus_connection_get_dispatch_status(dbus_g_connection_get_connection(
                             inst->bus.get())) == DBUS_DISPATCH_DATA_REMAINS)
            return;
        // The bus daemon has gone: no tick can connect again. A START that
        // waits for the buffer fails now rather than never.
        g_warning("%sInstance %p: the system bus connection is closed; not reconnecting", "",
                  static_cast<void *>(inst));
        reconnect_timer_stop(inst);
        if (inst->start_deferred)
            start_command(inst, inst->start_params.get());
        return;
    }
    if (inst->buffer.create_pending())
        return;
    if (storage_is_ready(inst->storage.get()) && (inst->ca_path_set || ca_path_provide(inst)))
        send_create(inst);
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

void on_buffer_crashed(PluginInstance *inst)
{
    InstanceFrame frame(inst);
    gint32 noted[kCommandCount];
    std::copy(std::begin(inst->pending), std::end(inst->pending), noted);
    // A START waiting to retry is under way too.
    if (inst->retry_timer.pending())
        noted[START] = 1;
    // The instance takes its state after the crash at once: no buffer, an
    // empty ledger, the reconnect timer running. The host hears of it from
    // the main loop, never from inside the connection filter's dispatch of
    // the owner change: code it runs inside its callback (a VALIDATE, say,
    // that makes a dbus-glib proxy) then runs as it would from the loop.
    buffer_disconnect(inst, false);
    ledger_reset(inst);
    inst->crash_generation = inst->generation;
    for (CommandId cmd = 0; cmd < kCommandCount; ++cmd)
        inst->crashed[cmd] = noted[cmd];
    // The reports come before a new buffer is connected: that takes the
    // answer of a Create that a later tick sends.
    inst->crash_reports.adopt(g_idle_add_full(G_PRIORITY_DEFAULT, on_crash_reports, inst, nullptr));
    buffer_disconnect(inst, true);
}

void on_buffer_error(PluginInstance *inst, const char *message)
{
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
