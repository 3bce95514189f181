// The wall clock of the test process (see interpose.h): g_get_real_time,
// g_get_current_time and clock_gettime(CLOCK_REALTIME) read one clock, the
// real one until a test sets it. Other clocks (GLib's monotonic one among
// them) are passed on untouched.
//
// Built with a 64-bit time_t, as the plugin's own clock is: on 32-bit ARM
// the clock_gettime defined here is then the C library's 64-bit entry,
// __clock_gettime64, which the plugin calls. GLib's g_get_real_time there
// reads a 32-bit time_t, and so does its stand-in here: past January 2038
// its seconds wrap, as they go wrong on the device.
#undef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#undef _TIME_BITS
#define _TIME_BITS 64
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include "tests/support/interpose.h"

#include <dlfcn.h>

#include <ctime>
#include <mutex>

namespace qv::test {

namespace {

struct Clock {
    std::mutex lock;
    bool set = false;
    gint64 us = 0;
};

Clock &clock()
{
    static Clock *c = new Clock(); // lives for the whole process, past static destructors
    return *c;
}

using ClockGettime = int (*)(clockid_t, struct timespec *);

ClockGettime next_clock_gettime()
{
#ifdef __USE_TIME_BITS64
    static const char *const name = "__clock_gettime64";
#else
    static const char *const name = "clock_gettime";
#endif
    static ClockGettime next = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, name));
    if (!next)
        g_error("interpose: no next definition of %s", name);
    return next;
}

bool frozen_us(gint64 *us)
{
    std::lock_guard<std::mutex> g(clock().lock);
    *us = clock().us;
    return clock().set;
}

gint64 real_time_us()
{
    gint64 us;
    if (frozen_us(&us))
        return us;
    struct timespec ts = {};
    next_clock_gettime()(CLOCK_REALTIME, &ts);
    return gint64{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// GLib's g_get_real_time as the device's GLib computes it, from a time_t of
// the C library's own width.
gint64 glib_real_time_us()
{
    const gint64 us = real_time_us();
#if __TIMESIZE == 32
    const gint64 sec = static_cast<gint32>(static_cast<guint32>(us / 1000000));
    return sec * 1000000 + us % 1000000;
#else
    return us;
#endif
}

} // namespace

void set_wall_clock_us(gint64 us)
{
    std::lock_guard<std::mutex> g(clock().lock);
    clock().set = true;
    clock().us = us;
}

void advance_wall_clock_us(gint64 delta_us)
{
    std::lock_guard<std::mutex> g(clock().lock);
    clock().us += delta_us;
}

void release_wall_clock()
{
    std::lock_guard<std::mutex> g(clock().lock);
    clock().set = false;
}

} // namespace qv::test

extern "C" {

gint64 g_get_real_time(void)
{
    return qv::test::glib_real_time_us();
}

void g_get_current_time(GTimeVal *result)
{
    const gint64 now = qv::test::glib_real_time_us();
    result->tv_sec = static_cast<glong>(now / 1000000);
    result->tv_usec = static_cast<glong>(now % 1000000);
}

int clock_gettime(clockid_t clock_id, struct timespec *ts) noexcept
{
    if (clock_id != CLOCK_REALTIME)
        return qv::test::next_clock_gettime()(clock_id, ts);
    const gint64 us = qv::test::real_time_us();
    ts->tv_sec = static_cast<time_t>(us / 1000000);
    ts->tv_nsec = static_cast<long>(us % 1000000) * 1000;
    return 0;
}

} // extern "C"
