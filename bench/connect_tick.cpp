// Item 2: the reconnect tick that creates the buffer, next to the same
// sequence made raw. Both run as timer callbacks of the default main
// context; each is timed as its main-loop iteration's dispatch, from the
// return of poll to the end of the iteration (DispatchClock). Instances are
// initialised 60 ms apart, so that each 1000 ms reconnect timer fires in an
// iteration of its own; a raw sequence runs 20 ms before each even tick and
// 20 ms after each odd one.
#include "bench/dbus_hooks.h"
#include "bench/loop.h"
#include "bench/measurements.h"

namespace qv::bench {

namespace {

constexpr guint kSpacingMs = 60;
constexpr guint kReconnectMs = 1000;
constexpr guint kRawOffsetMs = 20;

} // namespace

void measure_connect_tick(Context &ctx, int samples)
{
    Instances instances(ctx.api, static_cast<size_t>(samples));
    for (int k = 0; k < samples; ++k)
        instances.create(ctx.ftp);
    UniqueTable table = table_of(ctx.create_table);
    std::vector<std::unique_ptr<RawBuffer>> raw;
    raw.reserve(static_cast<size_t>(samples));
    bool raw_ran = false;

    for (int k = 0; k < samples; ++k) {
        const guint at = kSpacingMs * static_cast<guint>(k);
        PluginInstance *inst = instances.at(static_cast<size_t>(k));
        call_later(at, [&ctx, inst] { ctx.api.initialize(inst); });
        const guint raw_at = kReconnectMs + at + kRawOffsetMs - (k % 2 ? 0 : 2 * kRawOffsetMs);
        call_later(raw_at, [&] {
            raw_ran = true;
            if (auto b = ctx.raw.connect(ctx.ftp.buffer_type(), table.get()))
                raw.push_back(std::move(b));
        });
    }

    DispatchClock clock;
    std::vector<double> plugin_us, raw_us;
    const guint span_ms = kReconnectMs + kSpacingMs * static_cast<guint>(samples + 4);
    const std::int64_t deadline = now_ns() + span_ms * 1000000LL;
    bool over = false;
    const guint wake = call_later(span_ms, [&] { over = true; }); // wakes the last iteration

    while ((plugin_us.size() < static_cast<size_t>(samples) ||
            raw_us.size() < static_cast<size_t>(samples)) &&
           now_ns() < deadline && !over) {
        const std::int64_t connections = dbus_counts().signal_connections;
        raw_ran = false;
        const double us = static_cast<double>(clock.iterate()) / 1000.0;
        const bool plugin_ran = !raw_ran && dbus_counts().signal_connections != connections;
        if (raw_ran)
            raw_us.push_back(us);
        else if (plugin_ran)
            plugin_us.push_back(us);
    }
    cancel(wake);
    if (plugin_us.size() < static_cast<size_t>(samples) || raw.size() < static_cast<size_t>(samples))
        g_error("connect: %zu ticks connected, %zu raw sequences", plugin_us.size(), raw.size());

    Figure f;
    f.item = "2";
    f.id = "connect.tick";
    f.label = "Connect: reconnect tick that creates the buffer";
    f.value = median(plugin_us);
    f.unit = "us";
    f.counterpart_label = "raw owner proxy, Create, proxy, signals";
    f.counterpart = median(raw_us);
    char note[256];
    snprintf(note, sizeof note,
             "median of %d ticks and %d raw sequences in turns, each timed as its main-loop "
             "dispatch; p90 plugin %.0f us, raw %.0f us",
             samples, samples, percentile(plugin_us, 0.9), percentile(raw_us, 0.9));
    f.note = note;
    ctx.figures.add(f);
    raw_release(ctx, raw);
}

} // namespace qv::bench
