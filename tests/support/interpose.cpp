// Definitions that take the place of GLib's, libdbus's and the C library's
// in the test process (see interpose.h).
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "tests/support/interpose.h"

#include "kit/main_loop.h"

#include <dbus/dbus.h>
#include <dlfcn.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

namespace qv::test {

namespace {

struct State {
    std::mutex lock;
    double timer_scale = 0.01;
    double call_scale = 1.0;
    std::vector<TimerRequest> timers;
    std::vector<CallRecord> calls;
    std::string hostname = "qv-test-host";
    int hostname_errno = 0;
    std::map<std::string, std::string> canonical;
    std::vector<ResolverCall> resolver;
    bool (*drop)(DBusMessage *, void *) = nullptr;
    void *drop_data = nullptr;
};

State &state()
{
    static State *s = new State(); // lives for the whole process, past static destructors
    return *s;
}

guint scaled(guint interval, double factor)
{
    if (interval == 0)
        return 0;
    const long long v = std::llround(static_cast<double>(interval) * factor);
    if (v < 1)
        return 1;
    return v > G_MAXUINT ? G_MAXUINT : static_cast<guint>(v);
}

// A timeout source attached directly: never through g_timeout_add, which
// this process defines.
guint attach_timeout(gint priority, guint interval, GSourceFunc function, gpointer data,
                     GDestroyNotify notify)
{
    return qv::kit::timeout_add(interval, function, data, notify, priority);
}

guint recorded_timeout(gint priority, guint interval, GSourceFunc function, gpointer data,
                       GDestroyNotify notify)
{
    State &s = state();
    guint armed;
    {
        std::lock_guard<std::mutex> g(s.lock);
        armed = scaled(interval, s.timer_scale);
    }
    const guint id = attach_timeout(priority, armed, function, data, notify);
    std::lock_guard<std::mutex> g(s.lock);
    s.timers.push_back({interval, armed, function, data, id});
    return id;
}

template <typename Fn> Fn next_symbol(const char *name)
{
    void *p = dlsym(RTLD_NEXT, name);
    if (!p)
        g_error("interpose: no next definition of %s", name);
    return reinterpret_cast<Fn>(p);
}

} // namespace

void set_timer_scale(double factor)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().timer_scale = factor;
}

double timer_scale()
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().timer_scale;
}

std::vector<TimerRequest> timer_requests()
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().timers;
}

std::vector<TimerRequest> timer_requests_for(GSourceFunc function)
{
    std::vector<TimerRequest> out;
    for (const auto &t : timer_requests())
        if (t.function == function)
            out.push_back(t);
    return out;
}

size_t expire_timers()
{
    size_t n = 0;
    for (const auto &t : timer_requests()) {
        GSource *source = g_main_context_find_source_by_id(nullptr, t.id);
        if (source && !g_source_is_destroyed(source)) {
            g_source_set_ready_time(source, 0);
            ++n;
        }
    }
    return n;
}

void clear_timer_requests()
{
    std::lock_guard<std::mutex> g(state().lock);
    state().timers.clear();
}

guint unscaled_timeout_add(guint interval_ms, GSourceFunc function, gpointer data)
{
    return attach_timeout(G_PRIORITY_DEFAULT, interval_ms, function, data, nullptr);
}

void set_call_timeout_scale(double factor)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().call_scale = factor;
}

std::vector<CallRecord> call_records()
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().calls;
}

void clear_call_records()
{
    std::lock_guard<std::mutex> g(state().lock);
    state().calls.clear();
}

void drop_incoming(bool (*drop)(DBusMessage *message, void *data), void *data)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().drop = drop;
    state().drop_data = data;
}

void clear_incoming_drop()
{
    drop_incoming(nullptr, nullptr);
}

void set_hostname(const std::string &name, int errno_value)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().hostname = name;
    state().hostname_errno = errno_value;
}

void set_canonical_name(const std::string &node, const std::string &canonical)
{
    std::lock_guard<std::mutex> g(state().lock);
    state().canonical[node] = canonical;
}

void clear_resolver()
{
    std::lock_guard<std::mutex> g(state().lock);
    state().canonical.clear();
    state().resolver.clear();
}

std::vector<ResolverCall> resolver_calls()
{
    std::lock_guard<std::mutex> g(state().lock);
    return state().resolver;
}

} // namespace qv::test

using qv::test::state;

extern "C" {

guint g_timeout_add(guint interval, GSourceFunc function, gpointer data)
{
    return qv::test::recorded_timeout(G_PRIORITY_DEFAULT, interval, function, data, nullptr);
}

guint g_timeout_add_full(gint priority, guint interval, GSourceFunc function, gpointer data,
                         GDestroyNotify notify)
{
    return qv::test::recorded_timeout(priority, interval, function, data, notify);
}

dbus_bool_t dbus_connection_send_with_reply(DBusConnection *connection, DBusMessage *message,
                                            DBusPendingCall **pending_return,
                                            int timeout_milliseconds)
{
    using Fn = dbus_bool_t (*)(DBusConnection *, DBusMessage *, DBusPendingCall **, int);
    static Fn next = qv::test::next_symbol<Fn>("dbus_connection_send_with_reply");
    int timeout = timeout_milliseconds;
    {
        auto &s = state();
        std::lock_guard<std::mutex> g(s.lock);
        auto text = [](const char *v) { return std::string(v ? v : ""); };
        s.calls.push_back({text(dbus_message_get_destination(message)),
                           text(dbus_message_get_path(message)),
                           text(dbus_message_get_interface(message)),
                           text(dbus_message_get_member(message)), timeout_milliseconds, 0});
        if (timeout > 0 && timeout != DBUS_TIMEOUT_INFINITE) {
            const long long v = std::llround(timeout * s.call_scale);
            timeout = v < 1 ? 1 : (v > INT_MAX - 1 ? INT_MAX - 1 : static_cast<int>(v));
        }
    }
    const dbus_bool_t sent = next(connection, message, pending_return, timeout);
    {
        auto &s = state();
        std::lock_guard<std::mutex> g(s.lock);
        s.calls.back().serial = dbus_message_get_serial(message);
    }
    return sent;
}

DBusDispatchStatus dbus_connection_dispatch(DBusConnection *connection)
{
    using Fn = DBusDispatchStatus (*)(DBusConnection *);
    static Fn next = qv::test::next_symbol<Fn>("dbus_connection_dispatch");
    auto &s = state();
    bool (*drop)(DBusMessage *, void *) = nullptr;
    void *data = nullptr;
    {
        std::lock_guard<std::mutex> g(s.lock);
        drop = s.drop;
        data = s.drop_data;
    }
    if (drop) {
        DBusMessage *message = dbus_connection_borrow_message(connection);
        if (message && drop(message, data)) {
            dbus_connection_steal_borrowed_message(connection, message);
            dbus_message_unref(message);
            return dbus_connection_get_dispatch_status(connection);
        }
        if (message)
            dbus_connection_return_message(connection, message);
    }
    return next(connection);
}

int gethostname(char *name, size_t len)
{
    auto &s = state();
    std::lock_guard<std::mutex> g(s.lock);
    if (s.hostname_errno != 0) {
        errno = s.hostname_errno;
        return -1;
    }
    if (s.hostname.size() + 1 > len) {
        // As the C library does: truncate, and report that the name was too long.
        memcpy(name, s.hostname.data(), len);
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(name, s.hostname.c_str(), s.hostname.size() + 1);
    return 0;
}

int getaddrinfo(const char *node, const char *service, const struct addrinfo *hints,
                struct addrinfo **res)
{
    using Fn = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static Fn next = qv::test::next_symbol<Fn>("getaddrinfo");
    auto &s = state();
    // A numeric host goes to the C library; any other node is answered only
    // when the test named its canonical name.
    const bool numeric_host = hints && (hints->ai_flags & AI_NUMERICHOST);
    std::optional<std::string> canonical;
    {
        std::lock_guard<std::mutex> g(s.lock);
        s.resolver.push_back({node ? node : "", hints ? hints->ai_flags : 0,
                              hints ? hints->ai_family : 0, hints ? hints->ai_socktype : 0,
                              hints ? hints->ai_protocol : 0, hints != nullptr});
        if (!numeric_host && node) {
            auto it = s.canonical.find(node);
            if (it != s.canonical.end())
                canonical = it->second;
        }
    }
    if (numeric_host)
        return next(node, service, hints, res);
    if (!canonical || canonical->empty())
        return EAI_NONAME;
    // A loopback answer carrying the canonical name; freeaddrinfo releases
    // ai_canonname with free(), as for any answer of the C library.
    struct addrinfo numeric = {};
    numeric.ai_flags = AI_NUMERICHOST;
    numeric.ai_family = AF_INET;
    numeric.ai_socktype = hints ? hints->ai_socktype : 0;
    int rc = next("127.0.0.1", service, &numeric, res);
    if (rc != 0)
        return rc;
    if (hints && (hints->ai_flags & AI_CANONNAME)) {
        free((*res)->ai_canonname);
        (*res)->ai_canonname = strdup(canonical->c_str());
    }
    return 0;
}

} // extern "C"
