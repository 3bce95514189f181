// The two phases of a run, each in a process of its own (the process's
// shared system bus connection is made once and ends the process when its
// bus goes away): the main phase on a bus with the session bus's limits, and
// the limits phase on a bus with the system bus's. The instructions and
// flood phases run alone, on request.
#pragma once

#include <memory>
#include <string>

#include "bench/actions.h"
#include "bench/figures.h"
#include "kit/plugin_library.h"
#include "bench/raw_client.h"
#include "kit/bus_daemon.h"
#include "sim/client/sim_client.h"

namespace qv::bench {

struct Options {
    std::string plugin_path;
    std::string sim_path;
    int scale = 1000;   // the largest instance count
    int samples = 300;  // interleaved pairs per latency figure
    bool quick = false; // a short run that checks the benchmark itself
    std::string work_dir; // the bus's socket and log go here; removed after the run
    int flood_mib = 100;  // the flood phase's flood
};

// What every measurement of a phase works with.
struct Context {
    const Options &options;
    qv::kit::BusDaemon &bus;
    const qv::kit::PluginLibrary &api;
    RawClient &raw;
    Figures &figures;
    std::unique_ptr<qv::sim::Simulator> sim;
    // The unique name of the process's shared connection (plugin and raw).
    std::string own_name;
    // The "FTP" action every D-Bus figure uses.
    HostAction ftp{ActionKind::Ftp};
    // The client parameters an FTP instance sent with Create, as the
    // simulator received them: the raw client sends the same.
    qv::sim::Table create_table;

    // storage_root: where a local storage's buffers deliver ("" refuses them).
    void start_simulator(unsigned buffers_per_connection, const std::string &storage_root = "");
    void stop_simulator();
    // The instance counts of the scaling figures: 1, a tenth of the scale
    // and the scale (1, 100, 1000).
    std::vector<int> counts() const;
};

// Adds one figure to the phase's figures.
void add_figure(Context &ctx, const std::string &item, const std::string &id,
                const std::string &label, double value, const char *unit,
                const std::string &counterpart_label, double counterpart, Goal goal,
                double goal_value, const std::string &note);

int run_main_phase(const Options &options, const std::string &out_path);
int run_limits_phase(const Options &options, const std::string &out_path);
// START against the raw libdbus PlayAt alone, for callgrind to count
// (bench/count-instructions); no figures.
int run_instructions_phase(const Options &options);
// A flood from another client left unread on the host's connection, on a
// bus with the system bus's limits, and each command's outcome through it
// (bench/flood); its table printed, no JSON.
int run_flood_phase(const Options &options);

} // namespace qv::bench
