#include "sim/service.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>

#include "sim/hostile.h"
#include "sim/protocol.h"

namespace qv::sim {

namespace {

// RequestName's flag and answer (the bus's own values).
constexpr guint32 kRequestNameDoNotQueue = 4;
constexpr guint32 kRequestNamePrimaryOwner = 1;

} // namespace

const char kServiceXml[] = R"xml(<node>
  <interface name="com.vexa.Streamer.BufferFactory">
    <method name="Create">
      <arg name="buffer_type" type="s" direction="in"/>
      <arg name="client_parameters" type="a{ss}" direction="in"/>
      <arg name="bus_name" type="s" direction="out"/>
      <arg name="object_path" type="s" direction="out"/>
    </method>
    <method name="Validate">
      <arg name="buffer_type" type="s" direction="in"/>
      <arg name="client_parameters" type="a{ss}" direction="in"/>
    </method>
  </interface>
  <interface name="com.vexa.Streamer.Buffer">
    <method name="PlayAt">
      <arg name="start_time_us" type="t" direction="in"/>
      <arg name="start_parameters" type="a{ss}" direction="in"/>
    </method>
    <method name="Reset"/>
    <method name="Halt"/>
    <method name="Abort"/>
    <method name="Destroy"/>
    <signal name="Error">
      <arg name="message" type="s"/>
    </signal>
  </interface>
</node>)xml";

Service::Service(const SimulatorOptions &options, GMainLoop *loop) : options_(options), loop_(loop)
{
    service_info_ = g_dbus_node_info_new_for_xml(kServiceXml, nullptr);
    control_info_ = g_dbus_node_info_new_for_xml(kControlXml, nullptr);
    g_assert(service_info_ && control_info_);
    if (options_.hostile)
        hostile_creates_ = hostile_create_answers();
}

Service::~Service()
{
    leave("the simulator ends");
    g_dbus_node_info_unref(control_info_);
    g_dbus_node_info_unref(service_info_);
}

void Service::log(const char *format, ...)
{
    if (options_.quiet)
        return;
    va_list args;
    va_start(args, format);
    g_autofree char *line = g_strdup_vprintf(format, args);
    va_end(args);
    fprintf(stderr, "quorvale-buffer-sim: %s\n", line);
}

ConnectionPtr Service::connect(GError **error) const
{
    const auto flags =
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    return ConnectionPtr(g_dbus_connection_new_for_address_sync(options_.address.c_str(), flags,
                                                                nullptr, nullptr, error));
}

bool Service::start(GError **error)
{
    static const GDBusInterfaceVTable service_vtable = {on_service_call, nullptr, nullptr, {}};
    static const GDBusInterfaceVTable control_vtable = {on_control_call, nullptr, nullptr, {}};
    factory_ = connect(error);
    if (!factory_)
        return false;
    factory_closed_handler_ =
        g_signal_connect(factory_.get(), "closed", G_CALLBACK(on_factory_closed), this);
    factory_registration_ = g_dbus_connection_register_object(
        factory_.get(), kFactoryPath,
        g_dbus_node_info_lookup_interface(service_info_, kFactoryInterface), &service_vtable, this,
        nullptr, error);
    if (!factory_registration_)
        return false;
    control_registration_ = g_dbus_connection_register_object(
        factory_.get(), kControlPath,
        g_dbus_node_info_lookup_interface(control_info_, kControlInterface), &control_vtable, this,
        nullptr, error);
    if (!control_registration_)
        return false;
    // RequestName made here rather than through g_bus_own_name, whose "lost"
    // callback does not say why: a refusal by the bus's policy must say so.
    g_dbus_connection_call(factory_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", kServiceName, kRequestNameDoNotQueue),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           request_name_.get(), on_request_name_reply, this);
    return true;
}

void Service::leave(const char *why)
{
    if (leaving_)
        return;
    leaving_ = true;
    log("leaving the bus: %s", why);
    g_cancellable_cancel(request_name_.get());
    if (owned_ && factory_) { // released before the connections close
        g_dbus_connection_call(factory_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ReleaseName",
                               g_variant_new("(s)", kServiceName), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        owned_ = false;
    }
    while (!links_.empty())
        close_link(links_.front().get(), "the simulator leaves the bus");
    for (const auto &entry : pending_)
        set_outcome(entry.first, "dropped");
    pending_.clear();
    if (spoofer_) {
        g_dbus_connection_close_sync(spoofer_.get(), nullptr, nullptr);
        spoofer_.reset();
    }
    if (factory_) {
        if (factory_registration_)
            g_dbus_connection_unregister_object(factory_.get(), factory_registration_);
        if (control_registration_)
            g_dbus_connection_unregister_object(factory_.get(), control_registration_);
        g_signal_handler_disconnect(factory_.get(), factory_closed_handler_);
        g_dbus_connection_flush_sync(factory_.get(), nullptr, nullptr);
        g_dbus_connection_close_sync(factory_.get(), nullptr, nullptr);
        factory_.reset();
    }
    g_main_loop_quit(loop_);
}

void Service::on_request_name_reply(GObject *connection, GAsyncResult *result, gpointer data)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    // Cancelled when the service left: it may be gone.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    auto *self = static_cast<Service *>(data);
    guint32 answer = 0;
    if (reply)
        g_variant_get(reply, "(u)", &answer);
    if (answer == kRequestNamePrimaryOwner) {
        self->owned_ = true;
        self->log("serving %s as %s", kServiceName,
                  g_dbus_connection_get_unique_name(G_DBUS_CONNECTION(connection)));
        return;
    }
    if (g_dbus_connection_is_closed(G_DBUS_CONNECTION(connection))) {
        self->leave("the bus went away");
        return;
    }
    if (error) {
        // The bus's own error, as it sent it: AccessDenied when its policy
        // does not let this user own the name.
        g_autofree char *name = g_dbus_error_get_remote_error(error);
        g_dbus_error_strip_remote_error(error);
        fprintf(stderr, "quorvale-buffer-sim: cannot own %s: %s: %s\n", kServiceName,
                name ? name : "(no error name)", error->message);
        self->exit_status_ = 1;
        self->leave("the bus refused the service name");
        return;
    }
    fprintf(stderr, "quorvale-buffer-sim: cannot own %s: it has another owner\n", kServiceName);
    self->exit_status_ = 1;
    self->leave("the service name has another owner");
}

void Service::on_factory_closed(GDBusConnection *, gboolean, GError *, gpointer self)
{
    static_cast<Service *>(self)->leave("the bus went away");
}

namespace {

// The service that a stop signal ends; none once it has gone.
Service *stop_target = nullptr;

gboolean on_stop_signal(gpointer)
{
    if (stop_target)
        stop_target->leave("stopped by a signal");
    return G_SOURCE_CONTINUE;
}

} // namespace

int run_simulator(const SimulatorOptions &options)
{
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    int status = 1;
    {
        Service service(options, loop);
        g_autoptr(GError) error = nullptr;
        // Handled from before the name is owned (a client may stop the
        // simulator as soon as it sees the owner) until the process ends:
        // removing the sources would restore the default action, and a
        // SIGTERM during shutdown would then kill the process.
        stop_target = &service;
        g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
        g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
        if (service.start(&error)) {
            g_main_loop_run(loop);
            status = service.exit_status();
        } else {
            fprintf(stderr, "quorvale-buffer-sim: cannot serve on %s: %s\n",
                    options.address.c_str(), error->message);
        }
        stop_target = nullptr;
    }
    g_main_loop_unref(loop);
    return status;
}

} // namespace qv::sim
