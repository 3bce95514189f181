// The test process's own seams: scaled timers that still show what was asked
// for, the settable wall clock, the name lookups and log capture.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/interpose.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_loop.h"
#include "tests/support/private_bus.h"

using namespace qv::test;

namespace {

gboolean count_tick(gpointer data)
{
    ++*static_cast<int *>(data);
    return G_SOURCE_CONTINUE;
}

} // namespace

TEST(Seams, TimersAreScaledAndRecordedAsAsked)
{
    clear_timer_requests();
    set_timer_scale(0.01);
    int ticks = 0;
    const guint id = g_timeout_add(1000, count_tick, &ticks);
    const gint64 start = g_get_monotonic_time();
    ASSERT_TRUE(run_until([&] { return ticks >= 3; }, 2000));
    // Three 1000 ms ticks took far less than a second of real time.
    EXPECT_LT(g_get_monotonic_time() - start, 900000);
    g_source_remove(id);

    auto asked = timer_requests_for(count_tick);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].interval_ms, 1000u);
    EXPECT_EQ(asked[0].armed_ms, 10u);
    EXPECT_EQ(asked[0].id, id);
}

TEST(Seams, WallClockCanBeSetAndAdvanced)
{
    set_wall_clock_us(G_GINT64_CONSTANT(1700000000123456));
    EXPECT_EQ(g_get_real_time(), G_GINT64_CONSTANT(1700000000123456));
    advance_wall_clock_us(1000000);
    GTimeVal tv;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    g_get_current_time(&tv);
    G_GNUC_END_IGNORE_DEPRECATIONS
    EXPECT_EQ(tv.tv_sec, 1700000001);
    EXPECT_EQ(tv.tv_usec, 123456);
    release_wall_clock();
    EXPECT_GT(g_get_real_time(), G_GINT64_CONSTANT(1700000000000000));
}

TEST(Seams, NameLookupsNeverReachANameServer)
{
    clear_resolver();
    set_hostname("cam1");
    char name[64];
    ASSERT_EQ(gethostname(name, sizeof name), 0);
    EXPECT_STREQ(name, "cam1");

    set_canonical_name("cam1", "cam1.example.test");
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    ASSERT_EQ(getaddrinfo("cam1", nullptr, &hints, &res), 0);
    EXPECT_STREQ(res->ai_canonname, "cam1.example.test");
    freeaddrinfo(res);

    // Unknown names fail at once.
    EXPECT_EQ(getaddrinfo("elsewhere", nullptr, &hints, &res), EAI_NONAME);

    // Numeric lookups go to the C library, which asks no name server for them.
    struct addrinfo numeric = {};
    numeric.ai_flags = AI_NUMERICHOST;
    ASSERT_EQ(getaddrinfo("fd00::5", nullptr, &numeric, &res), 0);
    EXPECT_EQ(res->ai_family, AF_INET6);
    freeaddrinfo(res);
    EXPECT_NE(getaddrinfo("srv", nullptr, &numeric, &res), 0);

    auto calls = resolver_calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].node, "cam1");
    EXPECT_EQ(calls[0].flags, AI_CANONNAME);
    EXPECT_EQ(calls[2].flags, AI_NUMERICHOST);
}

TEST(Seams, ExpectedCriticalIsCapturedNotFatal)
{
    LogCapture log;
    log.expect_critical("value != NULL");
    g_critical("%s: assertion '%s' failed", "some_function", "value != NULL");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, G_LOG_LEVEL_CRITICAL);
    EXPECT_EQ(log.lines()[0].message, "some_function: assertion 'value != NULL' failed");
}

TEST(SeamsDeathTest, UnexpectedCriticalIsFatal)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            LogCapture log;
            g_critical("nobody expects this");
        },
        "");
}

// The daemon is killed with the test process: nothing of it may be left in
// the temporary folder, its socket included.
TEST(PrivateBusTest, LeavesNothingOnDisk)
{
    const std::string &address = PrivateBus::ensure().address();
    const std::string prefix = "unix:abstract=";
    ASSERT_EQ(address.rfind(prefix, 0), 0u) << address;
    const std::string name = address.substr(prefix.size(), address.find_first_of(",", prefix.size()) - prefix.size());
    g_autofree char *dir = g_path_get_dirname(name.c_str());
    EXPECT_FALSE(g_file_test(dir, G_FILE_TEST_EXISTS)) << dir;
}
