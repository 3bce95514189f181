// START's time: an ISO 8601 timestamp or the clock, and the pre-buffer
// window of a one-shot action. Seconds are 64-bit throughout.
#pragma once

#include <glib.h>

#include <optional>

namespace qv {

struct WallTime {
    gint64 sec;
    gint64 usec;
    // Saturates where microseconds leave 64 bits (past the year 294000).
    gint64 as_us() const
    {
        constexpr gint64 max_sec = (G_MAXINT64 - (G_USEC_PER_SEC - 1)) / G_USEC_PER_SEC;
        if (sec > max_sec)
            return G_MAXINT64;
        if (sec < -max_sec)
            return G_MININT64;
        return sec * G_USEC_PER_SEC + usec;
    }
};

// Parses by the rules of GLib's g_time_val_from_iso8601 (a zone-less time
// through mktime, as GLib converts it), into 64-bit seconds: past January
// 2038 also where GLib's time_t is 32-bit. A time before 1970 does not parse.
std::optional<WallTime> parse_iso8601(const char *text);

// The wall clock through a 64-bit time_t (not GLib's g_get_real_time, which
// wraps in January 2038 on a 32-bit device).
WallTime wall_clock_now();

// Whether a start second lies outside [now - pre - latency, now], with
// pre_duration (optional) and latency in decimal milliseconds, counted in
// whole seconds.
bool outside_pre_buffer_window(gint64 start_sec, gint64 now_sec, const char *pre_duration,
                               const char *latency);

} // namespace qv
