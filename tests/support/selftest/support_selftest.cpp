// The test process's own seams: scaled timers that still show what was asked
// for, the settable wall clock, the name lookups and log capture; its run
// folder.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <gtest/gtest.h>

#include <glib/gstdio.h>
#include <netdb.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "tests/support/interpose.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_loop.h"
#include "tests/support/private_bus.h"
#include "tests/support/run_dir.h"
#include "tests/support/temp_dir.h"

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

// Past January 2038 GLib's clock goes wrong where time_t is 32-bit, as on
// the device: the seam wraps its seconds there, so code that reads it
// cannot pass for code that reads a 64-bit clock.
TEST(Seams, GLibClockWrapsPast2038WhereTimeTIs32Bit)
{
    const gint64 late = G_GINT64_CONSTANT(2200000000);
    set_wall_clock_us(late * G_USEC_PER_SEC + 5);
    const gint64 glib = g_get_real_time();
    release_wall_clock();
    const gint64 expected = sizeof(time_t) < 8 ? late - (G_GINT64_CONSTANT(1) << 32) : late;
    EXPECT_EQ(glib, expected * G_USEC_PER_SEC + 5);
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

TEST(RunFolder, IsTheTemporaryDirectoryAndHoldsTheBusSocket)
{
    EXPECT_EQ(g_get_tmp_dir(), run_dir());
    g_autofree char *name = g_path_get_basename(run_dir().c_str());
    EXPECT_EQ(std::string(name), "qv-run-" + std::to_string(getpid()));
    EXPECT_NE(PrivateBus::ensure().address().find("unix:path=" + run_dir() + "/bus/"),
              std::string::npos)
        << PrivateBus::ensure().address();
    g_autofree char *clips = g_filename_from_uri(run_dir_url().c_str(), nullptr, nullptr);
    ASSERT_NE(clips, nullptr);
    EXPECT_TRUE(g_str_has_prefix(clips, (run_dir() + "/").c_str())) << clips;
    EXPECT_TRUE(g_file_test(clips, G_FILE_TEST_IS_DIR));
}

TEST(RunFolder, OnlyFoldersOfProcessesThatAreGoneAreRemoved)
{
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0)
        _exit(0);
    ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
    const std::string dead = "qv-run-" + std::to_string(gone);
    const std::string live = "qv-run-" + std::to_string(getpid());

    TempDir parent("qv-parent-XXXXXX");
    TempDir elsewhere("qv-elsewhere-XXXXXX");
    for (const std::string &name : {dead, dead + "/bus", live, std::string("qv-run-"),
                                    std::string("qv-run-12a"), std::string("qv-bus-ABC123")})
        ASSERT_EQ(g_mkdir(parent.sub(name).c_str(), 0700), 0) << name;
    ASSERT_TRUE(g_file_set_contents(parent.sub(dead + "/bus/socket").c_str(), "", 0, nullptr));
    ASSERT_TRUE(g_file_set_contents(elsewhere.sub("kept").c_str(), "", 0, nullptr));
    // A link named like a dead run's folder is no folder of a run.
    const pid_t gone_too = gone + 1 == getpid() ? gone + 2 : gone + 1;
    const std::string link = "qv-run-" + std::to_string(gone_too);
    ASSERT_EQ(symlink(elsewhere.path().c_str(), parent.sub(link).c_str()), 0);

    EXPECT_EQ(remove_dead_run_dirs(parent.path()), std::vector<std::string>{dead});

    std::set<std::string> left;
    GDir *dir = g_dir_open(parent.path().c_str(), 0, nullptr);
    ASSERT_NE(dir, nullptr);
    while (const char *name = g_dir_read_name(dir))
        left.insert(name);
    g_dir_close(dir);
    EXPECT_EQ(left, (std::set<std::string>{live, "qv-run-", "qv-run-12a", "qv-bus-ABC123", link}));
    EXPECT_TRUE(g_file_test(elsewhere.sub("kept").c_str(), G_FILE_TEST_EXISTS));
}
