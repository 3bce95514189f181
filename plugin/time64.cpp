// Built with a 64-bit time_t also on 32-bit ARM (glibc 2.34 and later):
// there the calls below are the C library's __timespec_get64 and
// __mktime64, not the 32-bit entries GLib was built against. The clock is
// read with timespec_get, which nothing else in a process commonly calls,
// so that a test process can set the plugin's clock without moving the
// clocks of everything else in it.
#undef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#undef _TIME_BITS
#define _TIME_BITS 64

#include "plugin/time64.h"

static_assert(sizeof(time_t) == 8, "a 64-bit time_t is needed (glibc 2.34 or later)");

namespace qv {

std::int64_t real_time_us()
{
    struct timespec ts = {};
    timespec_get(&ts, TIME_UTC);
    return std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t local_mktime(struct tm tm)
{
    return mktime(&tm);
}

} // namespace qv
