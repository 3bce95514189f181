// START's time: ISO 8601 parsing into 64-bit seconds, and the pre-buffer
// window of a one-shot action.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <gtest/gtest.h>

#include "plugin/start_time.h"
#include "tests/support/case_table.h"

using qv::outside_pre_buffer_window;
using qv::parse_iso8601;

namespace {

class InUtc : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_setenv("TZ", "UTC", TRUE);
        tzset();
    }
};

} // namespace

// Up to 2038 the parser agrees with GLib's own g_time_val_from_iso8601 on
// every input, the accepted and the refused ones.
TEST_F(InUtc, AgreesWithGLibBefore2038)
{
    const char *inputs[] = {
        "2024-02-29T12:34:56Z",
        "2024-02-29T12:34:56.123456Z",
        "2024-02-29T12:34:56,5Z",
        "2024-02-29T12:34:56.1234567891Z",
        "20240229T123456Z",
        "2024-02-29T123456Z",
        "20240229T12:34:56Z",
        "2024-02-29T12:34:56+02:00",
        "2024-02-29T12:34:56-0130",
        "2024-02-29T12:34:56+5",
        "2024-02-29T12:34:56",
        "  2024-02-29T12:34:56Z  ",
        "+2024-02-29T12:34:56Z",
        "2024-02-31T00:00:00Z",
        "2016-12-31T23:59:60Z",
        "2016-12-31T23:59:61Z",
        "2016-12-31T23:59:62Z",
        "2024-13-01T00:00:00Z",
        "2024-00-10T00:00:00Z",
        "2024-01-00T00:00:00Z",
        "2024-01-32T00:00:00Z",
        "2024-01-01T24:00:00Z",
        "2024-01-01T00:60:00Z",
        "2024-01-01 00:00:00Z",
        "2024-01-01T00:00Z",
        "2024-01-01T:00:00Z",
        "2024-01-01T00:00:00+100:00",
        "2024-01-01T00:00:00Zjunk",
        "1899-12-31T00:00:00Z",
        "1970-01-01T00:00:00Z",
        "2038-01-19T03:14:07Z",
        "yesterday",
        "",
        "   ",
        "-2024-01-01T00:00:00Z",
    };
    for (const char *in : inputs) {
        GTimeVal tv = {0, 0};
        const bool glib_ok = g_time_val_from_iso8601(in, &tv) && tv.tv_sec >= 0;
        auto ours = parse_iso8601(in);
        EXPECT_EQ(ours.has_value(), glib_ok) << '"' << in << '"';
        if (ours && glib_ok) {
            EXPECT_EQ(ours->sec, tv.tv_sec) << in;
            EXPECT_EQ(ours->usec, tv.tv_usec) << in;
        }
    }
}

TEST_F(InUtc, SecondsAre64BitAfter2038AndBefore1970DoesNotParse)
{
    auto late = parse_iso8601("2106-02-07T06:28:16Z");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->sec, G_GINT64_CONSTANT(4294967296));
    EXPECT_EQ(late->as_us(), G_GINT64_CONSTANT(4294967296000000));

    EXPECT_FALSE(parse_iso8601("1969-12-31T23:59:59Z"));
    EXPECT_FALSE(parse_iso8601("1970-01-01T00:30:00+01:00"));
    EXPECT_TRUE(parse_iso8601("1970-01-01T00:00:00Z"));
}

TEST(PreBufferWindow, BoundariesInWholeSeconds)
{
    const gint64 T = 1800000000;
    struct {
        gint64 start;
        const char *pre;
        const char *latency;
        bool outside;
    } cases[] = {
        // pre 5 s + latency 1 s: T-6 .. T.
        {T - 6, "5000", "1000", false},
        {T, "5000", "1000", false},
        {T - 7, "5000", "1000", true},
        {T + 1, "5000", "1000", true},
        // 999 ms count as 0 s; a missing pre-duration as 0: the latency alone.
        {T - 1, "999", "1000", false},
        {T - 2, "999", "1000", true},
        {T - 1, nullptr, "1000", false},
        {T - 2, nullptr, "1000", true},
        // A latency of 0 (TFAIL -1) leaves only the second of now.
        {T, nullptr, "0", false},
        {T - 1, nullptr, "0", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(outside_pre_buffer_window(c.start, T, c.pre, c.latency), c.outside)
            << "start T" << (c.start - T) << " pre " << (c.pre ? c.pre : "-") << " latency "
            << c.latency;
}

TEST(PreBufferWindow, WorksPast2038)
{
    const gint64 T = G_GINT64_CONSTANT(4102444800); // 2100-01-01
    EXPECT_FALSE(outside_pre_buffer_window(T - 6, T, "5000", "1000"));
    EXPECT_TRUE(outside_pre_buffer_window(T - 7, T, "5000", "1000"));
    EXPECT_TRUE(outside_pre_buffer_window(T + 1, T, "5000", "1000"));
}

// "pre_duration" and "latency" read as 64-bit numbers, then cut to 32 bits:
// pre as unsigned, latency as signed, so that a 32-bit long gives the same
// window as a 64-bit one. window: whole seconds before now that are inside.
struct ConversionCase {
    const char *name;
    const char *pre; // nullptr: no "pre_duration"
    const char *latency;
    gint64 window;
};

class PreBufferConversion : public ::testing::TestWithParam<ConversionCase> {};

TEST_P(PreBufferConversion, GivesTheSameWindowOnEveryLongWidth)
{
    const ConversionCase &c = GetParam();
    for (const gint64 now : {G_GINT64_CONSTANT(1800000000), G_GINT64_CONSTANT(2200000000)}) {
        if (c.window < 0) {
            // The lower end lies after now: nothing is inside.
            EXPECT_TRUE(outside_pre_buffer_window(now, now, c.pre, c.latency));
            EXPECT_TRUE(outside_pre_buffer_window(now - c.window, now, c.pre, c.latency));
            continue;
        }
        EXPECT_FALSE(outside_pre_buffer_window(now - c.window, now, c.pre, c.latency)) << now;
        EXPECT_TRUE(outside_pre_buffer_window(now - c.window - 1, now, c.pre, c.latency)) << now;
        EXPECT_FALSE(outside_pre_buffer_window(now, now, c.pre, c.latency)) << now;
        EXPECT_TRUE(outside_pre_buffer_window(now + 1, now, c.pre, c.latency)) << now;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PreBufferConversion,
    ::testing::Values(
        // Past 2^31 - 1 ms, within 32 unsigned bits.
        ConversionCase{"pre_above_int32", "3000000000", "1000", 3000001},
        // Negative, and beyond 32 bits: the low 32 bits, unsigned.
        ConversionCase{"pre_negative", "-1000", "1000", 4294967},
        ConversionCase{"pre_above_uint32", "4294968296", "1000", 2},
        // Past 64 bits: strtoll's saturation, then the low 32 bits.
        ConversionCase{"pre_overflow", "99999999999999999999", "1000", 4294968},
        ConversionCase{"pre_underflow", "-99999999999999999999", "1000", 1},
        // Latency wraps into a negative number of seconds.
        ConversionCase{"latency_above_int32", nullptr, "3000000000", -1294967},
        ConversionCase{"latency_negative", "10000", "-5000", 5},
        ConversionCase{"latency_truncated_toward_zero", "5000", "-2500", 3},
        ConversionCase{"latency_overflow", nullptr, "99999999999999999999", 0},
        ConversionCase{"latency_low_bits_zero", "3000", "4294967296000", 3},
        // Both at their largest: the sum does not wrap.
        ConversionCase{"both_largest", "-1", "2147483647", 6442450},
        // strtol's reading: leading blanks and sign, trailing junk, base 10.
        ConversionCase{"blanks_sign_junk", "  +7000", "1000junk", 8},
        ConversionCase{"not_a_number", "abc", "0", 0},
        ConversionCase{"hex_is_not_read", "0x10", "0", 0}),
    qv::test::CaseName());
