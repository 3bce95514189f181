#include "tools/workbench/wait_notes.h"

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

} // namespace qv::workbench
