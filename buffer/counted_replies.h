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

class CountedReplies {
  public:
    struct Entry {
        std::string callee;
        bool create = false; // also holds one of the Create slots
        LateHandler handler = nullptr; // nullptr: given up, the reply is dropped
        void *data = nullptr;
    };

    void add(dbus_uint32_t serial, Entry entry) { entries_[serial] = std::move(entry); }
    // The call gives up on its late reply: dropped when it comes.
    void drop_handler(dbus_uint32_t serial);
    // A method return or error that ends an entry: from its callee or the
    // bus, to its serial. Takes the entry out into ended.
    bool take_reply(DBusMessage *message, Entry &ended);
    // The callee left the bus: its given-up entries end (a call still
    // waiting has the bus's own answer coming). Returns how many ended, and
    // in creates how many of them held a Create slot.
    size_t callee_left(const std::string &name, size_t &creates);

    size_t size() const { return entries_.size(); }

  private:
    std::unordered_map<dbus_uint32_t, Entry> entries_;
};

} // namespace qv::buffer
