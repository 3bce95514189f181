// Item 6: CPU time per second of wall time, of this process (the host) and
// of the bus daemon, read from the kernel's per-process CPU clocks.
// Instances waiting for an absent service make one reconnect tick each per
// second, and each tick one failed name-owner lookup (GetNameOwner): the
// window starts right after a burst of ticks and ends right after the
// third burst after it, counted at dbus_g_proxy_new_for_name_owner, so it
// holds exactly three seconds' worth of ticks. Their counterpart, measured
// right after in the same way: a raw 1000 ms timer making as many failed
// lookups per tick.
#include "bench/cpu_clock.h"
#include "bench/dbus_hooks.h"
#include "bench/loop.h"
#include "bench/measurements.h"

namespace qv::bench {

namespace {

constexpr int kBursts = 3;

struct Clocks {
    std::int64_t host, daemon, wall;
};

Clocks read_clocks(Context &ctx)
{
    return {cpu_ns_self(), cpu_ns_of(ctx.bus.pid()), now_ns()};
}

CpuShare share_since(Context &ctx, const Clocks &from)
{
    const Clocks to = read_clocks(ctx);
    const double wall = static_cast<double>(to.wall - from.wall);
    return {100.0 * static_cast<double>(to.host - from.host) / wall,
            100.0 * static_cast<double>(to.daemon - from.daemon) / wall, wall / 1e9};
}

bool run_until_lookups(std::int64_t target, int timeout_ms)
{
    return run_until([&] { return dbus_counts().owner_lookups >= target; }, timeout_ms);
}

void add_cpu(Context &ctx, const std::string &item, const std::string &id, const std::string &label,
             double value, const std::string &counterpart_label, double counterpart, Goal goal,
             double goal_value, const std::string &note)
{
    Figure f;
    f.item = item;
    f.id = id;
    f.label = label;
    f.value = value;
    f.unit = "%cpu";
    f.counterpart_label = counterpart_label;
    f.counterpart = counterpart;
    f.goal = goal;
    f.goal_value = goal_value;
    f.note = note;
    ctx.figures.add(f);
}

// A raw 1000 ms timer making n failed lookups per tick, over kBursts ticks.
CpuShare raw_waiting(Context &ctx, int n)
{
    struct Timer {
        Context &ctx;
        int n;
        int ticks = 0;
    } timer{ctx, n};
    const guint id = g_timeout_add(
        1000,
        [](gpointer data) -> gboolean {
            auto *t = static_cast<Timer *>(data);
            for (int i = 0; i < t->n; ++i)
                if (t->ctx.raw.lookup_service())
                    g_error("the buffer service is on the bus: the waiting figures need it absent");
            ++t->ticks;
            return G_SOURCE_CONTINUE;
        },
        &timer);
    if (!run_until([&] { return timer.ticks >= 1; }, 3000))
        g_error("the raw timer did not tick");
    const Clocks from = read_clocks(ctx);
    run_until([&] { return timer.ticks >= 1 + kBursts; }, 6000);
    const CpuShare share = share_since(ctx, from);
    cancel(id);
    return share;
}

// The longest stall of a burst of n waiting ticks, and of n raw lookups
// back to back, each seen by the probe.
void add_waiting_stall(Context &ctx, const std::string &item, const std::string &suffix, int n)
{
    StallProbe probe;
    const std::int64_t from = now_ns();
    if (!run_until_lookups(dbus_counts().owner_lookups + 2 * n, 3000))
        g_error("the waiting instances stopped ticking");
    run_for(5);
    const std::int64_t plugin = probe.longest_between(from, now_ns());
    std::int64_t raw_at = 0;
    call_later(5, [&] {
        raw_at = now_ns();
        for (int i = 0; i < n; ++i)
            ctx.raw.lookup_service();
    });
    run_until([&] { return raw_at != 0; }, 2000);
    run_for(5);
    Figure f;
    f.item = item;
    f.id = "stall.waiting." + std::to_string(n) + suffix;
    f.label = "longest stall while " + std::to_string(n) + " instances wait" +
              (suffix.empty() ? "" : " (system limits)");
    f.value = static_cast<double>(plugin) / 1e6;
    f.unit = "ms";
    f.counterpart_label = std::to_string(n) + " raw lookups back to back";
    f.counterpart = static_cast<double>(probe.gap_at(raw_at)) / 1e6;
    f.note = "the reconnect ticks of instances initialised together fire in the same "
             "iterations, each with a synchronous GetNameOwner; longest of two bursts";
    ctx.figures.add(f);
}

} // namespace

CpuShare cpu_over(Context &ctx, int ms)
{
    const Clocks from = read_clocks(ctx);
    run_for(ms);
    return share_since(ctx, from);
}

void measure_waiting(Context &ctx, const std::string &item, const std::string &suffix)
{
    const std::string limits = suffix.empty() ? "" : " (system limits)";
    std::vector<double> relative; // host CPU of the instances per raw timer's
    for (int n : ctx.counts()) {
        CpuShare share;
        {
            Instances instances(ctx.api, static_cast<size_t>(n));
            for (int i = 0; i < n; ++i)
                instances.create(ctx.ftp);
            const std::int64_t base = dbus_counts().owner_lookups;
            instances.initialize_all();
            if (!run_until_lookups(base + n, 3000))
                g_error("%d waiting instances made no reconnect tick", n);
            drain();
            const Clocks from = read_clocks(ctx);
            if (!run_until_lookups(base + static_cast<std::int64_t>(n) * (1 + kBursts), 6000))
                g_error("%d waiting instances stopped ticking", n);
            share = share_since(ctx, from);
            if (n == ctx.options.scale)
                add_waiting_stall(ctx, suffix.empty() ? "7" : item, suffix, n);
        }
        drain();
        const CpuShare raw = raw_waiting(ctx, n);
        const std::string count = std::to_string(n);
        const std::string instances_text = count + (n == 1 ? " instance" : " instances");
        char note[160];
        snprintf(note, sizeof note, "windows of %.2f s and %.2f s holding %d ticks", share.wall_s,
                 raw.wall_s, kBursts);
        const std::string raw_label = "raw timer, " + count + " failed lookups/s";
        add_cpu(ctx, item, "idle.waiting." + count + ".host" + suffix,
                "host CPU, " + instances_text + " waiting for the service" + limits,
                share.host_pct, raw_label, raw.host_pct, Goal::None, NAN, note);
        add_cpu(ctx, item, "idle.waiting." + count + ".daemon" + suffix,
                "bus daemon CPU, " + instances_text + " waiting" + limits, share.daemon_pct,
                raw_label, raw.daemon_pct, Goal::None, NAN, note);
        relative.push_back(share.host_pct / raw.host_pct);
    }

    const size_t last = relative.size() - 1;
    const std::string tenth = std::to_string(ctx.counts()[1]);
    Figure f;
    f.item = item;
    f.id = "idle.waiting.linearity" + suffix;
    f.label = "waiting host CPU in raw lookups, " + std::to_string(ctx.options.scale) + " vs " +
              tenth + limits;
    f.value = relative[last];
    f.unit = "x";
    f.counterpart_label = "the same with " + tenth + " instances";
    f.counterpart = relative[last - 1];
    f.goal = Goal::RatioAtMost;
    f.goal_value = 1.20;
    f.note = "the instances' host CPU as a multiple of the raw timer's at the same count; "
             "flat when the cost grows linearly, and free of the machine's drift between "
             "counts";
    ctx.figures.add(f);
}

void add_connected_cpu(Context &ctx, const std::string &item, const std::string &suffix, int n,
                       const CpuShare &share, const CpuShare &baseline)
{
    const std::string count = std::to_string(n);
    const std::string instances_text = count + (n == 1 ? " connected idle instance" : " connected idle instances");
    const std::string limits = suffix.empty() ? "" : " (system limits)";
    char note[128];
    snprintf(note, sizeof note, "over %.1f s, main loop running; goal: within 0.1%% of a core",
             share.wall_s);
    add_cpu(ctx, item, "idle.connected." + count + ".host" + suffix,
            "host CPU, " + instances_text + limits, share.host_pct,
            "before the instances", baseline.host_pct, Goal::ExcessAtMost, 0.1, note);
    add_cpu(ctx, item, "idle.connected." + count + ".daemon" + suffix,
            "bus daemon CPU, " + instances_text + limits, share.daemon_pct,
            "before the instances", baseline.daemon_pct, Goal::ExcessAtMost, 0.1, note);
}

} // namespace qv::bench
