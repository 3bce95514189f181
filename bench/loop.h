// The default main context as the benchmark drives it, its clock, and the
// two instruments it reads the main loop with: the time each iteration
// spends dispatching, and a 1 ms probe timer that sees the loop stall.
#pragma once

#include <glib.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "kit/main_loop.h"

namespace qv::bench {

// CLOCK_MONOTONIC in nanoseconds.
std::int64_t now_ns();

// The host kit's main-loop helpers.
using qv::kit::call_later;
using qv::kit::cancel;
using qv::kit::drain;
using qv::kit::run_for;
using qv::kit::run_until;

// Wraps the default context's poll function to note when each poll returns.
// One iteration's dispatch time is the time from there to the iteration's end.
class DispatchClock {
  public:
    DispatchClock();
    ~DispatchClock();
    DispatchClock(const DispatchClock &) = delete;
    DispatchClock &operator=(const DispatchClock &) = delete;

    // One blocking iteration; returns the nanoseconds it spent after its poll.
    std::int64_t iterate();

  private:
    GPollFunc previous_;
};

// A 1 ms timer that notes every gap between two of its firings. The gap
// around a moment is how long the main loop could not run anything then.
class StallProbe {
  public:
    StallProbe();
    ~StallProbe();
    StallProbe(const StallProbe &) = delete;
    StallProbe &operator=(const StallProbe &) = delete;

    struct Gap {
        std::int64_t from_ns;
        std::int64_t to_ns;
        std::int64_t length() const { return to_ns - from_ns; }
    };
    // The gap that contains moment t (ns), else 0.
    std::int64_t gap_at(std::int64_t t) const;
    // The longest gap between from and to.
    std::int64_t longest_between(std::int64_t from, std::int64_t to) const;
    // How long the loop was held between from and to: the part of each gap
    // beyond `beyond` ns.
    std::int64_t held_between(std::int64_t from, std::int64_t to, std::int64_t beyond) const;

  private:
    static gboolean on_tick(gpointer self);

    guint source_ = 0;
    std::int64_t last_ = 0;
    std::vector<Gap> gaps_;
};

} // namespace qv::bench
