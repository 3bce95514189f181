// The configuration of a private dbus-daemon: the session bus's permissive
// policy, with the limits a run asks for. Used by the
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

// The daemon listens on a socket file it makes in listen_dir (this
// dbus-daemon makes no abstract sockets); the file stays there after the
// daemon ends.
std::string private_bus_config(const std::string &listen_dir, Limits limits);

// The system bus's own configuration, as the machine has it.
inline constexpr char kSystemBusConfig[] = "/usr/share/dbus-1/system.conf";

// The program that runs a bus on the system bus's configuration: the one
// QV_SYSTEM_BUS_DAEMON names (qv-dbus-broker for dbus-broker), dbus-daemon
// by default. It takes dbus-daemon's --config-file=, --nofork,
// --print-address=1, --nopidfile and --nosyslog.
std::string system_bus_daemon();

struct SystemBusSetup {
    std::string listen_dir; // the socket goes here, as with private_bus_config
    std::string user;       // the daemon's user: the caller's own
    // The bus's system.d: the policy files under trial, in place of the
    // machine's.
    std::string policy_dir;
    // Policy files the private bus needs beside them (the simulator's
    // control interface), in place of /etc/dbus-1/system.d.
    std::string extra_policy_dir;
};

// Debian's system bus configuration (the text of kSystemBusConfig), changed
// only where a private bus must: it listens in listen_dir, runs as user,
// writes no pid file, starts no services, and reads its policy files from
// the two folders only, none of the machine's own or local configuration.
// Its policy and limits stay the system bus's. Returns false with *error
// set when system_conf lacks an element this changes.
bool system_bus_config(const std::string &system_conf, const SystemBusSetup &setup,
                       std::string *config, std::string *error);

// A policy file that lets user call the simulator's control interface on
// the service's name: the test rig's and the workbench's, never shipped.
std::string simulator_control_policy(const std::string &user);

} // namespace qv::bus
