// The wall clock of the test process (see interpose.h): g_get_real_time,
// g_get_current_time and timespec_get(TIME_UTC), the plugin's clock, read
// one clock, the real one until a test sets it. clock_gettime is left alone,
// so the clocks of everything else (GLib's monotonic clock, the test
// framework's and libFuzzer's timing) keep running.
//
// Built with a 64-bit time_t, as the plugin's clock is: on 32-bit ARM the
// timespec_get defined here is then the C library's 64-bit entry,
// __timespec_get64, which the plugin calls. GLib's g_get_real_time there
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

gint64 real_time_us()
{
    {
        std::lock_guard<std::mutex> g(clock().lock);
        if (clock().set)
            return clock().us;
    }
    struct timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return gint64{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// g_get_real_time as GLib computes it, from a time_t of the C library's
// own width.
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

int timespec_get(struct timespec *ts, int base) noexcept
{
    if (base != TIME_UTC) {
#ifdef __USE_TIME_BITS64
        static const char *const name = "__timespec_get64";
#else
        static const char *const name = "timespec_get";
#endif
        using Fn = int (*)(struct timespec *, int);
        static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
        if (!next)
            g_error("interpose: no next definition of %s", name);
        return next(ts, base);
    }
    const gint64 us = qv::test::real_time_us();
    ts->tv_sec = static_cast<time_t>(us / 1000000);
    ts->tv_nsec = static_cast<long>(us % 1000000) * 1000;
    return base;
}

} // extern "C"
