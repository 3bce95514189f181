/*
 * Keeps a small state machine per action from the bus events and derives from it one line on why a
 * report is still awaited. Events enter through take(), which follows the Create call from sent to
 * made or refused and keeps a list of unanswered calls. wait_reason() then reads a snapshot of
 * that state together with the storage and service facts, and the first cause that fits wins. The
 * order of its tests therefore decides what the user is told.
 */
#include "tools/workbench/wait_reasons.h"

#include <algorithm>

#include "sim/protocol.h"

namespace qv::workbench {

namespace {

// The pointer leads into the table itself, so it holds only as long as the table does. A missing
// table and a missing key both give nullptr.
const std::string *value_of(const Table *table, std::string_view key)
{
    if (!table)
        return nullptr;
    for (const auto &[k, v] : *table)
        if (k == key)
            return &v;
    return nullptr;
}

std::string keys_of(const Table *table)
{
    std::string keys;
    if (table)
        for (const auto &entry : *table)
            keys += (keys.empty() ? "" : ", ") + entry.first;
    return keys.empty() ? "none" : keys;
}

// For a mail target the plugin writes upload_url itself, from the SMTP keys:
// a refusal about upload_url is about those.
std::string smtp_hint(const WaitFacts &f, const BufferState &bus)
{
    // Two conditions must meet: the buffer type contains SMTP, and the refusal speaks of the URL
    // in its message or in its error name. Otherwise the hint is empty and the caller can append
    // it as it is.
    if (f.buffer_type.find("SMTP") == std::string::npos ||
        (bus.error_message.find("upload_url") == std::string::npos &&
         bus.error_name.find("UploadUrl") == std::string::npos))
        return {};
    const std::string hint = "; for SMTP the plugin makes upload_url from the parameters host, "
                             "port and encryption";
    const std::string *host = value_of(f.parameters, "host");
    if (!host || host->empty())
        return hint + ", and this action gives no host (its parameters: " +
               keys_of(f.parameters) + ")";
    const std::string *port = value_of(f.parameters, "port");
    const std::string *encryption = value_of(f.parameters, "encryption");
    return hint + ": host '" + *host + "', port '" + (port ? *port : "") + "', encryption '" +
           (encryption ? *encryption : "") + "'";
}

} // namespace

void BusWatch::take(const BusEvent &e)
{
    // This stands before the test for an empty action, because a change of the service's owner
    // need not belong to an action. An empty new owner makes service_present() false.
    if (e.kind == BusEvent::Kind::Signal && e.method == "NameOwnerChanged" &&
        e.owner_of == qv::sim::kServiceName)
        service_owner_ = e.new_owner;
    if (e.action.empty())
        return;
    // The first event of an action creates its entry, so state() gives nullptr only for actions
    // without events.
    BufferState &s = states_[e.action];
    switch (e.kind) {
    case BusEvent::Kind::Call:
        if (e.method == "Create")
            s.create = BufferState::Create::InFlight;
        else if (e.method == "Destroy")
            s.create = BufferState::Create::None; // the plugin makes a new one later
        s.pending.push_back({e.method, e.buffer, e.serial, e.at_us});
        break;
    case BusEvent::Kind::Reply:
    case BusEvent::Kind::Error: {
        // An answer of either kind ends the wait for its call, matched by serial since several
        // calls of one method can be open together. Only Create goes on to change the buffer's
        // state.
        std::erase_if(s.pending, [&](const PendingCall &c) { return c.serial == e.reply_serial; });
        if (e.method != "Create")
            break;
        if (e.kind == BusEvent::Kind::Reply) {
            s.create = BufferState::Create::Made;
            s.buffer = e.buffer;
            s.error_name.clear();
            s.error_message.clear();
        } else {
            s.create = BufferState::Create::Refused;
            s.error_name = e.error_name;
            // The message is the error's one string argument, quoted.
            s.error_message = e.arguments;
            // A message of "no route" in quotes becomes no route without them. The size test keeps
            // a lone quote, which is both front and back, from being cut.
            if (s.error_message.size() >= 2 && s.error_message.front() == '"' &&
                s.error_message.back() == '"')
                s.error_message = s.error_message.substr(1, s.error_message.size() - 2);
        }
        break;
    }
    case BusEvent::Kind::Signal:
        // The buffer's connection left the bus.
        if (e.method == "NameOwnerChanged" && e.buffer == s.buffer)
            s.create = BufferState::Create::None;
        break;
    }
}

const BufferState *BusWatch::state(const std::string &action) const
{
    auto it = states_.find(action);
    return it == states_.end() ? nullptr : &it->second;
}

std::string wait_reason(const WaitFacts &f)
{
    if (!f.bus_watched)
        return f.storage;
    // Create is left out here, as the buffer states below have their own words for it. A call sent
    // at 1000000 us is passed over at 1249999 and named from 1250000 on.
    const BufferState *bus = f.bus;
    // A call held: the oldest one not answered for a while.
    if (bus)
        for (const PendingCall &c : bus->pending)
            if (c.method != "Create" && f.now_us - c.sent_us >= kSlowCallUs)
                return c.method + " #" + std::to_string(c.serial) +
                       (c.buffer ? " to buffer " + std::to_string(c.buffer) : std::string()) +
                       " is not answered yet";
    const bool has_buffer = bus && bus->create == BufferState::Create::Made;
    if (!has_buffer) {
        const std::string what = f.awaited == "START" ? "START waits for a buffer"
                                                      : "the action has no buffer";
        // A storage problem is named before a missing service or an absent Create, because it
        // explains why no Create was sent at all.
        if (!f.storage.empty())
            return what + ", and the plugin asks for none while " + f.storage;
        if (!f.service_present)
            return what + ": " + qv::sim::kServiceName +
                   " has no owner on the bus, and the plugin sends nothing until the service "
                   "appears (it looks again every second)";
        if (!bus || bus->create == BufferState::Create::None)
            return what + ": none yet; the plugin asks for one (Create) every second";
        if (bus->create == BufferState::Create::InFlight)
            return what + ": Create is not answered yet";
        return what + ": Create is refused: " + bus->error_name +
               (bus->error_message.empty() ? "" : ": " + bus->error_message) + smtp_hint(f, *bus);
    }
    if (!f.storage.empty())
        return f.storage;
    return {};
}

} // namespace qv::workbench
