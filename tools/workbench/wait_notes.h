// The workbench's account of why a report is awaited: the bus events the
// monitor passes on, and the environment's word on the storages.
#pragma once

#include "tools/workbench/action.h"
#include "tools/workbench/bus_events.h"
#include "tools/workbench/runner.h"
#include "tools/workbench/wait_reasons.h"

namespace qv::workbench {

class WaitNotes : public WaitExplainer {
  public:
    explicit WaitNotes(const Faults &faults) : faults_(faults) {}

    // The monitor runs and passes its events on to take().
    void set_bus_watched(bool watched) { bus_watched_ = watched; }
    void take(const BusEvent &event) { bus_.take(event); }
    void set_service_owner(std::string owner) { bus_.set_service_owner(std::move(owner)); }

    std::string reason(const Action &action, const std::string &awaited) override;
    // Why what the action awaits cannot come however long the run waits
    // (the plugin asks for no buffer, or no service owns the name); empty
    // when it may.
    std::string why_stuck(const Action &action) const;

  private:
    const Faults &faults_;
    BusWatch bus_;
    bool bus_watched_ = false;
};

} // namespace qv::workbench
