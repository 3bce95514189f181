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

} // namespace
