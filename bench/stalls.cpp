// Item 7: how long the main loop cannot run anything during each
// synchronous call, seen by a 1 ms probe timer: the gap between two of its
// firings around the call. Each call runs from a timer of its own (the
// reconnect tick is the plugin's own timer), next to the same call made raw.
#include "bench/dbus_hooks.h"
#include "bench/loop.h"
#include "bench/measurements.h"

namespace qv::bench {

namespace {

// Instance 3 of the Create run, for example, is initialised 120 ms after the first.
constexpr guint kSpacingMs = 40;

// Runs fn from a timer while the probe runs; the probe's gap around it.
template <typename Fn> double stall_ms(StallProbe &probe, Fn fn)
{
    // Doubles as the done flag: it is set before fn starts, so it marks a moment inside the gap
    // the call causes, and run_until sees it only once fn has returned.
    std::int64_t at = 0;
    call_later(3, [&] {
        at = now_ns();
        fn();
    });
    if (!run_until([&] { return at != 0; }, 30000))
        g_error("a call for the stall probe did not run");
    // The probe has to fire once more after the call, or the gap around it would still be open
    // when gap_at looks it up.
    run_for(3);
    return static_cast<double>(probe.gap_at(at)) / 1e6;
}

void add_stall(Context &ctx, const char *id, const char *label, const char *raw_label,
               const std::vector<double> &plugin, const std::vector<double> &raw)
{
    Figure f;
    f.item = "7";
    f.id = id;
    f.label = label;
    f.value = median(plugin);
    f.unit = "ms";
    f.counterpart_label = raw_label;
    f.counterpart = median(raw);
    char note[160];
    snprintf(note, sizeof note, "median of %zu; longest plugin %.2f ms, raw %.2f ms",
             plugin.size(), percentile(plugin, 1.0), percentile(raw, 1.0));
    f.note = note;
    ctx.figures.add(f);
}

} // namespace

// Makes 2n instances and 2n raw buffers, since the two ways of destroying use up n of each. With
// samples = 5, plugin_free takes indices 0 to 4 and DESTROY takes 5 to 9. Validate must come
// before both, as it borrows instance 0, which the plugin_free loop frees first.
void measure_call_stalls(Context &ctx, int samples)
{
    const size_t n = static_cast<size_t>(samples);
    Instances instances(ctx.api, 2 * n);
    for (size_t i = 0; i < 2 * n; ++i)
        instances.create(ctx.ftp);
    UniqueTable table = table_of(ctx.create_table);
    std::vector<std::unique_ptr<RawBuffer>> raw;
    raw.reserve(2 * n);
    StallProbe probe;

    // Create: the reconnect ticks, initialised kSpacingMs apart.
    for (size_t i = 0; i < 2 * n; ++i) {
        PluginInstance *inst = instances.at(i);
        call_later(kSpacingMs * static_cast<guint>(i), [&ctx, inst] { ctx.api.initialize(inst); });
    }
    std::vector<std::int64_t> ticks;
    // The five seconds include the spacing: ten instances need 360 ms before the last is even
    // initialised.
    const std::int64_t deadline = now_ns() + 5000000000LL;
    while (ticks.size() < 2 * n && now_ns() < deadline) {
        // A tick is recognised by the counter moving during a single loop iteration. Two
        // connections made in one iteration would add only one entry, so the count below relies on
        // the spacing.
        const std::int64_t connections = dbus_counts().signal_connections;
        g_main_context_iteration(nullptr, TRUE);
        if (dbus_counts().signal_connections != connections)
            ticks.push_back(dbus_counts().last_signal_connection_ns);
    }
    if (ticks.size() < 2 * n)
        g_error("stalls: only %zu of %zu instances connected", ticks.size(), 2 * n);
    run_for(3);
    std::vector<double> plugin, other;
    for (std::int64_t t : ticks)
        plugin.push_back(static_cast<double>(probe.gap_at(t)) / 1e6);
    for (size_t i = 0; i < 2 * n; ++i)
        other.push_back(stall_ms(probe, [&] {
            // A failed connect adds nothing, so the size check after the loop catches it. The
            // buffers are kept for the destroy runs below.
            if (auto b = ctx.raw.connect(ctx.ftp.buffer_type(), table.get()))
                raw.push_back(std::move(b));
        }));
    if (raw.size() < 2 * n)
        g_error("stalls: raw Create failed");
    add_stall(ctx, "stall.create", "longest stall during Create (the reconnect tick)",
              "raw owner proxy, Create, proxy", plugin, other);

    plugin.clear();
    other.clear();
    for (size_t i = 0; i < n; ++i) {
        plugin.push_back(stall_ms(probe, [&] { ctx.api.validate(instances.at(0)); }));
        other.push_back(stall_ms(probe, [&] { ctx.raw.validate(ctx.ftp.buffer_type(), table.get()); }));
    }
    add_stall(ctx, "stall.validate", "longest stall during Validate (VALIDATE)",
              "raw owner proxy + sync Validate", plugin, other);

    plugin.clear();
    other.clear();
    for (size_t i = 0; i < n; ++i) {
        plugin.push_back(stall_ms(probe, [&] { instances.free_one(i); }));
        // Releasing the raw buffer is timed along with its Destroy call, as freeing the instance
        // is on the plugin's side.
        other.push_back(stall_ms(probe, [&] {
            ctx.raw.call(*raw[i], "Destroy");
            raw[i].reset();
        }));
    }
    add_stall(ctx, "stall.destroy", "longest stall during Destroy (plugin_free)",
              "raw sync Destroy", plugin, other);

    plugin.clear();
    other.clear();
    for (size_t i = n; i < 2 * n; ++i) {
        plugin.push_back(stall_ms(probe, [&] { ctx.api.destroy(instances.at(i)); }));
        other.push_back(stall_ms(probe, [&] {
            ctx.raw.call(*raw[i], "Halt");
            ctx.raw.call(*raw[i], "Destroy");
            raw[i].reset();
        }));
    }
    add_stall(ctx, "stall.destroy_command", "longest stall during DESTROY (Halt, then Destroy)",
              "raw sync Halt + Destroy", plugin, other);
    raw.clear();
}

} // namespace qv::bench
