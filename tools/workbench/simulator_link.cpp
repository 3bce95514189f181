/*
 * Starts the simulator as a child process, connects to its bus and turns each request to its
 * control interface into one blocking D-Bus call. start() has to succeed first: it fills in the
 * process, the connection and the owner name that the later calls are addressed to. Faults and
 * listings alike go through control(), which turns a failed call into text for the caller. Buffers
 * are matched to actions by position: creators() lists the names from the answered Creates, and
 * entry n - 1 belongs to buffer n.
 */
#include "tools/workbench/simulator_link.h"

#include "sim/protocol.h"

namespace qv::workbench {

namespace {

constexpr int kStartTimeoutMs = 10000;

// unique_ptr skips the deleter for null, so the result of a failed call can be wrapped directly
// and tested afterwards.
struct VariantUnref {
    void operator()(GVariant *v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

} // namespace

std::unique_ptr<SimulatorLink> SimulatorLink::start(const std::string &binary,
                                                    const std::string &address,
                                                    const std::string &storage_root, bool quiet,
                                                    std::string *error)
{
    // The constructor is private, so make_unique cannot be used here. Holding the link from the
    // start lets each early return below release whatever was already set up.
    std::unique_ptr<SimulatorLink> link(new SimulatorLink());
    std::vector<std::string> argv = {binary, "--address", address, "--storage-root", storage_root};
    if (quiet)
        argv.emplace_back("--quiet");
    link->process_ = ChildProcess::start(argv, false, false, error);
    if (!link->process_)
        return nullptr;

    g_autoptr(GError) failure = nullptr;
    // A connection opened by address is not shared with the rest of the process, so the destructor
    // can close it without cutting off another user. The message bus flag makes GDBus send the
    // Hello that a bus expects first.
    link->connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &failure);
    if (!link->connection_) {
        *error = std::string("cannot reach the private bus: ") + failure->message;
        return nullptr;
    }
    // Monotonic time counts microseconds, so 10000 ms becomes 10,000,000. The deadline is tested
    // between calls that may take 2 s each, so the wait can overrun by about that much.
    const gint64 deadline = g_get_monotonic_time() + kStartTimeoutMs * 1000LL;
    while (link->owner_.empty()) {
        // The call fails as long as nobody owns the name. That is the normal case during startup,
        // so its error is not collected and the loop tries again.
        VariantPtr reply(g_dbus_connection_call_sync(
            link->connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
            "org.freedesktop.DBus", "GetNameOwner", g_variant_new("(s)", qv::sim::kServiceName),
            G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr));
        if (reply) {
            const char *owner = nullptr;
            g_variant_get(reply.get(), "(&s)", &owner);
            // This is the unique name behind the service name, so later calls reach this very
            // process. The assignment copies it, since owner points into reply, which is freed
            // when the loop body ends.
            link->owner_ = owner;
            break;
        }
        // Asked on each round, so a process that dies early is reported with its status at once
        // and not after the full ten seconds.
        if (!link->process_->running()) {
            *error = binary + " ended before it served " + qv::sim::kServiceName + " (status " +
                     std::to_string(link->process_->stop()) + ")";
            return nullptr;
        }
        if (g_get_monotonic_time() > deadline) {
            *error = binary + " did not serve " + std::string(qv::sim::kServiceName) + " within " +
                     std::to_string(kStartTimeoutMs / 1000) + " s";
            return nullptr;
        }
        g_usleep(10 * 1000);
    }
    return link;
}

SimulatorLink::~SimulatorLink()
{
    // The connection is null when start() failed before making one. Members are destroyed after
    // this body, so the connection is closed before process_ goes.
    if (connection_) {
        g_dbus_connection_close_sync(connection_, nullptr, nullptr);
        g_object_unref(connection_);
    }
}

int SimulatorLink::stop()
{
    return process_->stop();
}

// Returns a reference the caller must release, or null with *error set, so error must not be null.
// A floating args is consumed by the call. A null reply_type accepts any reply; otherwise a reply
// of another type counts as a failure.
GVariant *SimulatorLink::control(const char *method, GVariant *args, const char *reply_type,
                                 std::string *error)
{
    g_autoptr(GError) failure = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        connection_, owner_.c_str(), qv::sim::kControlPath, qv::sim::kControlInterface, method,
        args, reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
        nullptr, &failure);
    if (!reply) {
        // Takes off the prefix with the D-Bus error name that GDBus puts before the message, so
        // the text reads as a plain sentence.
        g_dbus_error_strip_remote_error(failure);
        *error = std::string("the simulator refused ") + method + ": " + failure->message;
    }
    return reply;
}

std::string SimulatorLink::script(const std::string &method, const std::string &path,
                                  GVariant *answer)
{
    std::string error;
    VariantPtr reply(control("Script", g_variant_new("(ss@a{sv})", method.c_str(), path.c_str(),
                                                     answer),
                             nullptr, &error));
    return error;
}

std::string SimulatorLink::emit_error(const std::string &path, const std::string &message)
{
    std::string error;
    VariantPtr reply(control("EmitError", g_variant_new("(ss)", path.c_str(), message.c_str()),
                             nullptr, &error));
    return error;
}

std::string SimulatorLink::lose_buffer(const std::string &path)
{
    std::string error;
    VariantPtr reply(
        control("LoseBuffer", g_variant_new("(s)", path.c_str()), "(s)", &error));
    return error;
}

std::vector<std::string> SimulatorLink::creators(std::string *error)
{
    // A Create that was answered made the next buffer: buffers are
    // numbered in the order the simulator made them.
    std::vector<std::string> names;
    // Each record has seven fields counted from 0: field 5 holds the call's arguments and field 6
    // its outcome.
    VariantPtr reply(control("Calls", g_variant_new("(s)", "Create"), "(a(ussssavs))", error));
    if (!reply)
        return names;
    VariantPtr calls(g_variant_get_child_value(reply.get(), 0));
    for (gsize i = 0; i < g_variant_n_children(calls.get()); ++i) {
        VariantPtr call(g_variant_get_child_value(calls.get(), i));
        const char *outcome = nullptr;
        g_variant_get_child(call.get(), 6, "&s", &outcome);
        // Skipping unanswered Creates keeps the positions right: with three recorded and the
        // second unanswered, the third lands in names[1], which is buffer 2.
        if (g_strcmp0(outcome, "replied") != 0)
            continue;
        VariantPtr args(g_variant_get_child_value(call.get(), 5));
        std::string name;
        if (g_variant_n_children(args.get()) == 2) {
            // Elements of an "av" are boxed, so the table has to be unwrapped before its type can
            // be tested. The test comes before the lookup because g_variant_lookup accepts only
            // dictionaries.
            VariantPtr boxed(g_variant_get_child_value(args.get(), 1));
            VariantPtr table(g_variant_get_variant(boxed.get()));
            const char *value = nullptr;
            if (g_variant_is_of_type(table.get(), G_VARIANT_TYPE("a{ss}")) &&
                g_variant_lookup(table.get(), "name", "&s", &value))
                name = value;
        }
        // An empty name is added too, because leaving it out would shift the later names to the
        // wrong buffers.
        names.push_back(name);
    }
    return names;
}

// Numbers start at 1, so buffer 2 is names[1]. Zero is ruled out before the subtraction, which
// would wrap. A failed call leaves names empty and so gives an empty string as well.
std::string SimulatorLink::action_of(unsigned number, std::string *error)
{
    const std::vector<std::string> names = creators(error);
    return number >= 1 && number <= names.size() ? names[number - 1] : std::string();
}

std::vector<SimulatedBuffer> SimulatorLink::buffers(std::string *error)
{
    std::vector<SimulatedBuffer> out;
    VariantPtr reply(control("Buffers", nullptr, "(a(ussss))", error));
    if (!reply)
        return out;
    // Asked after the buffer list, so a buffer made between the two calls only adds a name that is
    // not used. If this call fails, the buffers are still returned, without actions and with
    // *error set.
    const std::vector<std::string> names = creators(error);
    VariantPtr list(g_variant_get_child_value(reply.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    guint number = 0;
    const char *bus_name = nullptr;
    const char *path = nullptr;
    const char *type = nullptr;
    const char *state = nullptr;
    // The strings are borrowed from list, and the push copies them. The format has to name all
    // five fields, even those that are not kept.
    while (g_variant_iter_next(&iter, "(u&s&s&s&s)", &number, &bus_name, &path, &type, &state))
        out.push_back({number, path, number <= names.size() ? names[number - 1] : ""});
    return out;
}

std::vector<SimulatedDelivery> SimulatorLink::deliveries(std::string *error)
{
    std::vector<SimulatedDelivery> out;
    VariantPtr reply(control("Deliveries", nullptr, "(a(usstsss))", error));
    if (!reply)
        return out;
    VariantPtr list(g_variant_get_child_value(reply.get(), 0));
    GVariantIter iter;
    g_variant_iter_init(&iter, list.get());
    guint buffer = 0;
    const char *path = nullptr;
    const char *ending = nullptr;
    guint64 start_us = 0;
    const char *target = nullptr;
    const char *file = nullptr;
    const char *why = nullptr;
    while (g_variant_iter_next(&iter, "(u&s&st&s&s&s)", &buffer, &path, &ending, &start_us,
                               &target, &file, &why))
        out.push_back({buffer, ending, target, file, why});
    return out;
}

} // namespace qv::workbench
