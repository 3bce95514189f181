// The buffer service simulator as the benchmark runs it: its own process on
// the benchmark's bus, answering at once and unscripted, with no log, and
// read back through its control interface on a GDBus connection of its own.
#pragma once

#include <gio/gio.h>

#include <map>
#include <string>
#include <vector>

namespace qv::bench {

using Table = std::map<std::string, std::string>;

class SimulatorProcess {
  public:
    // Starts quorvale-buffer-sim on the bus at address and waits until it
    // owns "com.vexa.Streamer". Aborts the run when it cannot.
    SimulatorProcess(const std::string &binary, const std::string &address,
                     unsigned buffers_per_connection);
    // Stops it (SIGTERM) and waits until it has left the bus.
    ~SimulatorProcess();
    SimulatorProcess(const SimulatorProcess &) = delete;
    SimulatorProcess &operator=(const SimulatorProcess &) = delete;

    GPid pid() const { return pid_; }

    // The client parameters (a{ss}) of the first call of member ("Create",
    // "Validate") received from sender; empty when there was none.
    Table first_table(const std::string &member, const std::string &sender) const;
    // Calls of member received so far.
    size_t call_count(const std::string &member) const;
    struct BufferEntry {
        std::string path;
        std::string bus_name; // the connection that serves it
    };
    // The live buffers, in the order of creation.
    std::vector<BufferEntry> buffers() const;
    // The buffer emits "Error" (message) from its own connection.
    void emit_error(const std::string &path, const std::string &message) const;
    // Closes the connection serving the buffer at path: every buffer on it
    // is lost. Returns that connection's unique name.
    std::string lose_buffer(const std::string &path) const;

    // The bus's own count of the match rules of the connection with this
    // unique name (org.freedesktop.DBus.Debug.Stats), asked on the control
    // connection; -1 when the bus does not tell.
    int bus_match_rules(const std::string &name) const;

  private:
    GVariant *control(const char *method, GVariant *args, const char *reply_type) const;

    GPid pid_ = 0;
    GDBusConnection *connection_ = nullptr;
};

} // namespace qv::bench
