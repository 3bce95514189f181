// Item 4: heap bytes per instance and per storage tracker, read from the
// benchmark's malloc counter (heap.live_bytes) before and after making n of
// them, with everything ready dispatched first. The records of the host side
// (report sinks, vectors) are allocated before the first reading.
#include <glib/gstdio.h>

#include <algorithm>

#include "bench/dbus_hooks.h"
#include "bench/heap_counter.h"
#include "bench/loop.h"
#include "bench/measurements.h"
#include "platform/storage_manager/storage_manager_control.h"

namespace qv::bench {

namespace sm = qv::standin::storage_manager;

namespace {

// The difference is signed, so a shrinking heap gives a negative figure; n must not be zero. A
// rise of 64000 bytes over 100 objects gives 640 B each.
double per(std::int64_t before, std::int64_t after, size_t n)
{
    return static_cast<double>(after - before) / static_cast<double>(n);
}

// Leaves the counterpart and the goal at their defaults, so these figures are reported without
// being judged.
void add_heap(Context &ctx, const std::string &id, const std::string &label, double value,
              const std::string &note)
{
    Figure f;
    f.item = "4";
    f.id = id;
    f.label = label;
    f.value = value;
    f.unit = "B";
    f.note = note;
    ctx.figures.add(f);
}

// Calls make() n times between two settled readings and returns the bytes per tracker. The vector
// reserves its room before the first reading, so its own storage stays out of the result.
template <typename Make> double tracker_bytes(Context &ctx, size_t n, Make make)
{
    std::vector<StorageTracker *> trackers;
    trackers.reserve(n);
    const std::int64_t before = settled_heap_bytes();
    for (size_t i = 0; i < n; ++i)
        trackers.push_back(make());
    run_for(50); // the storage manager's replies and events
    const std::int64_t after = settled_heap_bytes();
    // Freed only after the second reading, then drained, so that the next measurement starts
    // without work left over from these trackers.
    for (StorageTracker *t : trackers)
        ctx.api.storage_free(t, nullptr);
    drain();
    return per(before, after, n);
}

} // namespace

// Dispatches what is ready first, so that allocations and releases still waiting in the main loop
// fall before the reading and not into the next interval.
std::int64_t settled_heap_bytes()
{
    drain();
    return heap_live_bytes();
}

// Measures instances that are created but never initialized, once for each count, then trackers of
// a local storage and of a share. Both use one temporary directory as their backing.
void measure_created_heap(Context &ctx)
{
    for (int n : ctx.counts()) {
        // Built before the first reading and destroyed at the end of each pass, so one count's
        // instances are gone before the next is measured.
        Instances instances(ctx.api, static_cast<size_t>(n));
        const std::int64_t before = settled_heap_bytes();
        for (int i = 0; i < n; ++i)
            instances.create(ctx.ftp);
        const std::int64_t after = settled_heap_bytes();
        add_heap(ctx, "heap.created." + std::to_string(n),
                 "heap per created instance (idle), " + std::to_string(n) +
                     (n == 1 ? " instance" : " instances"),
                 per(before, after, static_cast<size_t>(n)),
                 "FTP action after plugin_create: record, client parameter table");
    }

    g_autofree char *dir = g_dir_make_tmp("qv-bench-share-XXXXXX", nullptr);
    sm::add_storage("sd0", dir);
    sm::add_share("nas", "nas0", dir);
    const size_t n = 100;
    // The local trackers are made, measured and freed before the first share tracker exists, so
    // the two figures do not mix.
    const double local = tracker_bytes(
        ctx, n, [&] { return ctx.api.storage_new(nullptr, "sd0", nullptr); });
    const double share = tracker_bytes(
        ctx, n, [&] { return ctx.api.storage_new("nas", nullptr, "clips"); });
    add_heap(ctx, "heap.tracker.local", "heap per storage tracker, local storage", local,
             "100 trackers of \"sd0\"; includes the storage manager stand-in's subscription");
    add_heap(ctx, "heap.tracker.share", "heap per storage tracker, network share", share,
             "100 trackers of one share, each reserved; includes the stand-in's records");
    // The storage entries naming the directory go first, then the directory. g_autofree releases
    // only the path string, and g_rmdir removes a directory only when it is empty.
    sm::reset();
    g_rmdir(dir);
}

// Waits until the count of signal connections has grown by the number of instances, and returns
// false on timeout. The target is set before initializing, so connections made during that call
// count too.
bool connect_all(Context &, Instances &instances, int timeout_ms)
{
    const std::int64_t target =
        dbus_counts().signal_connections + static_cast<std::int64_t>(instances.size());
    instances.initialize_all();
    return run_until([&] { return dbus_counts().signal_connections >= target; }, timeout_ms);
}

// Connects n instances in batches of up to ten and follows each batch with as many raw buffers, so
// both sides grow together. For n = 25 the batches are 10, 10 and 5.
bool connect_interleaved(Context &ctx, Instances &instances, const HostAction &action, size_t n,
                         GHashTable *table, std::vector<std::unique_ptr<RawBuffer>> &raw,
                         int timeout_ms)
{
    constexpr size_t kBatch = 10;
    for (size_t done = 0; done < n; done += kBatch) {
        const size_t batch = std::min(kBatch, n - done);
        // Index of the batch's first new instance; initialization starts there and leaves out the
        // earlier batches.
        const size_t first = instances.size();
        for (size_t i = 0; i < batch; ++i)
            instances.create(action);
        // Taken afresh for each batch, so that earlier connections cannot satisfy this wait. At 40
        // connections a batch of 10 waits for 50.
        const std::int64_t target =
            dbus_counts().signal_connections + static_cast<std::int64_t>(batch);
        instances.initialize_from(first);
        // On timeout the instances and raw buffers made so far stay with the caller, and this
        // batch gets no raw buffers.
        if (!run_until([&] { return dbus_counts().signal_connections >= target; }, timeout_ms))
            return false;
        raw_connect(ctx, batch, table, raw);
    }
    return true;
}

// Appends n buffers to out and keeps those already there. A failed connection ends the process
// through g_error, so a normal return means that n were added.
void raw_connect(Context &ctx, size_t n, GHashTable *table,
                 std::vector<std::unique_ptr<RawBuffer>> &out)
{
    for (size_t i = 0; i < n; ++i) {
        auto b = ctx.raw.connect(ctx.ftp.buffer_type(), table);
        if (!b)
            g_error("raw Create %zu of %zu failed", i + 1, n);
        out.push_back(std::move(b));
    }
}

// Sends Destroy for each buffer while its record still exists, then drops the records and
// dispatches what the calls left queued.
void raw_release(Context &ctx, std::vector<std::unique_ptr<RawBuffer>> &buffers)
{
    for (auto &b : buffers)
        ctx.raw.call(*b, "Destroy");
    buffers.clear();
    drain();
}

} // namespace qv::bench
