#include "plugin/start_time.h"

#include <cstdlib>

#include "plugin/time64.h"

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

// A zone-less time as g_time_val_from_iso8601 converts it: mktime with
// tm_isdst -1. In a daylight-saving gap that is the time after the gap at
// the offset before it; in an overlap, either of the two, as the C library
// chooses (it starts from the offset of its previous conversion). -1 where
// mktime fails.
gint64 local_seconds(gint64 year, gint64 mon, gint64 mday, gint64 hour, gint64 min, gint64 sec)
{
    struct tm tm = {};
    tm.tm_year = static_cast<int>(year - 1900);
    tm.tm_mon = static_cast<int>(mon - 1);
    tm.tm_mday = static_cast<int>(mday);
    tm.tm_hour = static_cast<int>(hour);
    tm.tm_min = static_cast<int>(min);
    tm.tm_sec = static_cast<int>(sec);
    tm.tm_isdst = -1;
    return local_mktime(tm);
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

    const gint64 y = static_cast<gint64>(year), mo = static_cast<gint64>(mon),
                 d = static_cast<gint64>(mday), h = static_cast<gint64>(hour),
                 mi = static_cast<gint64>(min), s = static_cast<gint64>(sec);
    const gint64 wall = utc_seconds(y, mo, d, h, mi, s);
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
        seconds = local_seconds(y, mo, d, h, mi, s);
    }
    while (g_ascii_isspace(*p))
        ++p;
    if (*p != '\0' || seconds < 0)
        return std::nullopt;
    return WallTime{seconds, usec};
}

WallTime wall_clock_now()
{
    const gint64 now = real_time_us();
    return WallTime{now / G_USEC_PER_SEC, now % G_USEC_PER_SEC};
}

bool outside_pre_buffer_window(gint64 start_sec, gint64 now_sec, const char *pre_duration,
                               const char *latency)
{
    // Read as 64-bit numbers whatever the width of long, then cut to 32 bits.
    const guint32 pre =
        pre_duration ? static_cast<guint32>(strtoll(pre_duration, nullptr, 10)) / 1000u : 0u;
    const gint32 lat = static_cast<gint32>(strtoll(latency ? latency : "0", nullptr, 10)) / 1000;
    const gint64 lower = now_sec - static_cast<gint64>(pre) - static_cast<gint64>(lat);
    return start_sec < lower || now_sec < start_sec;
}

} // namespace qv
