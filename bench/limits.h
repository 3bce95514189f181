// Item 8: what breaks on a bus with the system bus's limits, and from which
// instance count. The simulator serves kBuffersPerConnection buffers per bus
// connection, so that a thousand buffers stay below 256 connections per
// user; what is left to meet are the 512 match rules and 128 pending
// replies per connection, both counted on the one connection of the host
// process.
#pragma once

#include <string>
#include <vector>

#include "bench/measurements.h"

namespace qv::bench {

constexpr unsigned kBuffersPerConnection = 100;

class LimitFindings {
  public:
    explicit LimitFindings(Context &ctx);

    // After n instances have connected: the bus's count of the host
    // connection's match rules.
    void connected(int n);
    // With every instance connected: which instances an "Error" signal
    // reaches, and which notice their buffer's connection being lost. The
    // instances are of no further use afterwards.
    void crash_detection(Instances &instances);
    // n instances, each buffer on a simulator connection of its own (the
    // simulator started for it, nothing else on it): how many get their
    // buffer's "Error", and how many notice its connection's loss.
    static void reach_one_connection_each(Context &ctx, int n);
    // What a storm of STARTs met.
    void storm(const Storm &storm);
    // The findings as figures.
    void report();

  private:
    void add(const std::string &id, const std::string &label, const std::string &text);

    Context &ctx_;
    int base_rules_;
    std::vector<std::pair<int, int>> rules_; // (instances, match rules)
};

} // namespace qv::bench
