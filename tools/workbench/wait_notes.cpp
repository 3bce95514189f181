/*
 * Collects what the bus watch, the storage faults and the action's definition say at this moment,
 * and turns it into a line on why a report is awaited or into a verdict that it cannot come.
 */
#include "tools/workbench/wait_notes.h"

#include "sim/protocol.h"

namespace qv::workbench {

std::string WaitNotes::reason(const Action &action, const std::string &awaited)
{
    WaitFacts facts;
    facts.awaited = awaited;
    facts.buffer_type = action.def().buffer_type;
    facts.parameters = &action.def().parameters;
    facts.bus_watched = bus_watched_;
    facts.bus = bus_.state(action.name());
    facts.service_present = bus_.service_present();
    facts.storage = faults_.storage_problem(action);
    facts.now_us = g_get_monotonic_time();
    return wait_reason(facts);
}

std::string WaitNotes::why_stuck(const Action &action) const
{
    // Without the monitor no owner is ever set, which would read as a missing service, so nothing
    // is claimed.
    if (!bus_watched_)
        return {};
    if (!bus_.service_present())
        return std::string(qv::sim::kServiceName) + " has no owner on the bus";
    const BufferState *state = bus_.state(action.name());
    const bool has_buffer = state && state->create == BufferState::Create::Made;
    const std::string storage = faults_.storage_problem(action);
    if (!has_buffer && !storage.empty())
        return "the plugin asks for no buffer while " + storage;
    return {};
}

} // namespace qv::workbench
