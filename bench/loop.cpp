/*
 * Times the default main context in two ways. DispatchClock swaps in a poll function that stamps
 * each return, so iterate() can leave the wait out of an iteration's time. StallProbe records the
 * interval between firings of a timer, and its queries read stalls off those intervals. The
 * wrapped function and the stamp are file-wide, so only one DispatchClock may be alive at a time.
 */
#include "bench/loop.h"

#include <time.h>

#include <algorithm>
#include <memory>

namespace qv::bench {

namespace {

std::int64_t poll_returned_ns = 0;
GPollFunc wrapped_poll = nullptr;

gint noting_poll(GPollFD *fds, guint nfds, gint timeout)
{
    const gint result = wrapped_poll(fds, nfds, timeout);
    poll_returned_ns = now_ns();
    return result;
}

} // namespace

std::int64_t now_ns()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

DispatchClock::DispatchClock()
{
    previous_ = g_main_context_get_poll_func(nullptr);
    wrapped_poll = previous_;
    g_main_context_set_poll_func(nullptr, noting_poll);
}

DispatchClock::~DispatchClock()
{
    g_main_context_set_poll_func(nullptr, previous_);
    wrapped_poll = nullptr;
}

std::int64_t DispatchClock::iterate()
{
    poll_returned_ns = 0;
    g_main_context_iteration(nullptr, TRUE);
    const std::int64_t end = now_ns();
    // Zero when the poll function did not run in this iteration, as there is then no stamp to
    // count from.
    return poll_returned_ns ? end - poll_returned_ns : 0;
}

StallProbe::StallProbe()
{
    last_ = now_ns();
    source_ = g_timeout_add(1, on_tick, this);
}

StallProbe::~StallProbe()
{
    if (GSource *s = g_main_context_find_source_by_id(nullptr, source_))
        g_source_destroy(s);
}

gboolean StallProbe::on_tick(gpointer data)
{
    auto *self = static_cast<StallProbe *>(data);
    const std::int64_t now = now_ns();
    // A gap is known only once the tick after it has run, so the loop must run again before a
    // stall is looked up.
    self->gaps_.push_back({self->last_, now});
    self->last_ = now;
    return G_SOURCE_CONTINUE;
}

std::int64_t StallProbe::gap_at(std::int64_t t) const
{
    for (const Gap &g : gaps_)
        if (g.from_ns <= t && t <= g.to_ns)
            return g.length();
    return 0;
}

std::int64_t StallProbe::longest_between(std::int64_t from, std::int64_t to) const
{
    std::int64_t longest = 0;
    // A gap that only touches the range counts whole: for 10 to 20, a gap from 5 to 12 gives 7.
    for (const Gap &g : gaps_)
        if (g.to_ns >= from && g.from_ns <= to)
            longest = std::max(longest, g.length());
    return longest;
}

std::int64_t StallProbe::held_between(std::int64_t from, std::int64_t to,
                                      std::int64_t beyond) const
{
    std::int64_t held = 0;
    // With beyond at 2 ms, gaps of 1, 5 and 3 ms add up to 3 + 1 = 4 ms.
    for (const Gap &g : gaps_)
        if (g.to_ns >= from && g.from_ns <= to && g.length() > beyond)
            held += g.length() - beyond;
    return held;
}

} // namespace qv::bench
