// The measurements a phase strings together, one file each.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bench/phases.h"

namespace qv::bench {

// ---- latency.cpp: items 1 and 5 ----------------------------------------------

// A connected plugin instance and a raw buffer, measured in turns.
struct Pair {
    PluginInstance *inst;
    ReportSink *sink;
    RawBuffer *raw;
};

// CPU time per call, in microseconds, of the three processes a call passes.
struct CallCpu {
    double host_us = 0;
    double daemon_us = 0;
    double sim_us = 0;
};

struct Samples {
    std::vector<double> plugin_us;
    std::vector<double> raw_us;
    CallCpu plugin_cpu; // start_latency only
    CallCpu raw_cpu;
};
// "host a|b, daemon c|d, simulator e|f us" for plugin|raw.
std::string cpu_per_call(const Samples &s);

// plugin_start until its report next to a raw PlayAt round trip.
Samples start_latency(Context &ctx, const Pair &pair, int samples);
// START, STOP and VALIDATE next to their raw calls: item 1's figures.
void command_latency(Context &ctx, const Pair &pair, int samples);
// START and the raw libdbus PlayAt of command_latency, each round trip
// collected and dumped on its own when run under callgrind.
void count_start_instructions(Context &ctx, const Pair &pair, int samples);

// The plugin's reply budget: the replies it awaits on the connection at
// once (buffer/dispatcher.h). A raw client on the system bus must hold its
// calls to a window as well; the storm's fair counterpart holds them to this.
constexpr size_t kReplyWindow = 64;

struct Storm {
    double plugin_ms = 0;
    double raw_ms = 0;
    double raw_window_ms = 0; // the raw calls, at most kReplyWindow in flight
    int plugin_failures = 0; // START reports with an error, in the last round
    int raw_failures = 0;
    size_t first_failing = 0; // the first instance whose START failed (creation order)
    std::string error;        // the message of a failure
};
// Every instance started at once, until every report, next to as many raw
// PlayAt calls in flight, and to as many held to kReplyWindow in flight;
// the median of rounds, taken in turns.
Storm start_storm(Context &ctx, Instances &instances,
                  std::vector<std::unique_ptr<RawBuffer>> &raw, int rounds);

// ---- connect_tick.cpp: item 2 -------------------------------------------------

void measure_connect_tick(Context &ctx, int samples);

// ---- create_speed.cpp: item 3 -------------------------------------------------

// Google Benchmark's flags: random interleaving of repetitions.
void initialize_benchmark_library();
void measure_create(Context &ctx);

// ---- heap_use.cpp: item 4 and the instances the other items use -------------------

// Dispatches what is ready, then reads the heap counter.
std::int64_t settled_heap_bytes();
// Created (idle) instances, and storage trackers.
void measure_created_heap(Context &ctx);
// plugin_initialize on each, then waits until each has made its buffer
// proxy. False when they have not in timeout_ms.
bool connect_all(Context &ctx, Instances &instances, int timeout_ms);
// n raw buffers with the Create table, made as the plugin makes its own,
// appended to out (which has room for them).
void raw_connect(Context &ctx, size_t n, GHashTable *table,
                 std::vector<std::unique_ptr<RawBuffer>> &out);
// n instances and n raw buffers, made in turns ten at a time, so that
// neither side's buffers are all the simulator's older or newer ones.
bool connect_interleaved(Context &ctx, Instances &instances, const HostAction &action, size_t n,
                         GHashTable *table, std::vector<std::unique_ptr<RawBuffer>> &raw,
                         int timeout_ms);
// Destroys each raw buffer in the service, then drops its proxy.
void raw_release(Context &ctx, std::vector<std::unique_ptr<RawBuffer>> &buffers);

// ---- idle_cost.cpp: item 6 ----------------------------------------------------

struct CpuShare {
    double host_pct = 0;   // CPU time of this process per wall time, in % of a core
    double daemon_pct = 0; // the same for the bus daemon
    double wall_s = 0;
};
// Over ms of wall time, the main loop running.
CpuShare cpu_over(Context &ctx, int ms);
// Instances waiting for an absent service, at each count: their CPU cost
// next to as many raw failed name-owner lookups per second; the stall of a
// waiting burst (item 7). The service must be absent.
void measure_waiting(Context &ctx, const std::string &item, const std::string &suffix);

// ---- waiting.cpp: items 6, 7 and 9 when waiting makes no lookups ------------

// Whether an instance waiting for the absent service makes name-owner lookups.
bool waiting_makes_lookups(Context &ctx);
// The waiting CPU and stall.
void measure_waiting_shared(Context &ctx, const std::string &item, const std::string &suffix);
// Whatever the plugin's waiting costs: the iteration cost among waiting
// instances, the service appearing with all of them waiting, and a hung
// service.
void measure_waiting_service(Context &ctx);
void add_connected_cpu(Context &ctx, const std::string &item, const std::string &suffix, int n,
                       const CpuShare &share, const CpuShare &baseline);

// ---- stalls.cpp: item 7 -------------------------------------------------------

// The longest probe gap during each synchronous call, next to the raw call's.
void measure_call_stalls(Context &ctx, int samples);

// ---- flood.cpp: item 10 -------------------------------------------------------

// VALIDATE, DESTROY, START and ABORT, each through a flood of mib MiB of
// unicast signals from another client queued for the host's connection.
void measure_flood(Context &ctx, int mib);

} // namespace qv::bench
