// What the actions run against.
//
// The embedded environment (the default) starts everything itself, inside
// a work directory: a private dbus-daemon (DBUS_SYSTEM_BUS_ADDRESS points at
// it before anything looks a bus up), the device stand-ins with a directory
// for each storage and share the actions name, and the buffer service
// simulator delivering into those directories. It carries out the faults a
// script asks for.
//
// With the system bus nothing is started: the plugin meets whatever owns
// "com.vexa.Streamer" there and whatever device libraries its dependencies
// resolve to, and faults are refused.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "kit/bus_daemon.h"
#include "sim/client/sim_client.h"
#include "tools/workbench/action_file.h"
#include "tools/workbench/device_controls.h"
#include "tools/workbench/output.h"
#include "tools/workbench/process_watch.h"
#include "tools/workbench/runner.h"

namespace qv::workbench {

struct EnvironmentOptions {
    std::string work_dir; // empty: a new temporary directory
    bool keep = false;    // keep the work directory (always kept when given)
    std::string simulator;
    std::string devices;  // the device controls library
    bool simulator_log = false;
    // The bus runs the system bus's configuration with the policy files of
    // this folder; empty: the session bus's permissive policy.
    std::string bus_policy;
};

class EmbeddedEnvironment : public Faults {
  public:
    static std::unique_ptr<EmbeddedEnvironment> start(const EnvironmentOptions &options,
                                                      const ActionFile &file, Output &out,
                                                      std::string *error);
    // Stops what still runs and removes a temporary work directory.
    ~EmbeddedEnvironment() override;

    std::string apply(const Action &action, const Step &step) override;
    std::string storage_problem(const Action &action) const override;

    // What the buffer service delivered, with the clip files' lines.
    std::vector<ClipLine> clips(std::string *error);
    // Each returns the process's exit status, or -N when signal N ended it.
    int stop_simulator();
    int stop_bus();
    const std::string &work_dir() const { return work_dir_; }
    // The simulator or the bus ended before the run stopped them.
    bool simulator_ended() const { return simulator_ended_; }
    bool bus_ended() const { return bus_ended_; }
    bool work_dir_kept() const { return keep_; }

  private:
    EmbeddedEnvironment(const ActionFile &file, Output &out) : file_(file), out_(out) {}
    bool make_work_dir(const EnvironmentOptions &options, std::string *error);
    bool load_devices(const std::string &path, std::string *error);
    bool prepare_storages(std::string *error);
    std::string storage_of(const ActionDef &def) const;
    std::string buffer_of(const ActionDef &def, std::string *error);
    std::string storage_fault(const ActionDef &def, StepKind kind);
    std::string buffer_fault(const ActionDef &def, const Step &step);
    void watch_helpers();

    const ActionFile &file_;
    Output &out_;
    std::string work_dir_;
    bool keep_ = false;
    std::unique_ptr<qv::kit::BusDaemon> bus_;
    const WorkbenchDevices *devices_ = nullptr;
    std::unique_ptr<qv::sim::Simulator> simulator_;
    std::map<std::string, std::string> share_storage_; // share id -> storage id
    // What the faults made of a storage: storage id -> why it is not ready.
    std::map<std::string, std::string> storage_problems_;
    // Actions whose storage or share the stand-ins do not know: name -> why.
    std::map<std::string, std::string> unknown_storages_;
    std::unique_ptr<ProcessWatch> simulator_watch_;
    std::unique_ptr<ProcessWatch> bus_watch_;
    bool simulator_ended_ = false;
    bool bus_ended_ = false;
};

// Faults without the embedded environment: each is refused, saying why
// and naming the option that chose the bus ("--system-bus").
class SystemBusFaults : public Faults {
  public:
    explicit SystemBusFaults(std::string option = "--system-bus") : option_(std::move(option)) {}
    std::string apply(const Action &action, const Step &step) override;
    std::string storage_problem(const Action &action) const override;
    // The storage manager library the plugin loaded, and whether it is the
    // stand-in (which, not set up by the workbench, knows no storage).
    void set_storage_manager(std::string path, bool stand_in);

    // Why the step cannot run here; empty when it can.
    static std::string refusal(StepKind kind, const std::string &option);

  private:
    std::string option_;
    std::string storage_manager_;
    bool stand_in_ = false;
};

// The storage or share an action writes to, as "the storage 'SD'" or "the
// share 'nas'"; empty for a network target.
std::string storage_named(const ActionDef &def);

} // namespace qv::workbench
