// The configuration of a private dbus-daemon: the session bus's permissive
// policy on an abstract socket, with the limits a run asks for. Used by the
// test processes, the workbench and the benchmark, each of which starts a
// daemon of its own.
#pragma once

#include <string>

namespace qv::bus {

enum class Limits {
    // dbus-daemon's compiled-in defaults, with the session policy.
    Default,
    // The system bus's: 512 match rules and 128 pending replies per
    // connection, 256 connections per user, 32 MiB per message.
    System,
    // High enough that a run of thousands of instances is refused nothing.
    Roomy,
};

// The daemon listens below listen_dir (an abstract socket on Linux).
std::string private_bus_config(const std::string &listen_dir, Limits limits);

} // namespace qv::bus
