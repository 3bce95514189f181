// Why a report is awaited, as far as the workbench knows it: what the bus
// has shown of the action's buffer (no buffer yet, Create refused and why,
// a call not answered) and what the storage stand-ins say of its storage.
#pragma once

#include <glib.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "tools/workbench/action_file.h"
#include "tools/workbench/bus_events.h"

namespace qv::workbench {

struct PendingCall {
    std::string method;
    unsigned buffer = 0;
    uint32_t serial = 0;
    gint64 sent_us = 0; // monotonic, when the monitor saw it
};

// One action's buffer as the bus showed it.
struct BufferState {
    enum class Create { None, InFlight, Refused, Made };
    Create create = Create::None;
    std::string error_name;    // the last refusal's
    std::string error_message;
    unsigned buffer = 0;       // Made: its number
    std::vector<PendingCall> pending; // calls of the action not answered yet
};

// The buffer state of every action, kept from the bus events.
class BusWatch {
  public:
    void take(const BusEvent &event);
    // Who owned the service's name when the watch began; take() follows it.
    void set_service_owner(std::string owner) { service_owner_ = std::move(owner); }
    bool service_present() const { return !service_owner_.empty(); }
    // Nothing when the bus has shown nothing of the action.
    const BufferState *state(const std::string &action) const;

  private:
    std::map<std::string, BufferState> states_;
    std::string service_owner_;
};

struct WaitFacts {
    std::string awaited;         // the command whose report is awaited; empty: any
    std::string buffer_type;
    const Table *parameters = nullptr; // the action's, as the file gives them
    bool bus_watched = false;          // the monitor runs
    bool service_present = true;       // "com.vexa.Streamer" has an owner
    const BufferState *bus = nullptr;  // nothing: the bus showed nothing of the action
    std::string storage;         // why the storage is not ready; empty: ready or not known
    gint64 now_us = 0;
};

// Calls answered within this long are not worth a word.
inline constexpr gint64 kSlowCallUs = 250 * 1000;

// The reason, one line; empty when the workbench knows none.
std::string wait_reason(const WaitFacts &facts);

} // namespace qv::workbench
