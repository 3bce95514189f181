// Items 6, 7 and 9 for a plugin whose waiting instances make no round trip
// while the service is absent (one shared reconnect timer, one watch of the
// service's owner): their CPU and longest stall next to the process before
// them, the cost of an unrelated main-loop iteration among them, the service
// appearing with all of them waiting, and a hung service.
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>

#include <dbus/dbus-glib-lowlevel.h>

#include "bench/cpu_clock.h"
#include "bench/dbus_hooks.h"
#include "bench/loop.h"
#include "bench/measurements.h"

namespace qv::bench {

namespace {

struct Window {
    CpuShare cpu;
    double longest_ms;          // the probe's longest gap: the machine's stalls too
    double longest_dispatch_ms; // the longest iteration's dispatch: the process's own work
};

// The longest dispatch of one main-loop iteration over ms.
double longest_dispatch_ms(int ms)
{
    DispatchClock clock;
    bool done = false;
    call_later(static_cast<guint>(ms), [&] { done = true; });
    std::int64_t longest = 0;
    while (!done)
        longest = std::max(longest, clock.iterate());
    return static_cast<double>(longest) / 1e6;
}

// The CPU over ms, then the longest stall over ms with the 1 ms probe
// running (the probe's own wake-ups stay out of the CPU figure).
Window watch(Context &ctx, int ms)
{
    const CpuShare cpu = cpu_over(ctx, ms);
    StallProbe probe;
    run_for(20);
    const std::int64_t from = now_ns();
    run_for(ms);
    const double longest = static_cast<double>(probe.longest_between(from, now_ns())) / 1e6;
    return {cpu, longest, longest_dispatch_ms(ms)};
}

gboolean keep_idle(gpointer)
{
    return G_SOURCE_CONTINUE;
}

// Nanoseconds per main-loop iteration that dispatches one idle callback.
double iteration_ns(int iterations)
{
    const guint idle = g_idle_add(keep_idle, nullptr);
    for (int i = 0; i < 100; ++i)
        g_main_context_iteration(nullptr, FALSE);
    const std::int64_t t0 = now_ns();
    for (int i = 0; i < iterations; ++i)
        g_main_context_iteration(nullptr, FALSE);
    const double per = static_cast<double>(now_ns() - t0) / iterations;
    g_source_remove(idle);
    return per;
}

void add_instances_waiting(Context &ctx, const std::string &item, const std::string &suffix,
                           int ms)
{
    const std::string limits = suffix.empty() ? "" : " (system limits)";
    const Window before = watch(ctx, ms);
    for (int n : ctx.counts()) {
        Instances instances(ctx.api, static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            instances.create(ctx.ftp);
        instances.initialize_all();
        const std::int64_t lookups = dbus_counts().owner_lookups;
        const Window w = watch(ctx, ms);
        const std::string count = std::to_string(n);
        const std::string text = count + (n == 1 ? " instance" : " instances");
        char note[160];
        snprintf(note, sizeof note,
                 "over %.1f s, service absent; name-owner lookups meanwhile: %lld", w.cpu.wall_s,
                 static_cast<long long>(dbus_counts().owner_lookups - lookups));
        add_figure(ctx, item, "idle.waiting." + count + ".host" + suffix,
            "host CPU, " + text + " waiting for the service" + limits, w.cpu.host_pct, "%cpu",
            "before the instances", before.cpu.host_pct, Goal::ExcessAtMost, 0.1, note);
        add_figure(ctx, item, "idle.waiting." + count + ".daemon" + suffix,
            "bus daemon CPU, " + text + " waiting" + limits, w.cpu.daemon_pct, "%cpu",
            "before the instances", before.cpu.daemon_pct, Goal::ExcessAtMost, 0.1, note);
        if (n == ctx.options.scale) {
            add_figure(ctx, suffix.empty() ? "7" : item, "stall.waiting." + count + suffix,
                "longest stall while " + text + " wait" + limits, w.longest_ms, "ms",
                "before the instances", before.longest_ms, Goal::None, NAN,
                "the 1 ms probe's longest gap over the window, the machine's own stalls "
                "included");
            add_figure(ctx, suffix.empty() ? "7" : item, "dispatch.waiting." + count + suffix,
                "longest iteration dispatch while " + text + " wait" + limits,
                w.longest_dispatch_ms, "ms", "before the instances", before.longest_dispatch_ms,
                Goal::ExcessAtMost, 1.0,
                "the longest time one main-loop iteration spent after its poll (the shared "
                "tick's included); goal: under 1 ms");
        }
        instances.free_all();
        drain();
    }
}

// The longest stall, and the time until every instance has connected, from
// the service's appearance with n instances waiting.
void add_service_appears(Context &ctx, int n)
{
    Instances instances(ctx.api, static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        instances.create(ctx.ftp);
    instances.initialize_all();
    run_for(1500);
    const std::int64_t target = dbus_counts().signal_connections + n;
    StallProbe probe;
    run_for(20);
    const std::int64_t t0 = now_ns();
    ctx.start_simulator(1);
    if (!run_until([&] { return dbus_counts().signal_connections >= target; }, 60000))
        g_error("%d waiting instances did not connect when the service appeared", n);
    const double all_s = static_cast<double>(now_ns() - t0) / 1e9;
    run_for(20);
    const double longest = static_cast<double>(probe.longest_between(t0, now_ns())) / 1e6;
    const std::string count = std::to_string(n);
    char note[160];
    snprintf(note, sizeof note, "from the simulator's start (its own start-up included) until "
                                "the last instance watched its buffer");
    add_figure(ctx, "9", "appear.stall." + count,
        "service appears with " + count + " waiting: longest stall", longest, "ms",
        "goal", 50.0, Goal::ExcessAtMost, 0.0, "the 1 ms probe's longest gap meanwhile");
    add_figure(ctx, "9", "appear.connected." + count,
        "service appears with " + count + " waiting: all connected", all_s, "s", "goal", 5.0,
        Goal::ExcessAtMost, 0.0, note);
    instances.free_all();
    drain();
    ctx.stop_simulator();
}

// The unique name owning the service name, asked of the bus; empty when none.
std::string service_owner(Context &ctx)
{
    DBusConnection *c = dbus_g_connection_get_connection(ctx.raw.bus());
    DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     DBUS_INTERFACE_DBUS, "GetNameOwner");
    const char *name = "com.vexa.Streamer";
    dbus_message_append_args(call, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(c, call, 2000, nullptr);
    dbus_message_unref(call);
    const char *owner = nullptr;
    std::string out;
    if (reply && dbus_message_get_args(reply, nullptr, DBUS_TYPE_STRING, &owner, DBUS_TYPE_INVALID))
        out = owner;
    if (reply)
        dbus_message_unref(reply);
    return out;
}

// Whether the process is stopped (state T in /proc/PID/stat).
bool process_stopped(GPid pid)
{
    g_autofree char *path = g_strdup_printf("/proc/%d/stat", static_cast<int>(pid));
    g_autofree char *stat = nullptr;
    if (!g_file_get_contents(path, &stat, nullptr, nullptr))
        return false;
    // "PID (comm) S ...": the state follows the last ')'.
    const char *end = strrchr(stat, ')');
    return end && end[1] == ' ' && end[2] == 'T';
}

// The share of a window in which the loop is held, with the service hung
// (stopped) and n instances waiting for it, no host command issued.
void add_hung_service(Context &ctx, int n, int window_s)
{
    ctx.start_simulator(1);
    const std::string owner = service_owner(ctx);
    if (owner.empty() || kill(ctx.sim->pid(), SIGSTOP) != 0)
        g_error("cannot stop the simulator");
    {
        Instances instances(ctx.api, static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            instances.create(ctx.ftp);
        instances.initialize_all();
        StallProbe probe;
        const std::int64_t t0 = now_ns();
        run_for(window_s * 1000);
        const std::int64_t t1 = now_ns();
        // A service that died or left the bus is not a hung one: the
        // figure would measure nothing.
        if (!process_stopped(ctx.sim->pid()) || service_owner(ctx) != owner)
            g_error("the hung service was not hung at the end of its window: %s",
                    process_stopped(ctx.sim->pid()) ? "it no longer owns com.vexa.Streamer"
                                                    : "its process is not stopped");
        // Beyond twice the probe's period counts as held.
        const std::int64_t blocked = probe.held_between(t0, t1, 2000000);
        const double share = 100.0 * static_cast<double>(blocked) / static_cast<double>(t1 - t0);
        const double longest = static_cast<double>(probe.longest_between(t0, t1)) / 1e6;
        char note[300];
        snprintf(note, sizeof note,
                 "%d s window, %d instances initialised, the simulator stopped (SIGSTOP) "
                 "before their Creates, still stopped and owning its name at the end; "
                 "longest stall %.2f ms",
                 window_s, n, longest);
        add_figure(ctx, "9", "hung.blocked." + std::to_string(n),
            "hung service, " + std::to_string(n) + " waiting, no command: loop held", share, "%",
            "goal", 1.0, Goal::ExcessAtMost, 0.0, note);
        kill(ctx.sim->pid(), SIGCONT);
        instances.free_all();
        drain();
    }
    ctx.stop_simulator();
}

void add_iteration_cost(Context &ctx, int n)
{
    const int iterations = 200000;
    const double alone = iteration_ns(iterations);
    Instances instances(ctx.api, static_cast<size_t>(n));
    for (int i = 0; i < n; ++i)
        instances.create(ctx.ftp);
    instances.initialize_all();
    run_for(100);
    const double among = iteration_ns(iterations);
    instances.free_all();
    drain();
    add_figure(ctx, "7", "iteration.waiting." + std::to_string(n),
        "unrelated main-loop iteration with " + std::to_string(n) + " waiting", among / 1000.0,
        "us", "the same iteration without them", alone / 1000.0, Goal::ExcessAtMost,
        5.0 - alone / 1000.0,
        "an iteration that dispatches one idle callback, mean of 200000; goal: under 5 us");
}

} // namespace

bool waiting_makes_lookups(Context &ctx)
{
    Instances instances(ctx.api, 1);
    instances.create(ctx.ftp);
    const std::int64_t before = dbus_counts().owner_lookups;
    instances.initialize_all();
    run_for(2500);
    const bool lookups = dbus_counts().owner_lookups > before;
    instances.free_all();
    drain();
    return lookups;
}

void measure_waiting_shared(Context &ctx, const std::string &item, const std::string &suffix)
{
    const int ms = ctx.options.quick ? 2000 : 5000;
    add_instances_waiting(ctx, item, suffix, ms);
}

void measure_waiting_service(Context &ctx)
{
    add_iteration_cost(ctx, ctx.options.scale);
    add_service_appears(ctx, ctx.options.scale);
    add_hung_service(ctx, 10, ctx.options.quick ? 10 : 120);
}

} // namespace qv::bench
