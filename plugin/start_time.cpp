#include "plugin/start_time.h"

#include <cstdlib>

namespace qv {

namespace {

// Days from 1970-01-01 to a proleptic Gregorian date; month 1..12, a day
// past the month's end counts on into the next one, as timegm does.
gint64 days_from_civil(gint64 y, gint64 m, gint64 d)
{
    y -= m <= 2;
    const gint64 era = (y >= 0 ? y : y - 399) / 400;
    const gint64 yoe = y - era * 400;
    const gint64 doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const gint64 doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

gint64 utc_seconds(gint64 year, gint64 mon, gint64 mday, gint64 hour, gint64 min, gint64 sec)
{
    return ((days_from_civil(year, mon, mday) * 24 + hour) * 60 + min) * 60 + sec;
}

// A local wall-clock time, written as if it were UTC, to UTC seconds.
gint64 local_to_utc(gint64 local)
{
    g_autoptr(GTimeZone) tz = g_time_zone_new_local();
    gint64 t = local;
    const gint interval = g_time_zone_adjust_time(tz, G_TIME_TYPE_STANDARD, &t);
    return t - g_time_zone_get_offset(tz, interval);
}

unsigned long read_number(const char *&p)
{
    char *end = nullptr;
    const unsigned long v = strtoul(p, &end, 10);
    p = end;
    return v;
}

} // namespace

std::optional<WallTime> parse_iso8601(const char *text)
{
    if (!text)
        return std::nullopt;
    const char *p = text;
    while (g_ascii_isspace(*p))
        ++p;
    if (*p == '\0' || (!g_ascii_isdigit(*p) && *p != '+'))
        return std::nullopt;

    // Date: YYYY-MM-DD or YYYYMMDD.
    unsigned long val = read_number(p);
    unsigned long year, mon, mday;
    if (*p == '-') {
        year = val;
        ++p;
        mon = read_number(p);
        if (*p++ != '-')
            return std::nullopt;
        mday = read_number(p);
    } else {
        mday = val % 100;
        mon = (val % 10000) / 100;
        year = val / 10000;
    }
    if (year < 1900 || year > G_MAXINT || mon < 1 || mon > 12 || mday < 1 || mday > 31)
        return std::nullopt;
    if (*p != 'T')
        return std::nullopt;
    ++p;
    if (!g_ascii_isdigit(*p))
        return std::nullopt;

    // Time: hh:mm:ss or hhmmss, up to two leap seconds.
    unsigned long hour = read_number(p), min, sec;
    if (*p == ':') {
        ++p;
        min = read_number(p);
        if (*p++ != ':')
            return std::nullopt;
        sec = read_number(p);
    } else {
        sec = hour % 100;
        min = (hour % 10000) / 100;
        hour = hour / 10000;
    }
    if (hour > 23 || min > 59 || sec > 61)
        return std::nullopt;

    gint64 usec = 0;
    if (*p == ',' || *p == '.') {
        gint64 mul = 100000;
        while (mul >= 1 && g_ascii_isdigit(*++p)) {
            usec += (*p - '0') * mul;
            mul /= 10;
        }
        while (g_ascii_isdigit(*p))
            ++p;
    }

    const gint64 wall = utc_seconds(static_cast<gint64>(year), static_cast<gint64>(mon),
                                    static_cast<gint64>(mday), static_cast<gint64>(hour),
                                    static_cast<gint64>(min), static_cast<gint64>(sec));
    gint64 seconds;
    if (*p == 'Z') {
        ++p;
        seconds = wall;
    } else if (*p == '+' || *p == '-') {
        const gint64 sign = *p == '+' ? -1 : 1;
        ++p;
        unsigned long off = read_number(p);
        unsigned long off_hour, off_min;
        if (*p == ':') {
            off_hour = off;
            ++p;
            off_min = read_number(p);
        } else {
            off_hour = off / 100;
            off_min = off % 100;
        }
        if (off_hour > 99 || off_min > 59)
            return std::nullopt;
        seconds = wall + 60 * (60 * static_cast<gint64>(off_hour) + static_cast<gint64>(off_min)) * sign;
    } else {
        seconds = local_to_utc(wall);
    }
    while (g_ascii_isspace(*p))
        ++p;
    if (*p != '\0' || seconds < 0)
        return std::nullopt;
    return WallTime{seconds, usec};
}

WallTime wall_clock_now()
{
    const gint64 now = g_get_real_time();
    return WallTime{now / G_USEC_PER_SEC, now % G_USEC_PER_SEC};
}

bool outside_pre_buffer_window(gint64 start_sec, gint64 now_sec, const char *pre_duration,
                               const char *latency)
{
    const guint32 pre =
        pre_duration ? static_cast<guint32>(strtol(pre_duration, nullptr, 10)) / 1000u : 0u;
    const gint32 lat = static_cast<gint32>(strtol(latency ? latency : "0", nullptr, 10)) / 1000;
    const gint64 lower = now_sec - static_cast<gint64>(pre) - static_cast<gint64>(lat);
    return start_sec < lower || now_sec < start_sec;
}

} // namespace qv
