// Replies the bus still counts against the connection after the plugin's
// call ended here. The bus counts a reply from the moment it hands a call
// on until the callee answers or leaves the bus, and the system bus never
// expires one: a call that timed out, was cancelled with its buffer, or
// took a reply that its callee did not send keeps its slot of the reply
// budget until its own reply comes (recognised by serial) or its callee
// leaves.
#pragma once

#include <dbus/dbus.h>

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace qv::buffer {

// Who answered a call.
enum class ReplyFrom {
    Callee,  // the connection the call went to
    Bus,     // the bus driver: a refusal, or the callee left without answering
    TimeOut, // libdbus's own answer when the time-out passed: the bus still counts the call
    Other,   // another connection: a forged reply, dropped
};

ReplyFrom reply_from(DBusMessage *reply, const std::string &callee);

// A late reply handed on to the call that still waits for it.
using LateHandler = void (*)(void *data, DBusMessage *reply);
// A call given up on whose slot came back (its reply came, or its callee
// left).
using EndedHandler = void (*)(void *data);

class CountedReplies {
  public:
    struct Entry {
        std::string callee;
        LateHandler late = nullptr; // nullptr: given up, the reply is dropped
        void *late_data = nullptr;
        EndedHandler ended = nullptr;
        void *ended_data = nullptr;
    };

    void add(dbus_uint32_t serial, Entry entry) { entries_[serial] = std::move(entry); }
    // The call gives up on its late reply: dropped when it comes.
    void drop_late(dbus_uint32_t serial);
    // A method return or error that ends an entry: from its callee or the
    // bus, to its serial. Takes the entry out into ended.
    bool take_reply(DBusMessage *message, Entry &ended);
    // The callee left the bus: its given-up entries end, taken out into
    // ended (a call still waiting has the bus's own answer coming).
    void callee_left(const std::string &name, std::vector<Entry> &ended);

    size_t size() const { return entries_.size(); }

  private:
    std::unordered_map<dbus_uint32_t, Entry> entries_;
};

} // namespace qv::buffer
