// The buffer service simulator as the embedded environment runs it: the
// process, and its control interface (see sim/protocol.h) reached over a
// GDBus connection of the workbench's own.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/workbench/child_process.h"

namespace qv::workbench {

struct SimulatedBuffer {
    unsigned number = 0;
    std::string path;
    std::string action; // the "name" its Create carried
};

struct SimulatedDelivery {
    unsigned buffer = 0;
    std::string ending;
    std::string target;
    std::string file;
    std::string error;
};

class SimulatorLink {
  public:
    // Starts binary on the bus at address, delivering local storages into
    // storage_root, and waits until it owns "com.vexa.Streamer".
    static std::unique_ptr<SimulatorLink> start(const std::string &binary,
                                                const std::string &address,
                                                const std::string &storage_root, bool quiet,
                                                std::string *error);
    ~SimulatorLink();
    SimulatorLink(const SimulatorLink &) = delete;
    SimulatorLink &operator=(const SimulatorLink &) = delete;

    // Each returns an empty string, or what went wrong.
    // method for every buffer, or for the buffer at path; answer is an a{sv}
    // of sim/protocol.h's answer keys (a floating reference is sunk).
    std::string script(const std::string &method, const std::string &path, GVariant *answer);
    std::string emit_error(const std::string &path, const std::string &message);
    std::string lose_buffer(const std::string &path);

    // Buffers that exist now, each with the action that created it.
    std::vector<SimulatedBuffer> buffers(std::string *error);
    std::vector<SimulatedDelivery> deliveries(std::string *error);
    // The action whose Create made buffer number, or empty.
    std::string action_of(unsigned number, std::string *error);

    // Stops the process; its exit status as ChildProcess::stop gives it.
    int stop();
    // died runs from the main loop should the simulator end before stop().
    void watch(std::function<void(int status)> died) { process_->watch(std::move(died)); }

  private:
    SimulatorLink() = default;
    GVariant *control(const char *method, GVariant *args, const char *reply_type,
                      std::string *error);
    // The "name" of each Create that made a buffer, in the order of the
    // buffers' numbers.
    std::vector<std::string> creators(std::string *error);

    std::unique_ptr<ChildProcess> process_;
    GDBusConnection *connection_ = nullptr; // owned
    std::string owner_;
};

} // namespace qv::workbench
