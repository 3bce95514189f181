/*
 * Runs the simulator as a child process and talks to it over a GDBus connection that lives as long
 * as the object. The constructor opens the connection first, because it polls the bus through it
 * until the service name has an owner; the destructor ends the child, waits for the name to go,
 * then closes the connection. Queries and commands to the simulator pass through control(), which
 * blocks for the reply and aborts the run on failure, so callers unpack replies unchecked.
 * Questions to the bus daemon itself bypass it and tolerate failure.
 */
#include "bench/simulator_process.h"

#include <sys/prctl.h>
#include <sys/wait.h>

#include <csignal>

#include "sim/protocol.h"

namespace qv::bench {

namespace {

void die_with_parent(gpointer)
{
    // Runs in the child between fork and exec, and the setting survives the exec. The simulator
    // thus gets SIGTERM even when the benchmark aborts through g_error, where no destructor runs.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

bool name_has_owner(GDBusConnection *connection, const char *name)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    gboolean owned = FALSE;
    // A failed call counts as no owner: the constructor then keeps polling, while the destructor
    // stops waiting.
    if (reply)
        g_variant_get(reply, "(b)", &owned);
    return owned;
}

} // namespace

SimulatorProcess::SimulatorProcess(const std::string &binary, const std::string &address,
                                   unsigned buffers_per_connection)
{
    g_autoptr(GError) error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_)
        g_error("cannot reach the bus for the simulator's control: %s", error->message);
    g_dbus_connection_set_exit_on_close(connection_, FALSE);

    const std::string per_connection = std::to_string(buffers_per_connection);
    const char *argv[] = {binary.c_str(), "--address", address.c_str(),
                          "--buffers-per-connection", per_connection.c_str(), "--quiet",
                          nullptr};
    // G_SPAWN_DO_NOT_REAP_CHILD keeps the simulator a direct child. Otherwise GLib would fork
    // twice, and neither waitpid on pid_ nor the parent-death signal would work as needed here.
    if (!g_spawn_async(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
                       die_with_parent, nullptr, &pid_, &error))
        g_error("cannot start %s: %s", binary.c_str(), error->message);

    const gint64 deadline = g_get_monotonic_time() + 10 * G_USEC_PER_SEC;
    while (!name_has_owner(connection_, qv::sim::kServiceName)) {
        // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has exited, so a
        // simulator that dies at start-up ends the run without waiting out the 10 seconds.
        if (g_get_monotonic_time() > deadline || waitpid(pid_, nullptr, WNOHANG) == pid_)
            g_error("the simulator did not come up on %s", address.c_str());
        g_usleep(2000);
    }
}

SimulatorProcess::~SimulatorProcess()
{
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    // Its connections leave the bus as it exits; the name goes with them.
    const gint64 deadline = g_get_monotonic_time() + 5 * G_USEC_PER_SEC;
    // The constructor takes any owner of the name for its own simulator, so a name still held here
    // could pass for the next one's. After 5 seconds the wait ends without an error.
    while (name_has_owner(connection_, qv::sim::kServiceName) && g_get_monotonic_time() < deadline)
        g_usleep(2000);
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

// A floating args is consumed by the call. The caller owns the returned reference, which is never
// null since g_error aborts; a reply that does not match reply_type is a failure too.
GVariant *SimulatorProcess::control(const char *method, GVariant *args,
                                    const char *reply_type) const
{
    g_autoptr(GError) error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        connection_, qv::sim::kServiceName, qv::sim::kControlPath, qv::sim::kControlInterface,
        method, args, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 60000, nullptr, &error);
    if (!reply)
        g_error("simulator control %s failed: %s", method, error->message);
    return reply;
}

Table SimulatorProcess::first_table(const std::string &member, const std::string &sender) const
{
    g_autoptr(GVariant) reply =
        control("Calls", g_variant_new("(s)", member.c_str()), "(a(ussssavs))");
    g_autoptr(GVariant) calls = g_variant_get_child_value(reply, 0);
    Table table;
    for (gsize i = 0; i < g_variant_n_children(calls); ++i) {
        g_autoptr(GVariant) call = g_variant_get_child_value(calls, i);
        const char *from = nullptr;
        g_autoptr(GVariant) args = nullptr;
        g_variant_get_child(call, 1, "&s", &from);
        // Calls from other connections are passed over, as are those with fewer than two
        // arguments; the first one left supplies the table and ends the loop.
        if (sender != from)
            continue;
        args = g_variant_get_child_value(call, 5);
        if (g_variant_n_children(args) < 2)
            continue;
        // The arguments are an array of variants, so the second is still boxed and must be
        // unwrapped before its dictionary can be iterated.
        g_autoptr(GVariant) boxed = g_variant_get_child_value(args, 1);
        g_autoptr(GVariant) dict = g_variant_get_variant(boxed);
        GVariantIter iter;
        const char *key = nullptr;
        const char *value = nullptr;
        g_variant_iter_init(&iter, dict);
        while (g_variant_iter_next(&iter, "{&s&s}", &key, &value))
            table[key] = value;
        break;
    }
    return table;
}

size_t SimulatorProcess::call_count(const std::string &member) const
{
    g_autoptr(GVariant) reply =
        control("Calls", g_variant_new("(s)", member.c_str()), "(a(ussssavs))");
    g_autoptr(GVariant) calls = g_variant_get_child_value(reply, 0);
    return g_variant_n_children(calls);
}

std::vector<SimulatorProcess::BufferEntry> SimulatorProcess::buffers() const
{
    g_autoptr(GVariant) reply = control("Buffers", nullptr, "(a(ussss))");
    g_autoptr(GVariant) list = g_variant_get_child_value(reply, 0);
    std::vector<BufferEntry> entries;
    GVariantIter iter;
    const char *name = nullptr;
    const char *path = nullptr;
    g_variant_iter_init(&iter, list);
    while (g_variant_iter_next(&iter, "(u&s&s&s&s)", nullptr, &name, &path, nullptr, nullptr))
        entries.push_back({path, name});
    return entries;
}

void SimulatorProcess::emit_error(const std::string &path, const std::string &message) const
{
    g_autoptr(GVariant) reply = control(
        "EmitError", g_variant_new("(ss)", path.c_str(), message.c_str()), "()");
}

int SimulatorProcess::bus_match_rules(const std::string &name) const
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats", g_variant_new("(s)", name.c_str()),
        G_VARIANT_TYPE("(a{sv})"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply)
        return -1;
    g_autoptr(GVariant) stats = g_variant_get_child_value(reply, 0);
    guint32 rules = 0;
    // A missing key and a value that is not a uint32 both give -1, so 0 means the bus did report
    // no rules.
    if (!g_variant_lookup(stats, "MatchRules", "u", &rules))
        return -1;
    return static_cast<int>(rules);
}

std::string SimulatorProcess::lose_buffer(const std::string &path) const
{
    g_autoptr(GVariant) reply =
        control("LoseBuffer", g_variant_new("(s)", path.c_str()), "(s)");
    const char *name = nullptr;
    g_variant_get(reply, "(&s)", &name);
    // name points into reply; the returned std::string is built before reply is released.
    return name;
}

} // namespace qv::bench
