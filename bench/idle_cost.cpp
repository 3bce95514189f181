// Item 6: CPU time per second of wall time, of this process (the host) and
// of the bus daemon, read from the kernel's per-process CPU clocks.
//
// Instances waiting for an absent service make one reconnect tick each per
// second, each tick one failed name-owner lookup (GetNameOwner); the
// instances initialised together tick in one burst. Their counterpart is a
// raw 1000 ms timer making as many failed lookups per tick, running at the
// same time, half a second out of phase, so that the two take turns. The
// CPU clocks are read around every main-loop iteration; an iteration's CPU
// goes to the instances or to the raw timer by whose lookups it made
// (counted at dbus_g_proxy_new_for_name_owner). Between bursts nothing runs.
// Each side's CPU per second is its CPU per burst over the bursts' period.
// Connected idle instances are measured over a plain window.
#include "bench/cpu_clock.h"
#include "bench/dbus_hooks.h"
#include "bench/loop.h"
#include "bench/measurements.h"

namespace qv::bench {

namespace {

// Bursts of each side measured. The CPU time of one burst varies by a
// third from second to second on a shared machine; the medians of eleven
// hold within a few percent.
int bursts_for(int n)
{
    return n == 1 ? 5 : 11;
}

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
    add_figure(ctx, item, id, label, value, "%cpu", counterpart_label, counterpart, goal, goal_value,
               note);
}

// The instances' bursts and the raw timer's, in turns.
struct Turns {
    CpuShare instances;
    CpuShare raw;
    double relative = 0; // median over pairs of bursts of the instances' host CPU per the raw's
    int mixed = 0;       // iterations with lookups of both, left out
};

class RawTimer {
  public:
    RawTimer(Context &ctx, int n) : ctx_(ctx), n_(n)
    {
        // Half a period after the instances' ticks.
        start_ = call_later(500, [this] { id_ = g_timeout_add(1000, on_tick, this); });
    }
    ~RawTimer()
    {
        cancel(start_);
        if (id_)
            cancel(id_);
    }
    RawTimer(const RawTimer &) = delete;
    RawTimer &operator=(const RawTimer &) = delete;

    int lookups = 0; // made so far

  private:
    static gboolean on_tick(gpointer data)
    {
        auto *self = static_cast<RawTimer *>(data);
        for (int i = 0; i < self->n_; ++i)
            if (self->ctx_.raw.lookup_service())
                g_error("the buffer service is on the bus: the waiting figures need it absent");
        self->lookups += self->n_;
        return G_SOURCE_CONTINUE;
    }

    Context &ctx_;
    int n_;
    guint start_ = 0;
    guint id_ = 0;
};

// One side's bursts: the CPU of each, after the first.
struct Bursts {
    std::vector<double> host, daemon; // ns per burst
    std::int64_t host_now = 0, daemon_now = 0; // of the burst under way
    std::int64_t lookups = 0;
    bool first_done = false;
    std::int64_t first_end = 0, last_end = 0;

    int count() const { return static_cast<int>(host.size()); }
    // Adds an iteration's CPU; a burst is complete when n lookups are in.
    void add(std::int64_t made, std::int64_t host_ns, std::int64_t daemon_ns, int n,
             std::int64_t now)
    {
        lookups += made;
        host_now += host_ns;
        daemon_now += daemon_ns;
        if (lookups % n != 0)
            return;
        // The first burst is left out: the instances' first tick also sets up
        // their certificate path.
        if (first_done) {
            host.push_back(static_cast<double>(host_now));
            daemon.push_back(static_cast<double>(daemon_now));
            last_end = now;
        } else {
            first_done = true;
            first_end = now;
        }
        host_now = daemon_now = 0;
    }
    // The median burst per period.
    CpuShare share() const
    {
        const double period = static_cast<double>(last_end - first_end) / count();
        return {100.0 * median(host) / period, 100.0 * median(daemon) / period, period / 1e9};
    }
};

Turns take_turns(Context &ctx, Instances &instances, int n)
{
    const int bursts = bursts_for(n);
    const std::int64_t base = dbus_counts().owner_lookups;
    instances.initialize_all();
    RawTimer raw(ctx, n);
    Bursts plugin, timer;
    Turns turns;
    const std::int64_t deadline = now_ns() + (bursts + 4) * 1000000000LL;
    std::int64_t seen = base;
    int raw_seen = 0;
    while ((plugin.count() < bursts || timer.count() < bursts) && now_ns() < deadline) {
        const Clocks from = read_clocks(ctx);
        g_main_context_iteration(nullptr, TRUE);
        const Clocks to = read_clocks(ctx);
        const std::int64_t all = dbus_counts().owner_lookups - seen;
        const std::int64_t by_raw = raw.lookups - raw_seen;
        const std::int64_t by_instances = all - by_raw;
        seen += all;
        raw_seen = raw.lookups;
        const std::int64_t host = to.host - from.host, daemon = to.daemon - from.daemon;
        if (by_instances && by_raw) {
            ++turns.mixed;
            continue;
        }
        if (by_instances)
            plugin.add(by_instances, host, daemon, n, to.wall);
        else if (by_raw)
            timer.add(by_raw, host, daemon, n, to.wall);
    }
    if (plugin.count() < bursts || timer.count() < bursts)
        g_error("%d waiting instances: %d bursts, raw timer %d", n, plugin.count(),
                timer.count());
    turns.instances = plugin.share();
    turns.raw = timer.share();
    std::vector<double> pairs;
    for (int k = 0; k < bursts; ++k)
        pairs.push_back(plugin.host[k] / timer.host[k]);
    turns.relative = median(pairs);
    return turns;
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
    if (!waiting_makes_lookups(ctx)) {
        measure_waiting_shared(ctx, item, suffix);
        return;
    }
    const std::string limits = suffix.empty() ? "" : " (system limits)";
    std::vector<double> relative; // host CPU of the instances per raw timer's
    for (int n : ctx.counts()) {
        Turns turns;
        {
            Instances instances(ctx.api, static_cast<size_t>(n));
            for (int i = 0; i < n; ++i)
                instances.create(ctx.ftp);
            turns = take_turns(ctx, instances, n);
            if (n == ctx.options.scale)
                add_waiting_stall(ctx, suffix.empty() ? "7" : item, suffix, n);
        }
        drain();
        const CpuShare &share = turns.instances;
        const CpuShare &raw = turns.raw;
        const std::string count = std::to_string(n);
        const std::string instances_text = count + (n == 1 ? " instance" : " instances");
        char note[200];
        snprintf(note, sizeof note,
                 "median of %d bursts of each, in turns half a second apart; period %.3f s "
                 "and %.3f s; %d mixed iterations left out",
                 bursts_for(n), share.wall_s, raw.wall_s, turns.mixed);
        const std::string raw_label = "raw timer, " + count + " failed lookups/s";
        add_cpu(ctx, item, "idle.waiting." + count + ".host" + suffix,
                "host CPU, " + instances_text + " waiting for the service" + limits,
                share.host_pct, raw_label, raw.host_pct, Goal::None, NAN, note);
        add_cpu(ctx, item, "idle.waiting." + count + ".daemon" + suffix,
                "bus daemon CPU, " + instances_text + " waiting" + limits, share.daemon_pct,
                raw_label, raw.daemon_pct, Goal::None, NAN, note);
        relative.push_back(turns.relative);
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
    f.note = "the instances' host CPU per burst as a multiple of the raw timer's burst next "
             "to it (median over the pairs); flat when the cost grows linearly, and free of the "
             "machine's drift between counts";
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
