// START's time: ISO 8601 parsing into 64-bit seconds against GLib's own
// g_time_val_from_iso8601, in UTC and in zones with daylight saving in both
// hemispheres; the wall clock past 2038; the pre-buffer window.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>

#include "plugin/start_time.h"
#include "tests/support/case_table.h"
#include "tests/support/interpose.h"

using qv::outside_pre_buffer_window;
using qv::parse_iso8601;

namespace {

using qv::test::PrintTo;

// TZ set for a scope, and restored after it.
class ZoneScope {
  public:
    explicit ZoneScope(const char *tz)
    {
        if (const char *old = g_getenv("TZ"))
            old_ = old;
        g_setenv("TZ", tz, TRUE);
        tzset();
    }
    ~ZoneScope()
    {
        if (old_)
            g_setenv("TZ", old_->c_str(), TRUE);
        else
            g_unsetenv("TZ");
        tzset();
    }
    ZoneScope(const ZoneScope &) = delete;
    ZoneScope &operator=(const ZoneScope &) = delete;

  private:
    std::optional<std::string> old_;
};

// Zones come from tzdata; without its file a zone silently is UTC.
::testing::AssertionResult zone_installed(const char *tz)
{
    if (g_strcmp0(tz, "UTC") == 0)
        return ::testing::AssertionSuccess();
    g_autofree char *file = g_build_filename("/usr/share/zoneinfo", tz, nullptr);
    if (g_file_test(file, G_FILE_TEST_IS_REGULAR))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << file << " is missing: install tzdata";
}

struct ZoneCase {
    const char *name;
    const char *tz;
};

class InZone : public ::testing::TestWithParam<ZoneCase> {
  protected:
    void SetUp() override
    {
        ASSERT_TRUE(zone_installed(GetParam().tz));
        zone_.emplace(GetParam().tz);
    }
    void TearDown() override { zone_.reset(); }

  private:
    std::optional<ZoneScope> zone_;
};

class InUtc : public ::testing::Test {
  protected:
    ZoneScope zone_{"UTC"};
};

} // namespace

// Before 2038 the parser agrees with GLib's own g_time_val_from_iso8601 on
// every input, the accepted and the refused ones; zone-less times also in
// and around each zone's daylight-saving gaps and overlaps.
TEST_P(InZone, AgreesWithGLibBefore2038)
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
        // Zone-less: winter and summer, normalised days and leap seconds.
        "2027-01-15T12:00:00",
        "2027-07-15T12:00:00.25",
        "2027-02-31T12:00:00",
        "2027-06-30T23:59:60",
        "1970-01-01T00:00:00",
        "2037-12-31T12:00:00",
        // Europe/Stockholm: the gap of 2027-03-28, the overlap of 2027-10-31.
        "2027-03-28T01:59:59",
        "2027-03-28T02:00:00",
        "2027-03-28T02:30:00",
        "2027-03-28T03:00:00",
        "2027-10-31T01:59:59",
        "2027-10-31T02:30:00",
        "2027-10-31T03:00:00",
        // Australia/Sydney: the gap of 2027-10-03, the overlap of 2027-04-04.
        "2027-10-03T02:30:00",
        "2027-10-03T02:59:59",
        "2027-04-04T02:00:00",
        "2027-04-04T02:30:00",
        // America/Santiago: the gap of 2027-09-05 at midnight, the overlap of
        // 2027-04-03 before it.
        "2027-09-05T00:00:00",
        "2027-09-05T00:30:00",
        "2027-04-03T23:30:00",
        "2027-04-03T23:59:59",
    };
    for (const char *in : inputs) {
        auto ours = parse_iso8601(in);
        GTimeVal tv = {0, 0};
        const bool glib_ok = g_time_val_from_iso8601(in, &tv) && tv.tv_sec >= 0;
        EXPECT_EQ(ours.has_value(), glib_ok) << '"' << in << '"';
        if (ours && glib_ok) {
            EXPECT_EQ(ours->sec, tv.tv_sec) << in;
            EXPECT_EQ(ours->usec, tv.tv_usec) << in;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Zones, InZone,
                         ::testing::Values(ZoneCase{"UTC", "UTC"},
                                           ZoneCase{"Stockholm", "Europe/Stockholm"},
                                           ZoneCase{"Sydney", "Australia/Sydney"},
                                           ZoneCase{"Santiago", "America/Santiago"}),
                         qv::test::CaseName());

// A time in a gap is taken after the gap at the offset before it (02:30 in
// a gap from 02:00 to 03:00 is 03:30); a time in an overlap is one of its
// two, as mktime picks it. The same rules past 2038, in 64-bit seconds.
namespace {

struct DstCase {
    const char *name;
    const char *tz;
    const char *text;
    gint64 first; // the earlier answer
    gint64 second; // the later one: the same in a gap
};

class ZoneLess : public ::testing::TestWithParam<DstCase> {};

} // namespace

TEST_P(ZoneLess, FollowsMktimeInGapsAndOverlaps)
{
    const DstCase &c = GetParam();
    ASSERT_TRUE(zone_installed(c.tz));
    ZoneScope zone(c.tz);
    auto ours = parse_iso8601(c.text);
    ASSERT_TRUE(ours);
    EXPECT_TRUE(ours->sec == c.first || ours->sec == c.second) << ours->sec;
    if (sizeof(glong) >= 8 || c.second <= G_MAXINT32) {
        // GLib itself can represent it: the same answer.
        GTimeVal tv = {0, 0};
        ASSERT_TRUE(g_time_val_from_iso8601(c.text, &tv));
        EXPECT_EQ(ours->sec, tv.tv_sec);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ZoneLess,
    ::testing::Values(
        DstCase{"stockholm_gap", "Europe/Stockholm", "2027-03-28T02:30:00", 1806197400, 1806197400},
        DstCase{"stockholm_overlap", "Europe/Stockholm", "2027-10-31T02:30:00", 1824942600,
                1824946200},
        DstCase{"stockholm_gap_2040", "Europe/Stockholm", "2040-03-25T02:30:00",
                G_GINT64_CONSTANT(2216251800), G_GINT64_CONSTANT(2216251800)},
        DstCase{"stockholm_overlap_2040", "Europe/Stockholm", "2040-10-28T02:30:00",
                G_GINT64_CONSTANT(2234997000), G_GINT64_CONSTANT(2235000600)},
        DstCase{"sydney_gap", "Australia/Sydney", "2027-10-03T02:30:00", 1822494600, 1822494600},
        DstCase{"sydney_overlap", "Australia/Sydney", "2027-04-04T02:30:00", 1806766200,
                1806769800},
        DstCase{"sydney_gap_2040", "Australia/Sydney", "2040-10-07T02:30:00",
                G_GINT64_CONSTANT(2233153800), G_GINT64_CONSTANT(2233153800)},
        DstCase{"sydney_overlap_2040", "Australia/Sydney", "2040-04-01T02:30:00",
                G_GINT64_CONSTANT(2216820600), G_GINT64_CONSTANT(2216824200)},
        DstCase{"santiago_gap", "America/Santiago", "2027-09-05T00:30:00", 1820118600, 1820118600},
        DstCase{"santiago_overlap", "America/Santiago", "2027-04-03T23:30:00", 1806805800,
                1806809400},
        DstCase{"santiago_gap_2040", "America/Santiago", "2040-09-02T00:30:00",
                G_GINT64_CONSTANT(2230173000), G_GINT64_CONSTANT(2230173000)},
        DstCase{"santiago_overlap_2040", "America/Santiago", "2040-04-07T23:30:00",
                G_GINT64_CONSTANT(2217465000), G_GINT64_CONSTANT(2217468600)}),
    qv::test::CaseName());

TEST_F(InUtc, SecondsAre64BitAfter2038AndBefore1970DoesNotParse)
{
    auto late = parse_iso8601("2106-02-07T06:28:16Z");
    ASSERT_TRUE(late);
    EXPECT_EQ(late->sec, G_GINT64_CONSTANT(4294967296));
    EXPECT_EQ(late->as_us(), G_GINT64_CONSTANT(4294967296000000));
    auto local = parse_iso8601("2106-02-07T06:28:16");
    ASSERT_TRUE(local);
    EXPECT_EQ(local->sec, G_GINT64_CONSTANT(4294967296));

    EXPECT_FALSE(parse_iso8601("1969-12-31T23:59:59Z"));
    EXPECT_FALSE(parse_iso8601("1969-12-31T23:59:59"));
    EXPECT_FALSE(parse_iso8601("1970-01-01T00:30:00+01:00"));
    EXPECT_TRUE(parse_iso8601("1970-01-01T00:00:00Z"));
}

// The plugin's clock follows the test process's clock past 2038, where a
// 32-bit time_t (GLib's on a 32-bit device) has wrapped; other clocks are
// left running.
TEST(WallClock, ReadsPast2038)
{
    const gint64 late_us = G_GINT64_CONSTANT(2200000000) * G_USEC_PER_SEC + 123456;
    qv::test::set_wall_clock_us(late_us);
    const qv::WallTime now = qv::wall_clock_now();
    const gint64 before = g_get_monotonic_time();
    g_usleep(2000);
    const gint64 after = g_get_monotonic_time();
    qv::test::release_wall_clock();
    EXPECT_EQ(now.sec, G_GINT64_CONSTANT(2200000000));
    EXPECT_EQ(now.usec, 123456);
    EXPECT_GE(after - before, 2000);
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
namespace {

struct ConversionCase {
    const char *name;
    const char *pre; // nullptr: no "pre_duration"
    const char *latency;
    gint64 window;
};

class PreBufferConversion : public ::testing::TestWithParam<ConversionCase> {};

} // namespace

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
