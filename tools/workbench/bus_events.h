// One message between the plugin and the buffer service, as the workbench's
// monitor saw it: what it is, whose it is (the action, the buffer), how it
// pairs with its call, and when the monitor received it.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>

namespace qv::workbench {

struct BusEvent {
    enum class Kind { Call, Reply, Error, Signal };

    Kind kind = Kind::Call;
    std::string method;     // the member; for a reply or an error, its call's
    std::string path;       // the object; for a reply or an error, its call's
    std::string interface;  // for a reply or an error, its call's
    std::string signature;  // of the message's own arguments
    std::string action;     // the action it belongs to; empty when not known
    unsigned buffer = 0;    // the buffer's number; 0 for the factory or not known
    std::string arguments;  // as text, masked: "\"SMTP\", {name: \"mail\"}"
    std::string arguments_json; // a JSON array of the same, masked
    std::string error_name; // Kind::Error
    uint32_t serial = 0;
    uint32_t reply_serial = 0; // a reply's or an error's call's serial
    gint64 at_us = 0;          // when the monitor received it (monotonic)
    gint64 call_at_us = 0;     // a reply's or an error's: when its call was received
    // NameOwnerChanged: the name whose owner changed, and its new owner
    // (empty: it has none now).
    std::string owner_of;
    std::string new_owner;
};

// "call", "reply", "error" or "signal".
const char *kind_name(BusEvent::Kind kind);

// The buffer's number in a buffer's object path, 0 for any other path.
unsigned buffer_number(const std::string &path);

} // namespace qv::workbench
