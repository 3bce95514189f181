// What the simulator keeps of the calls it received and the clips it
// delivered: how many of each member, and the last ones in full. Bounded,
// so that a run of millions of calls keeps the memory of a short one.
#pragma once

#include <glib.h>

#include <deque>
#include <map>
#include <string>

#include "sim/variants.h"

namespace qv::sim {

struct CallEntry {
    guint seq;
    std::string sender;
    std::string path;
    std::string member;
    std::string signature;
    Variant args; // masked
    std::string outcome;
};

struct DeliveryEntry {
    guint buffer;
    std::string path;
    std::string ending;
    guint64 start_us;
    std::string target; // masked upload URL, or the storage directory
    std::string file;   // the clip file written, empty for a network target or a failure
    std::string error;  // why the delivery failed, empty when it did not
    std::string creator; // the "name" of the buffer's Create
};

class CallLog {
  public:
    // The calls and deliveries kept in full, each; older ones are counted only.
    static constexpr size_t kKept = 10000;

    // Notes a call; returns its seq (1, 2, ...).
    guint add_call(std::string sender, std::string path, std::string member,
                   std::string signature, Variant args);
    // Sets the outcome of call seq, if it is still kept.
    void set_outcome(guint seq, const std::string &outcome);
    void add_delivery(DeliveryEntry delivery);

    // Control.Calls's answer: the kept calls of member (every member for
    // ""), in order.
    GVariant *calls_of(const std::string &member) const;
    // Control.CallCounts's answer: every call received, by member.
    GVariant *counts() const;
    // Control.Deliveries's answer: the kept deliveries, in order.
    GVariant *deliveries() const;

  private:
    std::deque<CallEntry> calls_;
    guint next_seq_ = 1;
    std::map<std::string, guint64> counts_;
    std::deque<DeliveryEntry> deliveries_;
};

} // namespace qv::sim
