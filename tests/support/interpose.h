// Seams of the test process. The test executables define the GLib timer and
// clock calls, libdbus's send-with-reply and the C library's name lookups
// themselves; the plugin's calls reach these definitions first by ordinary
// ELF symbol lookup, so the library under test is the one that ships.
//
// - Timers: every g_timeout_add/g_timeout_add_full is recorded with the
//   interval asked for, and armed with that interval times the timer scale.
// - D-Bus calls: every method call sent with a reply is recorded with the
//   time-out asked for, and sent with that time-out times the call scale
//   (-1 and the infinite time-out are passed on unchanged).
// - Incoming messages: a test may have the messages it names dropped
//   before the main loop dispatches them, as a bus with a full queue drops
//   them (dbus-glib's dispatch of the shared connection).
// - Wall clock: g_get_real_time, g_get_current_time and the plugin's clock
//   (timespec_get) follow the real clock until a test sets it
//   (interpose_clock.cpp; past January 2038 GLib's two wrap where time_t is
//   32-bit, as on the device).
// - Names: gethostname answers a set name; getaddrinfo passes numeric-only
//   lookups (AI_NUMERICHOST) to the C library and answers every other
//   lookup from a table, so no test asks a name server.
#pragma once

#include <dbus/dbus.h>
#include <glib.h>

#include <string>
#include <vector>

namespace qv::test {

struct TimerRequest {
    guint interval_ms;   // as asked for
    guint armed_ms;      // after scaling
    GSourceFunc function;
    gpointer data;
    guint id;
};

// Factor applied to intervals; default 0.01 (1000 ms runs as 10 ms).
void set_timer_scale(double factor);
double timer_scale();
std::vector<TimerRequest> timer_requests();
// Requests for one function, in order.
std::vector<TimerRequest> timer_requests_for(GSourceFunc function);
// Makes every recorded timer that is still armed due now: each fires in the
// next iteration, however long its interval. Returns how many.
size_t expire_timers();
void clear_timer_requests();
// A timer that is neither scaled nor recorded, for the test's own use.
guint unscaled_timeout_add(guint interval_ms, GSourceFunc function, gpointer data);

struct CallRecord {
    std::string destination;
    std::string path;
    std::string interface;
    std::string member;
    int timeout_ms; // as asked for
    guint32 serial; // the message's, once sent
};

// Factor applied to call time-outs; default 1.
void set_call_timeout_scale(double factor);
std::vector<CallRecord> call_records();
void clear_call_records();

// Messages for which drop(message) holds are dropped unseen when the main
// loop dispatches the shared connection, until clear_incoming_drop().
void drop_incoming(bool (*drop)(DBusMessage *message, void *data), void *data);
void clear_incoming_drop();

// Freezes the wall clock at us microseconds since the epoch.
void set_wall_clock_us(gint64 us);
void advance_wall_clock_us(gint64 delta_us);
// Back to the real clock.
void release_wall_clock();

// gethostname answers name (errno_value 0) or fails with errno_value.
void set_hostname(const std::string &name, int errno_value = 0);
// getaddrinfo(node) with AI_CANONNAME answers canonical, or fails when
// canonical is empty.
void set_canonical_name(const std::string &node, const std::string &canonical);
void clear_resolver();

struct ResolverCall {
    std::string node;
    int flags;
    int family;
    int socktype;
    int protocol;
    bool had_hints;
};
std::vector<ResolverCall> resolver_calls();

} // namespace qv::test
