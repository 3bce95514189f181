// An instance's one buffer: the reconnect tick that creates it, the Create's
// answer (and a START that waited for it), the buffer's crash and "Error"
// reported to the host, and its teardown.
#include "plugin/buffer_connection.h"

#include <dbus/dbus-glib-lowlevel.h>

#include <utility>
#include <string>

#include "base/log.h"
#include "buffer/bus_call.h"
#include "buffer/service.h"
#include "plugin/ca_path.h"
#include "plugin/commands.h"
#include "plugin/instance.h"
#include "base/utf8_text.h"

namespace qv {

namespace {

void on_create_answer(PluginInstance *inst, DBusMessage *reply);
void reconnect_tick(PluginInstance *inst);

// The Create of an instance's request, made once it can go out.
UniqueMessage build_create(void *data, const char *owner)
{
    auto *inst = static_cast<PluginInstance *>(data);
    UniqueError error;
    UniqueMessage create = buffer::create_message(owner, inst->buffer_type.get(),
                                                  inst->client_params.get(), out(error));
    if (!create)
        QV_WARNING("Instance %p: not sending Create: %s", static_cast<void *>(inst),
                   error->message);
    return create;
}

// The tick's request for a buffer: Create to the service's current owner,
// sent once one of the connection's reply slots is free. The reconnect
// timer waits meanwhile.
void send_create(PluginInstance *inst)
{
    const auto &bus = inst->buffer.bus(dbus_g_connection_get_connection(inst->bus.get()));
    buffer::SignalRouter &router = bus->router();
    // A match rule the bus refused leaves the buffer's crash and "Error"
    // unseen: no buffer until the rules are in place (logged there).
    if (!router.ensure_rules())
        return;
    if (router.service_owner().empty())
        return;
    inst->reconnect_timer.remove();
    inst->buffer.create_sent(bus->creates().request(build_create, in_frame<on_create_answer>, inst));
}

void refuse_created(PluginInstance *inst, const GError *error)
{
    QV_WARNING("Instance %p: Create answered an unusable buffer: %s", static_cast<void *>(inst),
               error->message);
}

// Takes the buffer the Create made: its owner's unique name and path,
// watched through the connection's signal routing for its "Error" and its
// crash.
void connect_buffer(PluginInstance *inst, DBusMessage *reply)
{
    UniqueError error;
    std::string name, path, owner;
    if (!buffer::read_created(reply, name, path, out(error))) {
        if (error && error->domain == action_error_domain())
            refuse_created(inst, error.get());
        return;
    }
    DBusConnection *connection = inst->buffer.bus()->connection();
    if (!buffer::name_owner(connection, name.c_str(), owner, nullptr))
        return;
    if (!buffer::check_buffer_owner(connection, name, owner, out(error))) {
        refuse_created(inst, error.get());
        return;
    }
    buffer_connect(inst, std::move(owner), std::move(path));
}

void on_create_answer(PluginInstance *inst, DBusMessage *reply)
{
    if (!inst->buffer.create_answered()) {
        // Nothing waits for a buffer any more.
        if (reply)
            inst->buffer.bus()->creates().destroy_created_buffer(reply);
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
    if (inst->ledger.take_deferred_start())
        start_command(inst, inst->start_params.get());
}

// One instance's share of a tick of the shared reconnect timer.
void reconnect_tick(PluginInstance *inst)
{
    if (inst->buffer) {
        QV_MESSAGE("got timer request to reconnect but was already connected");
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
        QV_WARNING("Instance %p: the system bus connection is closed; not reconnecting",
                   static_cast<void *>(inst));
        reconnect_timer_stop(inst);
        if (inst->ledger.start_deferred())
            start_command(inst, inst->start_params.get());
        return;
    }
    if (inst->buffer.create_pending())
        return;
    if (storage_is_ready(inst->storage.get()) && (inst->ca_path_set || ca_path_provide(inst)))
        send_create(inst);
}

} // namespace

void buffer_connect(PluginInstance *inst, std::string owner, std::string path)
{
    const auto &bus = inst->buffer.bus(dbus_g_connection_get_connection(inst->bus.get()));
    buffer::Registration route = bus->router().add_route(
        owner.c_str(), path.c_str(), {in_frame<on_buffer_error>, in_frame<on_buffer_crashed>},
        inst);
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
    inst->reconnect_timer.start(in_frame<reconnect_tick>, inst);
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
    inst->ledger.clear_broken();
    if (reconnect)
        reconnect_timer_start(inst);
}

namespace {

// The buffer goes to the connection's buffers destroyed later.
void leave_buffer(PluginInstance *inst)
{
    inst->buffer.bus()->left_buffers().destroy_later(inst->buffer.bus_name(), inst->buffer.path());
}

} // namespace

void buffer_destroy(PluginInstance *inst, bool reconnect)
{
    retry_timer_stop(inst);
    if (inst->buffer) {
        UniqueError error;
        if (!inst->buffer.call_sync("Destroy", buffer::kCallTimeoutMs, out(error))) {
            QV_WARNING("Instance %p: error when destroying: %s", static_cast<void *>(inst),
                       log_text(error ? error->message : "").c_str());
            // Refused for the connection's limits, the bus's or the plugin's
            // own: the buffer is destroyed again later, without the instance.
            if (g_error_matches(error.get(), DBUS_GERROR, DBUS_GERROR_LIMITS_EXCEEDED))
                leave_buffer(inst);
        }
    }
    buffer_disconnect(inst, reconnect);
}

void buffer_destroy_later(PluginInstance *inst)
{
    retry_timer_stop(inst);
    if (inst->buffer)
        leave_buffer(inst);
    buffer_disconnect(inst, false);
}

bool bus_open(const PluginInstance *inst)
{
    return inst->bus &&
           dbus_connection_get_is_connected(dbus_g_connection_get_connection(inst->bus.get()));
}

namespace {

gboolean on_crash_reports(PluginInstance *inst)
{
    inst->crash_reports.ended();
    const CommandSet noted = std::exchange(inst->crashed, CommandSet{});
    for (CommandId cmd = 0; cmd < kCommandCount; ++cmd) {
        // A DESTROY (or plugin_free) since the crash, from the main loop or
        // from inside one of these reports, has ended what was under way:
        // nothing more of it is reported.
        if (!instance_live(inst) || inst->ledger.generation() != inst->crash_generation)
            break;
        if (!noted[cmd])
            continue;
        UniqueError error(g_error_new(action_error_domain(), kCommandFailed,
                                      "Command %s was aborted since the quorvale buffer crashed.",
                                      command_name(cmd)));
        command_report(inst, cmd, std::move(error), true);
    }
    return G_SOURCE_REMOVE;
}

} // namespace

void on_buffer_crashed(PluginInstance *inst)
{
    CommandSet noted = inst->ledger.pending_set();
    // A START waiting to retry is under way too.
    if (inst->retry_timer.pending())
        noted[START] = true;
    // The instance takes its state after the crash at once: no buffer, an
    // empty ledger, the reconnect timer running. The host hears of it from
    // the main loop, never from inside the connection filter's dispatch of
    // the owner change: code it runs inside its callback (a VALIDATE, say,
    // that blocks on the connection) then runs as it would from the loop.
    buffer_disconnect(inst, false);
    ledger_reset(inst);
    inst->crash_generation = inst->ledger.generation();
    inst->crashed = noted;
    // The reports come before a new buffer is connected: that takes the
    // answer of a Create that a later tick sends.
    inst->crash_reports.adopt(
        g_idle_add_full(G_PRIORITY_DEFAULT, in_frame<on_crash_reports>, inst, nullptr));
    buffer_disconnect(inst, true);
}

void on_buffer_error(PluginInstance *inst, const char *message)
{
    if (inst->last_command == START && g_strcmp0(message, "RESET cancelled.") == 0) {
        QV_WARNING("Ignore error on retry");
        return;
    }
    if (inst->last_command == INIT) {
        QV_WARNING("Instance %p: Ignore error to avoid CORRUPTED state", static_cast<void *>(inst));
        return;
    }
    command_report(inst, inst->last_command, command_error(message ? message : ""), true);
}

} // namespace qv
