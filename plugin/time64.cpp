// Built with a 64-bit time_t also on 32-bit ARM (glibc 2.34 and later):
// there the calls below are the C library's __clock_gettime64 and
// __mktime64, not the 32-bit entries GLib was built against.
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
    clock_gettime(CLOCK_REALTIME, &ts);
    return std::int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

std::int64_t local_mktime(struct tm tm)
{
    return mktime(&tm);
}

} // namespace qv
