// Items 1 and 5: command latency next to the raw call, one after the other
// in turns (which goes first alternates), so that drift of the machine
// cancels out.
#include <cinttypes>
#include <cstdio>
#include <functional>

#include <valgrind/callgrind.h>

#include "bench/cpu_clock.h"
#include "bench/dbus_hooks.h"
#include "bench/loop.h"
#include "bench/measurements.h"

namespace qv::bench {

namespace {

// Pairs run before the recorded ones. Code that stores times from inside the in_turns callbacks
// has to drop this many itself.
constexpr int kWarmup = 20;

// Ends the run if a measurement waits for more than 20 s: something broke.
class Guard {
  public:
    // The timeout sits on the default main context, the one iterate_until runs, so it also wakes
    // an iteration that would otherwise block for ever. It cannot fire during a call that does not
    // run the loop.
    Guard() : id_(g_timeout_add(20000, expired, nullptr)) {}
    ~Guard()
    {
        if (GSource *s = g_main_context_find_source_by_id(nullptr, id_))
            g_source_destroy(s);
    }
    Guard(const Guard &) = delete;
    Guard &operator=(const Guard &) = delete;

  private:
    static gboolean expired(gpointer)
    {
        // g_error aborts the process, so the return below just satisfies the callback's signature.
        g_error("a measurement waited 20 s for an answer");
        return G_SOURCE_REMOVE;
    }
    guint id_;
};

// Adds the CPU time the three processes spend while it lives.
class CpuTally {
  public:
    // Running totals in nanoseconds, filled by one CpuTally per call. They outlive the tallies,
    // which hold a reference to them.
    struct Sum {
        std::int64_t host = 0, daemon = 0, sim = 0;
        int calls = 0;
        CallCpu mean() const
        {
            // Turns total nanoseconds into microseconds per call: 600000 ns over 3 calls is 600000
            // / 3000 = 200 us. Without calls the divisor is 1, so the zero sums give zero and not
            // a division by zero.
            const double n = calls ? calls * 1000.0 : 1.0;
            return {static_cast<double>(host) / n, static_cast<double>(daemon) / n,
                    static_cast<double>(sim) / n};
        }
    };
    // Takes the starting clock of each process; the destructor adds the differences. The simulator
    // must be running, and stay the same process, while the tally lives.
    CpuTally(Context &ctx, Sum &sum)
        : ctx_(ctx), sum_(sum), host_(cpu_ns_self()), daemon_(cpu_ns_of(ctx.bus.pid())),
          sim_(cpu_ns_of(ctx.sim->pid()))
    {
    }
    ~CpuTally()
    {
        sum_.host += cpu_ns_self() - host_;
        sum_.daemon += cpu_ns_of(ctx_.bus.pid()) - daemon_;
        sum_.sim += cpu_ns_of(ctx_.sim->pid()) - sim_;
        ++sum_.calls;
    }
    CpuTally(const CpuTally &) = delete;
    CpuTally &operator=(const CpuTally &) = delete;

  private:
    Context &ctx_;
    Sum &sum_;
    std::int64_t host_, daemon_, sim_;
};

// The condition is tested before the first iteration, so one that already holds returns at once.
// Each iteration may block, so something dispatched on the default context has to make the
// condition true; callers hold a Guard for the case that nothing does.
template <typename Cond> void iterate_until(Cond cond)
{
    while (!cond())
        g_main_context_iteration(nullptr, TRUE);
}

double us_since(std::int64_t t0)
{
    return static_cast<double>(now_ns() - t0) / 1000.0;
}

double plugin_start_us(Context &ctx, const Pair &pair, GHashTable *params)
{
    // Both counters are read before the call, so that a report made inside plugin_start itself
    // would also end the wait. Failures are compared after the clock is read, and a failed START
    // ends the run instead of becoming a sample.
    const int before = pair.sink->reports[START_COMMAND];
    const int failed = pair.sink->failures[START_COMMAND];
    Guard guard;
    const std::int64_t t0 = now_ns();
    ctx.api.start(pair.inst, params);
    iterate_until([&] { return pair.sink->reports[START_COMMAND] != before; });
    const double us = us_since(t0);
    if (pair.sink->failures[START_COMMAND] != failed)
        g_error("START failed: %s", pair.sink->last_error.c_str());
    return us;
}

// A raw PlayAt round trip: through dbus-glib, or made with libdbus itself.
double raw_play_at_us(Context &ctx, const Pair &pair, GHashTable *params, bool libdbus = false)
{
    // The buffer's reply counter is compared for change, so no other call on this buffer may be
    // outstanding, or its reply would end the wait early.
    const int before = pair.raw->replies;
    Guard guard;
    const std::int64_t t0 = now_ns();
    const bool sent = libdbus ? ctx.raw.begin_play_at_libdbus(*pair.raw, params)
                              : ctx.raw.begin_play_at(*pair.raw, params);
    if (!sent)
        g_error("raw PlayAt not sent");
    iterate_until([&] { return pair.raw->replies != before; });
    return us_since(t0);
}

// Until the plugin's Reset callback has taken the answer and returned.
double plugin_stop_us(Context &ctx, const Pair &pair)
{
    // This counter is not tied to the instance: any reply taken in the process ends the wait.
    // Callers therefore drain the main loop between START and STOP, so that the Reset answer is
    // the next one expected.
    const std::int64_t taken = dbus_counts().replies_taken;
    const int failed = pair.sink->failures[STOP_COMMAND];
    Guard guard;
    const std::int64_t t0 = now_ns();
    ctx.api.stop(pair.inst);
    iterate_until([&] { return dbus_counts().replies_taken != taken; });
    const double us = us_since(t0);
    if (pair.sink->failures[STOP_COMMAND] != failed)
        g_error("STOP failed: %s", pair.sink->last_error.c_str());
    return us;
}

// The counterpart of plugin_stop_us, but it waits on the raw buffer's own reply counter. A clip
// should be open, as left by raw_play_at_us, for the two to be comparable.
double raw_reset_us(Context &ctx, const Pair &pair)
{
    const int before = pair.raw->replies;
    Guard guard;
    const std::int64_t t0 = now_ns();
    if (!ctx.raw.begin_reset(*pair.raw))
        g_error("raw Reset not sent");
    iterate_until([&] { return pair.raw->replies != before; });
    return us_since(t0);
}

double plugin_validate_us(Context &ctx, const Pair &pair)
{
    const int failed = pair.sink->failures[VALIDATE_COMMAND];
    // No main loop runs between the two clock readings, so the time is that of the call alone,
    // without a Guard or a wait.
    const std::int64_t t0 = now_ns();
    ctx.api.validate(pair.inst);
    const double us = us_since(t0);
    if (pair.sink->failures[VALIDATE_COMMAND] != failed)
        g_error("VALIDATE failed: %s", pair.sink->last_error.c_str());
    return us;
}

double raw_validate_us(Context &ctx, GHashTable *table)
{
    // The call is synchronous, so its result is at hand when it returns and no Guard or loop is
    // needed. A refusal ends the run, as it does on the plugin's side.
    const std::int64_t t0 = now_ns();
    if (!ctx.raw.validate(ctx.ftp.buffer_type(), table))
        g_error("raw Validate failed");
    return us_since(t0);
}

// plugin() and raw() in turns, samples pairs after warmup pairs, with
// whatever is queued dispatched first.
template <typename P, typename R> Samples in_turns(int samples, int warmup, P plugin, R raw)
{
    Samples s;
    drain();
    // Negative rounds are the warm-up, and their results are thrown away. With warmup 20 the
    // rounds start at -20 with the plugin first, then -19 with the raw call first; -19 % 2 is -1
    // in C++, so the test against 0 works for negative rounds too. With samples 0 only the warm-up
    // runs and the result is empty.
    for (int i = -warmup; i < samples; ++i) {
        double p, r;
        if (i % 2 == 0) {
            p = plugin();
            drain();
            r = raw();
        } else {
            r = raw();
            drain();
            p = plugin();
        }
        // Leftovers of the second call are dispatched here, so that they are not charged to
        // whichever side goes first in the next round.
        drain();
        if (i >= 0) {
            s.plugin_us.push_back(p);
            s.raw_us.push_back(r);
        }
    }
    return s;
}

std::string spread(const Samples &s)
{
    char buf[256];
    snprintf(buf, sizeof buf,
             "median of %zu interleaved pairs; p10-p90 plugin %.0f-%.0f us, raw %.0f-%.0f us",
             s.plugin_us.size(), percentile(s.plugin_us, 0.1), percentile(s.plugin_us, 0.9),
             percentile(s.raw_us, 0.1), percentile(s.raw_us, 0.9));
    return buf;
}

// The figure compares medians, while the note carries the spread. With the default goal a raw
// median of 200 us allows the plugin 210 us. A null how leaves the note at the spread.
void add_pair(Context &ctx, const char *id, const char *label, const char *raw_label,
              const Samples &s, const char *how, double goal = 1.05)
{
    Figure f;
    f.item = "1";
    f.id = id;
    f.label = label;
    f.value = median(s.plugin_us);
    f.unit = "us";
    f.counterpart_label = raw_label;
    f.counterpart = median(s.raw_us);
    f.goal = Goal::RatioAtMost;
    f.goal_value = goal;
    f.note = spread(s) + (how ? std::string("; ") + how : "");
    ctx.figures.add(f);
}

} // namespace

Samples start_latency(Context &ctx, const Pair &pair, int samples)
{
    UniqueTable params = start_parameters();
    // The warm-up is a run of its own with no samples, since the tallies below count each call
    // they wrap and would otherwise take in the warm-up's CPU time. Unlike command_latency, no
    // STOP comes between the STARTs.
    in_turns(
        0, kWarmup, [&] { return plugin_start_us(ctx, pair, params.get()); },
        [&] { return raw_play_at_us(ctx, pair, params.get()); });
    CpuTally::Sum plugin_cpu, raw_cpu;
    Samples s = in_turns(
        samples, 0,
        [&] {
            // The tally is made before the timed call reads its clock and destroyed after the
            // result is computed, so reading the CPU clocks does not lengthen the latency.
            CpuTally tally(ctx, plugin_cpu);
            return plugin_start_us(ctx, pair, params.get());
        },
        [&] {
            CpuTally tally(ctx, raw_cpu);
            return raw_play_at_us(ctx, pair, params.get());
        });
    // in_turns fills in the times alone; the CPU means are added here, for cpu_per_call to print.
    s.plugin_cpu = plugin_cpu.mean();
    s.raw_cpu = raw_cpu.mean();
    return s;
}

std::string cpu_per_call(const Samples &s)
{
    char buf[200];
    snprintf(buf, sizeof buf,
             "CPU per START | raw PlayAt: host %.0f|%.0f us, daemon %.0f|%.0f us, simulator "
             "%.0f|%.0f us",
             s.plugin_cpu.host_us, s.raw_cpu.host_us, s.plugin_cpu.daemon_us, s.raw_cpu.daemon_us,
             s.plugin_cpu.sim_us, s.raw_cpu.sim_us);
    return buf;
}

// Makes three runs of in_turns and four figures: START and STOP against dbus-glib calls, START
// against libdbus, and VALIDATE. The pair must have a connected plugin instance and a raw buffer,
// both free of outstanding calls.
void command_latency(Context &ctx, const Pair &pair, int samples)
{
    UniqueTable params = start_parameters();
    UniqueTable table = table_of(ctx.create_table);
    Samples start, stop;
    // START and STOP alternate, so that every PlayAt finds the buffer
    // without a clip and every Reset finds one open.
    in_turns(
        samples, kWarmup,
        [&] {
            // One turn yields two times but in_turns keeps one per side, so the callbacks store
            // the times themselves and return 0.0 as a filler. The Samples that in_turns returns
            // is ignored.
            start.plugin_us.push_back(plugin_start_us(ctx, pair, params.get()));
            drain();
            stop.plugin_us.push_back(plugin_stop_us(ctx, pair));
            return 0.0;
        },
        [&] {
            start.raw_us.push_back(raw_play_at_us(ctx, pair, params.get()));
            drain();
            stop.raw_us.push_back(raw_reset_us(ctx, pair));
            return 0.0;
        });
    // The callbacks also stored the warm-up rounds, which in_turns could not drop for them. With
    // 100 samples each vector holds 120 entries and loses the first 20.
    for (Samples *s : {&start, &stop}) { // drop the warm-up
        s->plugin_us.erase(s->plugin_us.begin(), s->plugin_us.begin() + kWarmup);
        s->raw_us.erase(s->raw_us.begin(), s->raw_us.begin() + kWarmup);
    }
    // START next to the same PlayAt made with libdbus (the plugin's own
    // road), STOP between so that every PlayAt finds no clip open.
    Samples start_libdbus;
    in_turns(
        samples, kWarmup,
        [&] {
            // Just the START times are kept in this run; the STOP and Reset calls close the clip
            // again and their times are dropped.
            start_libdbus.plugin_us.push_back(plugin_start_us(ctx, pair, params.get()));
            drain();
            plugin_stop_us(ctx, pair);
            return 0.0;
        },
        [&] {
            start_libdbus.raw_us.push_back(raw_play_at_us(ctx, pair, params.get(), true));
            drain();
            raw_reset_us(ctx, pair);
            return 0.0;
        });
    start_libdbus.plugin_us.erase(start_libdbus.plugin_us.begin(),
                                  start_libdbus.plugin_us.begin() + kWarmup);
    start_libdbus.raw_us.erase(start_libdbus.raw_us.begin(),
                               start_libdbus.raw_us.begin() + kWarmup);
    // Here each turn has a single time, so in_turns records it and leaves out the warm-up itself.
    const Samples validate = in_turns(
        samples, kWarmup, [&] { return plugin_validate_us(ctx, pair); },
        [&] { return raw_validate_us(ctx, table.get()); });

    add_pair(ctx, "start.latency", "START: plugin_start until its report",
             "raw async PlayAt round trip", start, "same 4-entry table, same connection");
    // The goal is tighter than the default because both sides send the message in the same way: a
    // raw median of 200 us allows the plugin 202 us.
    add_pair(ctx, "start.latency.libdbus", "START: plugin_start until its report",
             "raw libdbus PlayAt round trip", start_libdbus,
             "same message on the same connection, made with libdbus as the plugin makes it",
             1.01);
    add_pair(ctx, "stop.latency", "STOP: plugin_stop until its Reset answer is dispatched",
             "raw async Reset round trip", stop,
             "the answer is seen being taken in dbus_pending_call_steal_reply, which the "
             "benchmark defines; timed to the end of that main-loop iteration");
    add_pair(ctx, "validate.latency", "VALIDATE: plugin_validate until its report",
             "raw owner proxy + sync Validate", validate, "same client parameter table");
}

// The pair of "START vs the same PlayAt made with libdbus", taken as that
// figure takes it, for callgrind (bench/count-instructions): collection is
// on only from plugin_start until its report, or from the raw call until its
// reply, and each such round trip is dumped on its own, named "plugin" or
// "raw". Outside valgrind the requests do nothing.
void count_start_instructions(Context &ctx, const Pair &pair, int samples)
{
    UniqueTable params = start_parameters();
    // Each callback keeps its own round number, starting at -20 and going up once per call, so it
    // matches the round in in_turns. From round 0 on the calls are counted.
    in_turns(
        samples, kWarmup,
        [&, i = -kWarmup]() mutable {
            const bool counted = i++ >= 0;
            if (counted)
                CALLGRIND_TOGGLE_COLLECT;
            plugin_start_us(ctx, pair, params.get());
            if (counted) {
                // The request toggles, so collection has to be off when the program starts and
                // each switch on needs its switch off. The dump comes after collection stops and
                // resets the counters, so the next dump holds one round trip again; the drain and
                // the STOP below stay out of it.
                CALLGRIND_TOGGLE_COLLECT;
                CALLGRIND_DUMP_STATS_AT("plugin");
            }
            drain();
            plugin_stop_us(ctx, pair);
            return 0.0;
        },
        [&, i = -kWarmup]() mutable {
            const bool counted = i++ >= 0;
            if (counted)
                CALLGRIND_TOGGLE_COLLECT;
            raw_play_at_us(ctx, pair, params.get(), true);
            if (counted) {
                CALLGRIND_TOGGLE_COLLECT;
                CALLGRIND_DUMP_STATS_AT("raw");
            }
            drain();
            raw_reset_us(ctx, pair);
            return 0.0;
        });
}

// Times three ways of starting a clip on many buffers at once: all instances, all raw buffers, and
// the raw buffers with a limited number in flight. Times are medians over the rounds, but the
// failure counts are overwritten each round and so describe the last one.
Storm start_storm(Context &ctx, Instances &instances, std::vector<std::unique_ptr<RawBuffer>> &raw,
                  int rounds)
{
    UniqueTable params = start_parameters();
    std::vector<double> plugin_ms, raw_ms;
    Storm storm;
    const int n = static_cast<int>(instances.size());
    auto plugin_round = [&] {
        instances.clear_reports();
        // The total runs on over all rounds and sinks, so the target is relative to it: with 300
        // reports so far and 100 instances the wait ends at 400.
        const int target = ReportSink::all_reports[START_COMMAND] + n;
        Guard guard;
        const std::int64_t t0 = now_ns();
        for (size_t i = 0; i < instances.size(); ++i)
            ctx.api.start(instances.at(i), params.get());
        iterate_until([&] { return ReportSink::all_reports[START_COMMAND] >= target; });
        plugin_ms.push_back(us_since(t0) / 1000.0);
        storm.plugin_failures = instances.failures(START_COMMAND);
        // The number of instances stands for "none failed", one past the last valid index.
        storm.first_failing = instances.size();
        for (size_t i = 0; i < instances.size(); ++i)
            if (instances.sink(i).failures[START_COMMAND]) {
                storm.first_failing = i;
                storm.error = instances.sink(i).last_error;
                break;
            }
    };
    auto raw_round = [&] {
        // Subtracting the old totals and later adding the new ones leaves this round's failures: 2
        // before and 5 after give -2 + 5 = 3.
        int failures = 0;
        for (auto &b : raw)
            failures -= b->failures;
        const int target = RawBuffer::all_replies + static_cast<int>(raw.size());
        Guard guard;
        const std::int64_t t0 = now_ns();
        for (auto &b : raw)
            if (!ctx.raw.begin_play_at(*b, params.get()))
                g_error("raw PlayAt not sent");
        iterate_until([&] { return RawBuffer::all_replies >= target; });
        raw_ms.push_back(us_since(t0) / 1000.0);
        for (auto &b : raw)
            failures += b->failures;
        storm.raw_failures = failures;
    };
    // The raw calls again, never more than the window in flight: the next
    // goes out as soon as an answer has been dispatched.
    std::vector<double> window_ms;
    auto window_round = [&] {
        const int base = RawBuffer::all_replies;
        const int target = base + static_cast<int>(raw.size());
        Guard guard;
        const std::int64_t t0 = now_ns();
        size_t sent = 0;
        // sent - answered is the number in flight. With a window of 4, 10 sent and 7 answered
        // leave 3, so one more goes out. The subtraction is unsigned and relies on no answer from
        // an earlier round still being on its way, which the full wait in each raw round ensures.
        auto top_up = [&] {
            const size_t answered = static_cast<size_t>(RawBuffer::all_replies - base);
            for (; sent < raw.size() && sent - answered < kReplyWindow; ++sent)
                if (!ctx.raw.begin_play_at(*raw[sent], params.get()))
                    g_error("raw PlayAt not sent");
        };
        top_up();
        while (RawBuffer::all_replies < target) {
            g_main_context_iteration(nullptr, TRUE);
            top_up();
        }
        window_ms.push_back(us_since(t0) / 1000.0);
    };
    // Each side first in turn.
    std::function<void()> sides[] = {plugin_round, raw_round, window_round};
    // Round 0 runs plugin, raw, window; round 1 raw, window, plugin; round 2 window, plugin, raw.
    // A multiple of three rounds lets each side go first equally often.
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < 3; ++k) {
            sides[(r + k) % 3]();
            drain();
        }
    }
    storm.plugin_ms = median(plugin_ms);
    storm.raw_ms = median(raw_ms);
    storm.raw_window_ms = median(window_ms);
    return storm;
}

} // namespace qv::bench
