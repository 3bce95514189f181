// The order of the measurements in each phase, and what they share.
#include "bench/phases.h"

#include <dbus/dbus-glib-lowlevel.h>

#include <algorithm>
#include <cstdio>

#include "bench/dbus_hooks.h"
#include "bench/heap_counter.h"
#include "bench/limits.h"
#include "bench/log_tally.h"
#include "bench/loop.h"
#include "bench/measurements.h"

namespace qv::bench {

namespace {

void progress(const char *phase, const char *step)
{
    fprintf(stderr, "[%s] %s\n", phase, step);
}

// The name the bus gave the raw client's connection. The simulator's call records carry it as the
// sender, which is how Base finds the Create call made from this process.
std::string own_unique_name(RawClient &raw)
{
    return dbus_bus_get_unique_name(dbus_g_connection_get_connection(raw.bus()));
}

// The phase's own bus, listening in a new directory below the work
// directory, its log beside it; the process's bus from here on.
std::unique_ptr<qv::kit::BusDaemon> start_bus(const Options &options, const char *phase,
                                              qv::kit::BusPolicy policy)
{
    // g_mkdtemp replaces the XXXXXX in place, so dir names the real directory only after the call.
    // As everywhere here, g_error aborts the process, so the lines after it can rely on the step
    // having worked.
    g_autofree char *dir = g_build_filename(options.work_dir.c_str(), "bus-XXXXXX", nullptr);
    if (!g_mkdtemp(dir))
        g_error("cannot make a directory for the bus below %s", options.work_dir.c_str());
    g_autofree char *log =
        g_build_filename(options.work_dir.c_str(), (std::string(phase) + "-bus.log").c_str(),
                         nullptr);
    std::string error;
    std::unique_ptr<qv::kit::BusDaemon> bus = qv::kit::BusDaemon::start({dir, policy, {}, log}, &error);
    if (!bus)
        g_error("%s (see %s)", error.c_str(), log);
    bus->become_process_bus();
    return bus;
}

qv::kit::PluginLibrary load_plugin(const std::string &path)
{
    std::string error;
    std::optional<qv::kit::PluginLibrary> plugin = qv::kit::PluginLibrary::load(path, &error);
    if (!plugin)
        g_error("%s", error.c_str());
    return *plugin;
}

// The client parameters of the first call of member from sender; empty
// when there was none.
qv::sim::Table first_table(const qv::sim::Simulator &sim, const std::string &member,
                           const std::string &sender)
{
    // The records are searched in the order sim.calls gives them and the first from sender wins;
    // calls by other clients are passed over. The table is returned as a copy, so it outlives the
    // records.
    for (const qv::sim::CallRecord &c : sim.calls(member))
        if (c.sender == sender)
            return c.table;
    return {};
}

// An FTP instance and a raw buffer, both connected: what the latency figures
// take turns on.
struct Base {
    Instances instances;
    std::vector<std::unique_ptr<RawBuffer>> raw;
    UniqueTable table;
    Pair pair;

    // The instance has to connect first: its Create call, as the simulator recorded it, supplies
    // the parameters for the raw buffer, so both are made alike. The simulator must be running by
    // then, otherwise connect_all gives up after 5000 ms and the phase ends.
    explicit Base(Context &ctx) : instances(ctx.api, 1)
    {
        instances.create(ctx.ftp);
        if (!connect_all(ctx, instances, 5000))
            g_error("the first instance did not connect");
        ctx.create_table = first_table(*ctx.sim, "Create", ctx.own_name);
        if (ctx.create_table.empty())
            g_error("the simulator has no Create table from %s", ctx.own_name.c_str());
        table = table_of(ctx.create_table);
        raw.reserve(1);
        raw_connect(ctx, 1, table.get(), raw);
        // Bare pointers into instances and raw: whoever replaces raw[0] must set pair.raw again
        // before the pair is used, as reconnect_base does.
        pair = {instances.at(0), &instances.sink(0), raw[0].get()};
    }
};

// Blocks of samples taken apart, as one: START with the base pair alone is
// measured before the instances are made and after they are gone (and
// between rounds of them), so that drift of the machine over the scaled
// measurement cancels.
Samples pooled(const std::vector<Samples> &blocks)
{
    // Latencies are strung together, so a later median sees every sample alike. CPU times are
    // per-call figures averaged with equal weight per block, which fits only blocks of equally
    // many samples: 4 and 6 us on the host give 4/2 + 6/2 = 5 us. An empty list gives no samples
    // and zeros.
    Samples s;
    for (const Samples &b : blocks) {
        s.plugin_us.insert(s.plugin_us.end(), b.plugin_us.begin(), b.plugin_us.end());
        s.raw_us.insert(s.raw_us.end(), b.raw_us.begin(), b.raw_us.end());
        for (auto [to, from] : {std::pair{&s.plugin_cpu, &b.plugin_cpu},
                                std::pair{&s.raw_cpu, &b.raw_cpu}}) {
            to->host_us += from->host_us / static_cast<double>(blocks.size());
            to->daemon_us += from->daemon_us / static_cast<double>(blocks.size());
            to->sim_us += from->sim_us / static_cast<double>(blocks.size());
        }
    }
    return s;
}

// Compares the plugin's median START among many instances with its median with one; the raw
// medians enter only the note. There START over raw PlayAt tells the plugin's own growth from
// growth that meets any client: 300 over 200 us and 360 over 240 us are both 1.5.
void add_scaling(Context &ctx, const std::string &item, const std::string &id_suffix,
                 const std::string &condition, const Samples &single, const Samples &scaled,
                 bool goal)
{
    const std::string n = std::to_string(ctx.options.scale);
    Figure f;
    f.item = item;
    // With scale 1000 and suffix ".system" this is start.latency.1000.system. The suffixes keep
    // the ids apart, since the figures of the main and limits phases end in one list.
    f.id = "start.latency." + n + id_suffix;
    f.label = "START with " + n + " connected instances" + condition;
    f.value = median(scaled.plugin_us);
    f.unit = "us";
    f.counterpart_label = "START with 1 instance";
    f.counterpart = median(single.plugin_us);
    if (goal) {
        // Just met at 120 us among many instances against 100 us with one. Without goal, the
        // Figure's default stays in place.
        f.goal = Goal::RatioAtMost;
        f.goal_value = 1.20;
    }
    char note[640];
    snprintf(note, sizeof note,
             "raw PlayAt %.0f us with %s, %.0f us with 1; START over raw PlayAt %.3f with %s, "
             "%.3f with 1; median of %zu pairs, those with 1 instance taken before and after; "
             "with %s: %s; with 1: %s",
             median(scaled.raw_us), n.c_str(), median(single.raw_us),
             median(scaled.plugin_us) / median(scaled.raw_us), n.c_str(),
             median(single.plugin_us) / median(single.raw_us), scaled.plugin_us.size(),
             n.c_str(), cpu_per_call(scaled).c_str(), cpu_per_call(single).c_str());
    f.note = note;
    ctx.figures.add(f);
}

// Makes three figures of one storm: the plugin against raw calls all in flight, the plugin against
// raw calls held to the window, and windowed against unbounded raw calls. Only the second carries
// a goal, because there both sides limit the replies they await.
void add_storm(Context &ctx, const std::string &item, const std::string &id_suffix,
               const std::string &condition, const Storm &storm)
{
    const std::string n = std::to_string(ctx.options.scale);
    Figure s;
    s.item = item;
    s.id = "start.storm." + n + id_suffix;
    s.label = n + " instances started at once, until every report" + condition;
    s.value = storm.plugin_ms;
    s.unit = "ms";
    s.counterpart_label = n + " raw PlayAt calls in flight";
    s.counterpart = storm.raw_ms;
    char note[160];
    snprintf(note, sizeof note, "median of rounds in turns; START failures %d, raw failures %d",
             storm.plugin_failures, storm.raw_failures);
    s.note = note;
    ctx.figures.add(s);

    // What a client must do on the system bus: hold its calls to a window.
    const std::string w = std::to_string(kReplyWindow);
    // Starts as a copy, so item, label, value and unit carry over; whatever is set on s above and
    // does not suit the window comparison must be overwritten below.
    Figure held = s;
    held.id = "start.storm.window." + n + id_suffix;
    held.counterpart_label = n + " raw PlayAt calls, at most " + w + " in flight";
    held.counterpart = storm.raw_window_ms;
    held.goal = Goal::RatioAtMost;
    held.goal_value = 1.05;
    held.note = "the same rounds; the raw client sends the next call as soon as an answer is "
                "dispatched";
    ctx.figures.add(held);
    Figure price;
    price.item = item;
    price.id = "start.storm.window_price." + n + id_suffix;
    price.label = n + " raw PlayAt calls, at most " + w + " in flight" + condition;
    price.value = storm.raw_window_ms;
    price.unit = "ms";
    price.counterpart_label = n + " raw PlayAt calls all in flight";
    price.counterpart = storm.raw_ms;
    price.note = "the window's price: what holding to " + w +
                 " replies in flight costs any client";
    ctx.figures.add(price);
}

// The base pair again after the simulator was restarted: the instance
// notices the loss and makes a new buffer at its next tick; the raw client
// makes a new one.
void reconnect_base(Context &ctx, Base &base)
{
    // One signal connection more than now is taken as the sign of the new buffer. The count is
    // read before the loop runs again, because a reconnection already counted would raise the
    // target and the wait would run out.
    const std::int64_t target = dbus_counts().signal_connections + 1;
    if (!run_until([&] { return dbus_counts().signal_connections >= target; }, 5000))
        g_error("the base instance did not reconnect");
    base.raw.clear();
    raw_connect(ctx, 1, base.table.get(), base.raw);
    base.pair.raw = base.raw[0].get();
}

// What every phase stands on: its own bus (the process's from here on), the
// plugin, the raw client on the shared connection, and the figures.
struct Stage {
    // Members are constructed in this order. The bus comes first, so that it is the process's bus
    // before the plugin is loaded and the raw client is made; ctx comes last, since it is built
    // from the others and own_unique_name needs raw. Destruction runs backwards, so the simulator
    // that ctx owns goes before the bus.
    std::unique_ptr<qv::kit::BusDaemon> bus;
    const qv::kit::PluginLibrary api;
    RawClient raw;
    Figures figures;
    Context ctx;

    Stage(const Options &options, const char *phase, qv::kit::BusPolicy policy)
        : bus(start_bus(options, phase, policy)), api(load_plugin(options.plugin_path)),
          ctx{options, *bus, api, raw, figures, nullptr, own_unique_name(raw)}
    {
    }
};

} // namespace

// A running simulator must be stopped first: the new one is constructed before the assignment lets
// go of the old, so two would be on the bus at once. A failed start ends the phase.
void Context::start_simulator(unsigned buffers_per_connection, const std::string &storage_root)
{
    qv::sim::Options o;
    o.storage_root = storage_root;
    o.binary = options.sim_path;
    o.address = bus.address();
    o.buffers_per_connection = buffers_per_connection;
    o.quiet = true;
    o.control_timeout_ms = 60000;
    try {
        sim = std::make_unique<qv::sim::Simulator>(o);
    } catch (const qv::sim::Error &e) {
        g_error("%s", e.what());
    }
}

void Context::stop_simulator()
{
    sim.reset();
    drain();
}

std::vector<int> Context::counts() const
{
    // Ascending, with the full scale last: 1, 100, 1000 for a scale of 1000, and 1, 10, 100 for
    // 100, the least main accepts. The phases do their costliest steps where the count equals
    // options.scale.
    return {1, options.scale / 10, options.scale};
}

int run_main_phase(const Options &options, const std::string &out_path)
{
    install_log_tally();
    const char *phase = "main";
    Stage stage(options, phase, qv::kit::BusPolicy::Session);
    Context &ctx = stage.ctx;
    initialize_benchmark_library();
    const int cpu_ms = options.quick ? 1000 : 3000;

    progress(phase, "3: plugin_create");
    measure_create(ctx);
    progress(phase, "4: heap of created instances and storage trackers");
    measure_created_heap(ctx);
    // The waiting steps have to come before start_simulator, because they begin with the service
    // absent.
    progress(phase, "6, 7: instances waiting for an absent service");
    measure_waiting(ctx, "6", "");
    progress(phase, "7, 9: the iteration among waiting instances, the service appearing, hung");
    measure_waiting_service(ctx);

    ctx.start_simulator(1);
    // The pair stays connected until the phase ends. It is therefore part of the CPU baseline, and
    // a step with 1000 instances has 1001 in the process.
    Base base(ctx);
    progress(phase, "1: START, STOP, VALIDATE");
    command_latency(ctx, base.pair, options.samples);
    progress(phase, "2: the reconnect tick");
    measure_connect_tick(ctx, options.quick ? 8 : 30);
    progress(phase, "7: stalls of synchronous calls");
    measure_call_stalls(ctx, options.quick ? 3 : 16);

    progress(phase, "4, 5, 6: connected instances");
    const CpuShare baseline = cpu_over(ctx, cpu_ms);
    // The single-instance samples are split around the scaled ones: 300 samples make 150 before
    // and 150 after, against 300 among the instances.
    const int half = options.samples / 2;
    for (int n : ctx.counts()) {
        const size_t count = static_cast<size_t>(n);
        const bool scaled_step = n == options.scale;
        Samples single_before, scaled;
        Storm storm;
        if (scaled_step)
            single_before = start_latency(ctx, base.pair, half);
        Instances instances(ctx.api, count);
        std::vector<std::unique_ptr<RawBuffer>> buffers;
        // The array gets its room before the heap is read, so its growth is charged to neither
        // side.
        buffers.reserve(count);
        const std::int64_t before = settled_heap_bytes();
        for (int i = 0; i < n; ++i)
            instances.create(ctx.ftp);
        if (!connect_all(ctx, instances, 120000))
            g_error("%d instances did not connect", n);
        run_for(100);
        const std::int64_t connected = settled_heap_bytes();
        add_connected_cpu(ctx, "6", "", n, cpu_over(ctx, cpu_ms), baseline);
        if (scaled_step) {
            // Among the connected instances alone: no raw buffer is alive.
            progress(phase, "5: START with many instances");
            scaled = start_latency(ctx, base.pair, options.samples);
        }
        // Read afresh, not taken over from connected: the CPU and latency steps in between may
        // have changed the heap.
        const std::int64_t raw_before = settled_heap_bytes();
        raw_connect(ctx, count, base.table.get(), buffers);
        run_for(100);
        const std::int64_t raw_after = settled_heap_bytes();

        Figure f;
        f.item = "4";
        f.id = "heap.connected." + std::to_string(n);
        f.label = "heap per connected instance, " + std::to_string(n) +
                  (n == 1 ? " instance" : " instances");
        // Heap growth over the count: 800000 B for 100 instances is 8000 B each. Beside a raw
        // proxy of 5000 B the excess is 3000 B, within the goal of 4096.
        f.value = static_cast<double>(connected - before) / n;
        f.unit = "B";
        f.counterpart_label = "raw buffer proxy with its signals";
        f.counterpart = static_cast<double>(raw_after - raw_before) / n;
        f.goal = Goal::ExcessAtMost;
        f.goal_value = 4096;
        f.note = "created, initialised, buffer proxy made; the raw side includes its own "
                 "32-byte record per buffer";
        ctx.figures.add(f);

        raw_release(ctx, buffers);
        instances.free_all();
        drain();
        if (scaled_step) {
            // The storm's two sides made in turns.
            progress(phase, "5: START storm");
            Instances mixed(ctx.api, count);
            if (!connect_interleaved(ctx, mixed, ctx.ftp, count, base.table.get(), buffers,
                                     120000))
                g_error("%d instances did not connect", n);
            run_for(100);
            storm = start_storm(ctx, mixed, buffers, options.quick ? 3 : 5);
            raw_release(ctx, buffers);
            mixed.free_all();
            drain();
        }
        if (scaled_step) {
            // Only here are both sets of instances gone, so this half meets the same conditions as
            // single_before.
            const Samples single = pooled({single_before, start_latency(ctx, base.pair, half)});
            add_scaling(ctx, "5", "", "", single, scaled, true);
            add_storm(ctx, "5", "", "", storm);
        }
    }

    // The same START scaling with the simulator serving its buffers on few
    // connections: what is left of the growth is not the simulator's nor
    // the daemon's per-connection cost.
    progress(phase, "5: START with many instances, buffers on few connections");
    ctx.stop_simulator();
    ctx.start_simulator(100);
    reconnect_base(ctx, base);
    {
        // Here connecting the instances is quick: rounds of them, in turns
        // with the base pair alone.
        const int rounds = options.quick ? 1 : 3;
        // With 300 samples and 3 rounds the pair alone is measured in 4 blocks of 50, one before
        // the first round and one after each, and among the instances in 3 blocks of 100. The
        // blocks of a list are equally long, as pooled needs for its CPU means.
        std::vector<Samples> alone{start_latency(ctx, base.pair, half / rounds)};
        std::vector<Samples> among;
        for (int r = 0; r < rounds; ++r) {
            {
                Instances instances(ctx.api, static_cast<size_t>(options.scale));
                for (int i = 0; i < options.scale; ++i)
                    instances.create(ctx.ftp);
                if (!connect_all(ctx, instances, 120000))
                    g_error("%d instances did not connect", options.scale);
                run_for(100);
                among.push_back(start_latency(ctx, base.pair, options.samples / rounds));
            }
            drain();
            alone.push_back(start_latency(ctx, base.pair, half / rounds));
        }
        add_scaling(ctx, "5", ".shared", ", 100 buffers per simulator connection", pooled(alone),
                    pooled(among), true);
    }
    if (!ctx.figures.save(out_path))
        g_error("cannot write %s", out_path.c_str());
    progress(phase, "done");
    return 0;
}

// Saves no figures, since the counts are in the dumps made under callgrind. START and PlayAt still
// need a simulator and a connected pair, hence the setup shared with the main phase.
int run_instructions_phase(const Options &options)
{
    const char *phase = "instructions";
    Stage stage(options, phase, qv::kit::BusPolicy::Session);
    Context &ctx = stage.ctx;
    initialize_benchmark_library();
    ctx.start_simulator(1);
    Base base(ctx);
    progress(phase, "START and the raw libdbus PlayAt, each round trip counted");
    count_start_instructions(ctx, base.pair, options.samples);
    progress(phase, "done");
    return 0;
}

int run_flood_phase(const Options &options)
{
    const char *phase = "flood";
    Stage stage(options, phase, qv::kit::BusPolicy::SystemLimits);
    Context &ctx = stage.ctx;
    progress(phase, "10: a flood left unread on the host's connection (system limits)");
    measure_flood(ctx, options.flood_mib);
    ctx.figures.print_table(stdout);
    progress(phase, "done");
    return 0;
}

int run_limits_phase(const Options &options, const std::string &out_path)
{
    install_log_tally();
    const char *phase = "limits";
    Stage stage(options, phase, qv::kit::BusPolicy::SystemLimits);
    Context &ctx = stage.ctx;
    const std::string suffix = ".system";
    const int cpu_ms = options.quick ? 1000 : 3000;

    progress(phase, "8: instances waiting, on a bus with the system bus's limits");
    measure_waiting(ctx, "8", suffix);

    progress(phase, "8: Error and crash reach, a simulator connection per buffer");
    // No base pair exists yet, so this step's buffers are alone on the simulator. At scale 1000 it
    // takes 250 instances, which with the three other connections makes 253; at scale 100 it takes
    // 100.
    ctx.start_simulator(1);
    // Below the 256 connections per user: the host's, the simulator's own
    // and its control connection count too.
    LimitFindings::reach_one_connection_each(ctx, std::min(250, options.scale));
    // The number of buffers per connection is fixed when a simulator starts, so the next steps
    // need a new one.
    ctx.stop_simulator();

    ctx.start_simulator(kBuffersPerConnection);
    Base base(ctx);
    progress(phase, "8: connected instances");
    const int half = options.samples / 2;
    const CpuShare baseline = cpu_over(ctx, cpu_ms);
    LimitFindings findings(ctx);
    for (int n : ctx.counts()) {
        const size_t count = static_cast<size_t>(n);
        Instances instances(ctx.api, count);
        std::vector<std::unique_ptr<RawBuffer>> buffers;
        buffers.reserve(count);
        for (int i = 0; i < n; ++i)
            instances.create(ctx.ftp);
        if (!connect_all(ctx, instances, 120000))
            g_error("%d instances did not connect", n);
        run_for(100);
        // Taken before a raw buffer of this count exists, since the raw client shares the
        // connection and its match rules would be counted too.
        findings.connected(n);
        add_connected_cpu(ctx, "8", suffix, n, cpu_over(ctx, cpu_ms), baseline);
        if (n == options.scale) {
            findings.crash_detection(instances);
            // STARTs on instances the signal and loss probes have not touched.
            instances.free_all();
            drain();
            // Of 300 samples, 75 are taken here, 150 among the instances and 75 after they are
            // gone.
            const Samples single_before = start_latency(ctx, base.pair, half / 2);
            for (int i = 0; i < n; ++i)
                instances.create(ctx.ftp);
            if (!connect_all(ctx, instances, 120000))
                g_error("%d fresh instances did not connect", n);
            run_for(100);
            progress(phase, "8: START with many instances");
            // Among the connected instances alone, then the storm with the
            // raw buffers too.
            const Samples scaled = start_latency(ctx, base.pair, half);
            raw_connect(ctx, count, base.table.get(), buffers);
            const Storm storm = start_storm(ctx, instances, buffers, options.quick ? 1 : 5);
            findings.storm(storm);
            raw_release(ctx, buffers);
            instances.free_all();
            drain();
            const Samples single =
                pooled({single_before, start_latency(ctx, base.pair, half / 2)});
            add_scaling(ctx, "8", suffix, " (system limits)", single, scaled, false);
            add_storm(ctx, "8", suffix, " (system limits)", storm);
        }
        // At the smaller counts buffers was never filled, and at the largest both sets were
        // released above, so these calls must accept having nothing to do.
        raw_release(ctx, buffers);
        instances.free_all();
        drain();
    }
    // Turns what the loop gathered into figures, so it has to come before the save.
    findings.report();
    if (!ctx.figures.save(out_path))
        g_error("cannot write %s", out_path.c_str());
    progress(phase, "done");
    return 0;
}

// value and counterpart share the one unit. goal_value is read according to goal: a factor for
// RatioAtMost, where 1.20 allows a fifth more, and a difference in that unit for ExcessAtMost,
// where 4096 allows 4096 B more.
void add_figure(Context &ctx, const std::string &item, const std::string &id,
                const std::string &label, double value, const char *unit,
                const std::string &counterpart_label, double counterpart, Goal goal,
                double goal_value, const std::string &note)
{
    Figure f;
    f.item = item;
    f.id = id;
    f.label = label;
    f.value = value;
    f.unit = unit;
    f.counterpart_label = counterpart_label;
    f.counterpart = counterpart;
    f.goal = goal;
    f.goal_value = goal_value;
    f.note = note;
    ctx.figures.add(f);
}

} // namespace qv::bench
