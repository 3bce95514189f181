// The buffer service simulator: serves the buffer service's factory and
// buffers on a bus, and a control interface through which tests script it.
#pragma once

#include <glib.h>

#include <string>

namespace qv::sim {

struct SimulatorOptions {
    std::string address;              // the bus to serve on
    guint buffers_per_connection = 1; // buffers served on one bus connection
    std::string storage_root;         // storage id X delivers into storage_root/X/
    bool quiet = false;               // no log lines
    // Create answers names, paths and bodies a client must refuse before a
    // genuine buffer, and every answer of a buffer is followed by spoofed
    // "Error"s and by signals of the wrong types (see sim/hostile.h).
    bool hostile = false;
};

// Serves until SIGTERM or SIGINT, until the bus goes away, or until a
// control client asks it to leave the bus. Returns the process's exit
// status: 0 for each of these ends, 1 when the bus cannot be reached or
// the service name cannot be owned.
int run_simulator(const SimulatorOptions &options);

} // namespace qv::sim
