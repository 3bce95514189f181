// Inputs with which the fuzz targets of fuzz/ broke an invariant, replayed
// through the normal build. Each input is also kept in the target's seed
// corpus.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <gtest/gtest.h>

#include "plugin/start_time.h"

namespace {

// fuzz_start_table: a zone offset with more than 59 minutes parsed, where
// GLib's g_time_val_from_iso8601 refuses it.
TEST(FuzzRegressions, StartTimestampsAgreeWithGLibOnZoneOffsetMinutes)
{
    g_setenv("TZ", "UTC", TRUE);
    tzset();
    const char *inputs[] = {
        "2024-05-01T12:00:00.123456+02:00777", // as found
        "2024-01-01T00:00:00+00:60",
        "2024-01-01T00:00:00-0160",
        "2024-01-01T00:00:00+00:59",
        "2024-01-01T00:00:00-9959",
    };
    for (const char *in : inputs) {
        GTimeVal tv = {0, 0};
        const bool glib_ok = g_time_val_from_iso8601(in, &tv);
        const auto ours = qv::parse_iso8601(in);
        ASSERT_EQ(ours.has_value(), glib_ok) << '"' << in << '"';
        if (ours) {
            EXPECT_EQ(ours->sec, tv.tv_sec) << in;
            EXPECT_EQ(ours->usec, tv.tv_usec) << in;
        }
    }
}

// fuzz_start_table: a start time in a year past 294000 parses (as it does
// for GLib), and its microseconds overflowed 64 bits on their way to PlayAt.
TEST(FuzzRegressions, StartTimeMicrosecondsSaturateFarInTheFuture)
{
    g_setenv("TZ", "UTC", TRUE);
    tzset();
    const auto found = qv::parse_iso8601("2024024-+01-01T000-0"); // as found
    ASSERT_TRUE(found);
    EXPECT_EQ(found->as_us(), G_MAXINT64);

    const gint64 last_sec = G_MAXINT64 / G_USEC_PER_SEC - 1;
    EXPECT_EQ((qv::WallTime{last_sec, 999999}.as_us()), last_sec * G_USEC_PER_SEC + 999999);
    EXPECT_EQ((qv::WallTime{last_sec + 2, 0}.as_us()), G_MAXINT64);
}

} // namespace
