// The buffer service simulator of the lifecycle target, started once per
// process with a work folder for its clips, and the sequence points at which
// the target checks the plugin.
#pragma once

#include <glib.h>

#include <set>
#include <string>

#include "sim/client/sim_client.h"

namespace qv::fuzz::lifecycle {

// From LLVMFuzzerInitialize, after the process's bus: the simulator and the
// work folder, both gone at exit.
void start_service();
qv::sim::Simulator &sim();
// The simulator's storage root, and the directory of every storage and share.
const std::string &work_dir();
// The clips of the last input removed.
void empty_work_dir();

// A sequence point: the main context, the simulator (a control call answered
// after everything it sent before) and the bus (a round trip on the plugin's
// connection) run until nothing more is ready, or until two rounds in a row
// changed nothing while a timer keeps ticking; then the host's checks.
void settle();

// The numbers of the buffers alive in the simulator.
std::set<guint> live_buffers();

} // namespace qv::fuzz::lifecycle
