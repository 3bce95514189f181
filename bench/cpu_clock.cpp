/*
 * Reads kernel CPU clocks as a single nanosecond count, so that 2 s and 5 ns give 2000000005, with
 * -1 for a failed reading.
 */
#include "bench/cpu_clock.h"

#include <time.h>

namespace qv::bench {

namespace {

std::int64_t read(clockid_t clock)
{
    struct timespec ts;
    if (clock_gettime(clock, &ts) != 0)
        return -1;
    return std::int64_t{ts.tv_sec} * 1000000000 + ts.tv_nsec;
}

} // namespace

std::int64_t cpu_ns_self()
{
    return read(CLOCK_PROCESS_CPUTIME_ID);
}

std::int64_t cpu_ns_of(pid_t pid)
{
    clockid_t clock;
    if (clock_getcpuclockid(pid, &clock) != 0)
        return -1;
    return read(clock);
}

} // namespace qv::bench
