// The configuration of a private dbus-daemon: the session bus's permissive
// policy on an abstract socket, with the limits a run asks for. Used by the
// test processes, the workbench and the benchmark, each of which starts a
// daemon of its own.
#pragma once

#include <string>

namespace qv::bus {

// dbus-daemon applies its compiled-in defaults, which are the system bus's,
// to every limit a configuration leaves out: both kinds write theirs out.
enum class Limits {
    // The session bus's (session.conf): high enough that a run of
    // thousands of instances is refused nothing.
    Session,
    // The system bus's: 512 match rules and 128 pending replies per
    // connection, 256 connections per user, 32 MiB per message.
    System,
};

// The daemon listens on an abstract socket named after listen_dir, so that
// nothing of it is left on disk when it is killed (dbus-daemon's "tmpdir"
// makes a socket file in the directory).
std::string private_bus_config(const std::string &listen_dir, Limits limits);

} // namespace qv::bus
