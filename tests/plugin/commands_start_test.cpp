// START against the simulated buffer service: deferral until the buffer
// exists, the start time and the pre-buffer window, PlayAt's table, Retry
// answers and their limit, overlapping STARTs, and the ends without PlayAt.
#include "tests/plugin/faults_support.h"

#include "tests/support/case_table.h"

using namespace qv;
using namespace qv::test;
namespace {

// Cases print by name (found by argument-dependent lookup from here).
using qv::test::PrintTo;

constexpr const char *kStamp = "START_PARAMETER_ACTION_START_TIMESTAMP";
// The one error name in these tests that makes the plugin send PlayAt again; other errors end
// START at once, as PlayAtFailure shows.
constexpr const char *kRetryName = "com.vexa.Streamer.Buffer.Error.Retry";
// 2027-01-15T08:00:00Z; the frozen clock stands a quarter second past it.
constexpr gint64 T = 1800000000;
// The fraction matters: the pre-buffer window is compared in whole seconds, while a START without
// timestamp sends the clock with its microseconds.
constexpr gint64 kNowUs = T * G_USEC_PER_SEC + 250000;
// 2039-09-18T04:53:20Z: past the end of a 32-bit time_t.
constexpr gint64 kLateT = G_GINT64_CONSTANT(2200000000);

// Writes the fraction only when it is not zero. The microseconds are padded to six digits and must
// lie in 0 to 999999: iso_utc(T - 1, 7) gives 2027-01-15T07:59:59.000007Z.
std::string iso_utc(gint64 sec, gint64 usec = 0)
{
    g_autoptr(GDateTime) dt = g_date_time_new_from_unix_utc(sec);
    g_autofree char *text = g_date_time_format(dt, "%Y-%m-%dT%H:%M:%S");
    g_autofree char *fraction = g_strdup_printf(".%06" G_GINT64_FORMAT, usec);
    return std::string(text) + (usec ? fraction : "") + "Z";
}

// Formats an address the way the plugin's log lines show their instance, so that a log count can
// be tied to one instance.
std::string pointer(const void *p)
{
    g_autofree char *text = g_strdup_printf("%p", p);
    return text;
}

// Picks out the retry timers by their interval of 10 ms. The interval is recorded as requested, so
// the count holds under any timer scale.
size_t retry_timer_requests()
{
    size_t n = 0;
    for (const auto &t : timer_requests())
        n += t.interval_ms == 10;
    return n;
}

class StartTest : public PluginTest {
  public:
    void SetUp() override
    {
        PluginTest::SetUp();
        // Set after the base class's SetUp and before any instance exists, so each START in these
        // tests sees the frozen clock.
        set_wall_clock_us(kNowUs);
    }

    // A connected instance of an action of this type.
    PluginInstance *connected_action(const char *action_type, Entries params)
    {
        PluginInstance *inst =
            create("Storage", params, {{"SETUP_PARAMETER_ACTION_TYPE", action_type}});
        plugin_initialize(inst);
        // EXPECT, because an ASSERT returns without a value and cannot be used in a function that
        // returns one.
        EXPECT_TRUE(wait_connected(inst));
        // Drops INIT's report, so that the callers count from START.
        reports.clear();
        return inst;
    }
};

TEST_F(StartTest, WithoutBufferIsDeferredAndRunsOnceWithTheFirstTable)
{
    PluginInstance *inst = create("Storage", {{"upload_url", "file:///tmp"}});
    UniqueTable first = host_table({{"event", "first"}, {kStamp, iso_utc(T - 1).c_str()}});
    UniqueTable second = host_table({{"event", "second"}});

    plugin_start(inst, first.get());
    EXPECT_TRUE(reports.reports().empty());
    EXPECT_EQ(inst->ledger.start_deferred(), 1);
    // A deferred START is kept apart from the pending count, which covers calls already sent.
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_TRUE(inst->reconnect_timer.pending());
    // The second START finds one deferred already and joins it: no second timer, no second PlayAt,
    // and its table is not used.
    plugin_start(inst, second.get());
    EXPECT_TRUE(reports.reports().empty());
    EXPECT_EQ(timer_requests().size(), 1u); // one reconnect timer

    ASSERT_TRUE(wait_reports(1));
    // Time for a second report or PlayAt to turn up, should the deferred START run twice.
    run_for(20);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].command, START);
    EXPECT_FALSE(reports.reports()[0].failed);
    auto plays = sim->calls("PlayAt");
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].signature, "ta{ss}");
    EXPECT_EQ(plays[0].table, (qv::sim::Table{{"event", "first"}}));
    EXPECT_EQ(plays[0].start_us, static_cast<guint64>((T - 1) * G_USEC_PER_SEC));
    EXPECT_EQ(timeouts_of("PlayAt"), std::vector<int>{30000});
    EXPECT_EQ(inst->ledger.start_deferred(), 0);
    EXPECT_EQ(inst->start_params, nullptr);
    // The key is taken out of the host's own table, not out of a copy.
    EXPECT_FALSE(g_hash_table_contains(first.get(), kStamp));
}

TEST_F(StartTest, WithoutBufferAndStorageNotReadyIsDeferredNotFailed)
{
    // With a buffer, unusable storage fails START at once, as the storage_not_ready case of
    // StartEndsAtOnce shows. Without one, START waits, and Create is not even tried until the disk
    // is usable.
    ri::set_usable("disk0", false);
    PluginInstance *inst = create("Storage", {{"storage_id", "disk0"}});
    UniqueTable params = host_table({{"event", "x"}});
    plugin_start(inst, params.get());
    run_for(40);
    EXPECT_TRUE(reports.reports().empty());
    EXPECT_TRUE(sim->calls("Create").empty());
    EXPECT_EQ(inst->ledger.start_deferred(), 1);
    ri::set_usable("disk0", true);
    ASSERT_TRUE(wait_reports(1));
    EXPECT_FALSE(reports.reports()[0].failed);
    EXPECT_EQ(sim->calls("PlayAt").size(), 1u);
}

struct TimeCase {
    const char *name;
    const char *stamp; // nullptr: no timestamp key
    gint64 start_us;   // 0: the frozen clock
    bool warned;       // the value did not parse
};

class StartTime : public StartTest, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(StartTime, IsSentAsTWithoutTheTimestampKey)
{
    const TimeCase &c = GetParam();
    LogCapture log;
    PluginInstance *inst = connected();
    UniqueTable params = host_table({{"camera", "1"}, {"note", "a b=c"}, {kStamp, c.stamp}});
    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(1));
    EXPECT_FALSE(reports.reports()[0].failed);
    auto plays = sim->calls("PlayAt");
    ASSERT_EQ(plays.size(), 1u);
    // Zero in the case stands for the frozen clock, which is also what a value that did not parse
    // falls back to. The plugin keeps the same time that it sends.
    EXPECT_EQ(plays[0].start_us, static_cast<guint64>(c.start_us ? c.start_us : kNowUs));
    EXPECT_EQ(inst->start_time_us, c.start_us ? c.start_us : kNowUs);
    EXPECT_EQ(plays[0].table, (qv::sim::Table{{"camera", "1"}, {"note", "a b=c"}}));
    EXPECT_FALSE(g_hash_table_contains(params.get(), kStamp));
    // Names the instance and quotes the rejected value. For a case without a stamp the quotes stay
    // empty, and the line is expected zero times.
    const std::string warning = std::string("Instance ") + pointer(inst) + ": start time \"" +
                                (c.stamp ? c.stamp : "") +
                                "\" is not an ISO 8601 time; using the current time";
    EXPECT_EQ(log.count(warning), c.warned ? 1 : 0);
}

// Midnight UTC on 2030-01-01 is second 1893456000, and 02:00 at +02:00 is that same moment. The
// 2106 time is 2^32 seconds and one microsecond, which 32 bits of seconds cannot hold. A time
// before 1970 is well formed but negative, while PlayAt's start time is unsigned, so it is treated
// like text that does not parse.
INSTANTIATE_TEST_SUITE_P(Cases, StartTime,
                         ::testing::Values(TimeCase{"clock", nullptr, 0, false},
                                           TimeCase{"utc_fraction", "2030-01-01T00:00:00.5Z",
                                                    G_GINT64_CONSTANT(1893456000500000), false},
                                           TimeCase{"offset", "2030-01-01T02:00:00+02:00",
                                                    G_GINT64_CONSTANT(1893456000000000), false},
                                           TimeCase{"after_2038", "2106-02-07T06:28:16.000001Z",
                                                    G_GINT64_CONSTANT(4294967296000001), false},
                                           TimeCase{"does_not_parse", "yesterday", 0, true},
                                           TimeCase{"before_1970", "1969-12-31T23:59:59Z", 0,
                                                    true}),
                         CaseName());

// The start is start_sec plus start_usec, with the fraction always counted forwards: -7 and 999999
// mean 6.000001 seconds before the second, not 7.999999.
struct WindowCase {
    const char *name;
    const char *action_type;
    gint64 start_sec; // relative to T
    gint64 start_usec;
    bool inside;
};

class PreBufferWindow : public StartTest, public ::testing::WithParamInterface<WindowCase> {
  public:
    // With the clock a quarter second past second now.
    void expect_window(gint64 now);
};

// pre_duration 5000 and the default latency of 1000 at second T: T-6 to T.
TEST_P(PreBufferWindow, AcceptsWholeSecondsFromPreAndLatencyBeforeNowToNow)
{
    expect_window(T);
}

// The same with the clock past 2038, where GLib's own clock has wrapped on
// a device with a 32-bit time_t.
TEST_P(PreBufferWindow, AcceptsTheSameWindowPast2038)
{
    expect_window(kLateT);
}

void PreBufferWindow::expect_window(gint64 now)
{
    // Replaces the clock set by SetUp, before the instance is created, so that one body serves
    // both dates.
    set_wall_clock_us(now * G_USEC_PER_SEC + 250000);
    const WindowCase &c = GetParam();
    LogCapture log;
    PluginInstance *inst =
        connected_action(c.action_type, {{"upload_url", "file:///tmp"}, {"pre_duration", "5000"}});
    const gint64 start_us = (now + c.start_sec) * G_USEC_PER_SEC + c.start_usec;
    UniqueTable params = host_table({{kStamp, iso_utc(now + c.start_sec, c.start_usec).c_str()}});
    plugin_start(inst, params.get());
    // Read before the main loop runs, since the window is checked inside plugin_start.
    const int warned = log.count("The start time is outside the pre-buffer time window");
    if (!c.inside) {
        // Reported at once, as succeeded, and nothing is sent.
        ASSERT_EQ(reports.reports().size(), 1u);
        EXPECT_EQ(reports.reports()[0].command, START);
        EXPECT_FALSE(reports.reports()[0].failed);
        EXPECT_EQ(warned, 1);
        EXPECT_TRUE(timeouts_of("PlayAt").empty());
        // A refused time is not stored, and since no call was sent nothing is left pending.
        EXPECT_EQ(inst->start_time_us, 0);
        EXPECT_EQ(inst->ledger.pending_count(), 0);
        EXPECT_EQ(inst->start_params, nullptr);
        return;
    }
    EXPECT_EQ(warned, 0);
    // Inside the window the report waits for PlayAt's answer, and the action counts as running
    // from the moment the call is sent.
    EXPECT_TRUE(reports.reports().empty());
    EXPECT_TRUE(plugin_check_running(inst));
    ASSERT_TRUE(wait_reports(1));
    EXPECT_FALSE(reports.reports()[0].failed);
    auto plays = sim->calls("PlayAt");
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].start_us, static_cast<guint64>(start_us));
}

// The clock stands at T+0.25. T-6 is 6.25 seconds back but passes, as only whole seconds count.
// T+0.9 lies in the future but shares the clock's second, so it passes too. T-7+0.999999 falls in
// second T-7 and is refused, though it misses T-6 by a microsecond. Continuous actions have no
// window, so an hour either way is taken.
INSTANTIATE_TEST_SUITE_P(
    Cases, PreBufferWindow,
    ::testing::Values(WindowCase{"earliest", "one_shot", -6, 0, true},
                      WindowCase{"now", "one_shot", 0, 0, true},
                      WindowCase{"later_in_the_same_second", "one_shot", 0, 900000, true},
                      WindowCase{"one_second_too_early", "one_shot", -7, 999999, false},
                      WindowCase{"next_second", "one_shot", 1, 0, false},
                      WindowCase{"continuous_takes_the_future", "continuous", 3600, 0, true},
                      WindowCase{"continuous_takes_the_past", "continuous", -3600, 0, true}),
    CaseName());

// Past 2038 a START without timestamp takes the clock to the microsecond,
// and a one-shot action finds that time inside its window.
TEST_F(StartTest, WithoutTimestampPast2038SendsTheClock)
{
    const gint64 now_us = kLateT * G_USEC_PER_SEC + 654321;
    set_wall_clock_us(now_us);
    PluginInstance *inst = connected_action("one_shot", {{"upload_url", "file:///tmp"}});
    UniqueTable params = host_table({{"camera", "3"}});
    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(1));
    EXPECT_FALSE(reports.reports()[0].failed);
    auto plays = sim->calls("PlayAt");
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].start_us, static_cast<guint64>(now_us));
    EXPECT_EQ(inst->start_time_us, now_us);
}

struct RetryCase {
    const char *name;
    guint retries; // Retry answers before the service takes PlayAt
    bool fails;
};

class RetryLimit : public StartTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(RetryLimit, HundredRetriesThenTheNextRetryAnswerFailsFatally)
{
    const RetryCase &c = GetParam();
    LogCapture log;
    PluginInstance *inst = connected();
    // Scripts that many Retry answers; the PlayAt after them is taken.
    sim->script("PlayAt", qv::sim::Answer::retry(c.retries));
    UniqueTable params = host_table({{"camera", "2"}, {kStamp, iso_utc(T - 1, 7).c_str()}});
    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(1, 30000));

    auto plays = sim->calls("PlayAt");
    // Both cases send the first PlayAt and 100 repeats. After 100 Retry answers the 101st call is
    // taken; with 101 scripted, that same call is answered Retry and no further attempt is left.
    ASSERT_EQ(plays.size(), 101u);
    for (const auto &p : plays) {
        // Each repeat carries the time of the original START, down to its 7 microseconds, not the
        // time of the retry.
        EXPECT_EQ(p.start_us, static_cast<guint64>((T - 1) * G_USEC_PER_SEC + 7));
        EXPECT_EQ(p.table, (qv::sim::Table{{"camera", "2"}}));
    }
    EXPECT_EQ(timeouts_of("PlayAt"), std::vector<int>(101, 30000));
    EXPECT_EQ(retry_timer_requests(), 100u);
    // Each Retry answer is logged once, the last one that fails START included.
    EXPECT_EQ(log.count(pointer(inst) + " scripted Retry"), static_cast<int>(c.retries));
    EXPECT_EQ(inst->start_params, nullptr);
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_FALSE(inst->retry_timer.pending());

    ASSERT_EQ(reports.reports().size(), 1u);
    const Report &r = reports.reports()[0];
    EXPECT_EQ(r.command, START);
    if (!c.fails) {
        EXPECT_FALSE(r.failed) << r.message;
        EXPECT_TRUE(inst->buffer.connected());
        return;
    }
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.domain, DBUS_GERROR);
    EXPECT_EQ(r.code, DBUS_GERROR_REMOTE_EXCEPTION);
    // When the retries run out, the host gets the service's last answer as it came, with its
    // remote name and message.
    EXPECT_EQ(r.remote_name, kRetryName);
    EXPECT_EQ(r.message, "scripted Retry");
    // Reset with the failure, so that these attempts do not count against a later START.
    EXPECT_EQ(inst->retry_count, 0);
    // Fatal with nothing pending: the buffer goes, without reconnecting.
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(sim->calls("Destroy").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryLimit,
                         ::testing::Values(RetryCase{"hundred_then_taken", 100, false},
                                           RetryCase{"hundred_and_one", 101, true}),
                         CaseName());

struct OverlapCase {
    const char *name;
    bool first_retried; // the first PlayAt is answered Retry, else the second
};

class OverlappingStarts : public StartTest, public ::testing::WithParamInterface<OverlapCase> {};

// Two PlayAts in flight; one of them is answered Retry. The retry repeats
// the later START's table and time, whichever of the two is answered first.
TEST_P(OverlappingStarts, RetryRepeatsTheLatestPlayAt)
{
    const OverlapCase &c = GetParam();
    PluginInstance *inst = connected();
    // Both answers are held so that the two PlayAts are in flight together; the scripts apply to
    // the calls in the order they were given.
    const qv::sim::Answer retry = qv::sim::Answer::error(kRetryName, "busy").hold().times(1);
    const qv::sim::Answer taken = qv::sim::Answer::held().times(1);
    sim->script("PlayAt", c.first_retried ? retry : taken);
    sim->script("PlayAt", c.first_retried ? taken : retry);

    UniqueTable a = host_table({{"n", "A"}, {kStamp, iso_utc(T - 3).c_str()}});
    UniqueTable b = host_table({{"n", "B"}, {kStamp, iso_utc(T - 2).c_str()}});
    plugin_start(inst, a.get());
    plugin_start(inst, b.get());
    EXPECT_EQ(inst->ledger.pending_count(), 2);
    auto plays = sim->wait_for_calls("PlayAt", 2);
    EXPECT_EQ(plays[0].table.at("n"), "A");
    EXPECT_EQ(plays[1].table.at("n"), "B");

    // The first answer, then the second.
    sim->release(plays[0].seq);
    // Waits until the first answer has been handled, so the two answers cannot reach the plugin in
    // the other order.
    ASSERT_TRUE(run_until([&] { return inst->ledger.pending_count() == 1; }));
    sim->release(plays[1].seq);
    plays = sim->wait_for_calls("PlayAt", 3);
    // Two STARTs give two reports although three PlayAts are sent: a Retry answer is not reported,
    // and the repeat's answer settles that START.
    ASSERT_TRUE(wait_reports(2));
    run_for(20);

    ASSERT_EQ(plays.size(), 3u);
    // Only the latest table and time are kept. If A is answered Retry, B goes out twice and A is
    // not sent again; if B is, B is simply repeated.
    EXPECT_EQ(plays[2].table, (qv::sim::Table{{"n", "B"}}));
    EXPECT_EQ(plays[2].start_us, static_cast<guint64>((T - 2) * G_USEC_PER_SEC));
    ASSERT_EQ(reports.reports().size(), 2u);
    for (const auto &r : reports.reports()) {
        EXPECT_EQ(r.command, START);
        EXPECT_FALSE(r.failed) << r.message;
    }
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_FALSE(inst->retry_timer.pending());
    EXPECT_EQ(inst->start_params, nullptr);
    EXPECT_TRUE(inst->buffer.connected());
}

INSTANTIATE_TEST_SUITE_P(Cases, OverlappingStarts,
                         ::testing::Values(OverlapCase{"first_retried", true},
                                           OverlapCase{"second_retried", false}),
                         CaseName());

TEST_F(StartTest, RetryAnswerWhileTheRetryTimerIsArmedCountsWithoutASecondTimer)
{
    PluginInstance *inst = connected();
    sim->script("PlayAt", qv::sim::Answer::error(kRetryName, "busy").hold().times(2));
    UniqueTable a = host_table({{"n", "A"}});
    UniqueTable b = host_table({{"n", "B"}});
    plugin_start(inst, a.get());
    plugin_start(inst, b.get());
    sim->wait_for_calls("PlayAt", 2);
    set_timer_scale(1000); // the retry waits 10 s
    // Leaves only the timers requested after the answers are released to be counted.
    clear_timer_requests();
    // Releases both held answers. Each raises retry_count, but the second finds the timer armed
    // and requests none.
    sim->release(0);
    ASSERT_TRUE(run_until([inst] { return inst->retry_count == 2; }));
    EXPECT_EQ(retry_timer_requests(), 1u);
    EXPECT_TRUE(inst->retry_timer.pending());
    // A Retry answer ends its call, so nothing is pending while the timer runs. That is also why
    // the instance does not count as running.
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_FALSE(plugin_check_running(inst)); // waiting to retry is not running
    EXPECT_TRUE(reports.reports().empty());
}

// A START that ends inside plugin_start. The flag connect says whether the instance has a buffer
// first; prepare then breaks something just before START, or is null when the table alone is at
// fault.
struct EndCase {
    const char *name;
    bool connect;
    void (*prepare)(PluginInstance *);
    const char *key; // the start table: camera=1 and this entry
    const char *value;
    const char *message;
    // Whether a buffer is connected afterwards; false also for an instance that never had one.
    bool buffer_kept;
};

class StartEndsAtOnce : public StartTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(StartEndsAtOnce, WithoutPlayAtAndNotFatally)
{
    const EndCase &c = GetParam();
    ri::set_usable("disk0", true);
    PluginInstance *inst = c.connect ? connected("Storage", {{"storage_id", "disk0"}})
                                     : create("Storage", {{"storage_id", "disk0"}});
    if (c.prepare)
        c.prepare(inst);
    // Cleared after prepare, which may report or arm timers on its own, so that what follows comes
    // from START alone.
    reports.clear();
    clear_timer_requests();
    UniqueTable params = host_table({{"camera", "1"}, {c.key, c.value}});
    plugin_start(inst, params.get());

    // No main loop has run since plugin_start: the failure is reported before it returns.
    ASSERT_EQ(reports.reports().size(), 1u);
    const Report &r = reports.reports()[0];
    EXPECT_EQ(r.command, START);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.domain, action_error_domain());
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.message, c.message);
    EXPECT_TRUE(timeouts_of("PlayAt").empty());
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_EQ(inst->ledger.start_deferred(), 0);
    EXPECT_EQ(inst->start_params, nullptr);
    EXPECT_TRUE(timer_requests().empty()); // neither deferred nor retried
    EXPECT_EQ(inst->buffer.connected(), c.buffer_kept);
}

// The message writes an invalid byte as an escape, so the text stays valid UTF-8 itself. In the
// timestamp, \xc3 opens a two-byte sequence that Z cannot complete. The encoding is checked before
// the time is parsed, so this START fails, where a readable but wrong time like "yesterday" would
// fall back to the clock.
INSTANTIATE_TEST_SUITE_P(
    Cases, StartEndsAtOnce,
    ::testing::Values(
        EndCase{"storage_not_ready", true, [](PluginInstance *) { ri::set_usable("disk0", false); },
                "event", "x", "The storage is not writable or recording database not ready", true},
        // The storage problem breaks the instance; the report of START then
        // finds nothing pending and tears the buffer down.
        EndCase{"broken", true,
                [](PluginInstance *inst) { plugin_storage_callback(inst, TRUE, nullptr); }, "event",
                "x", "Cannot perform command START because there is no connection to the quorvale.",
                false},
        // Checked before the deferral: an instance without buffer fails too.
        EndCase{"key_not_utf8", false, nullptr, "k\xff", "v",
                "The parameter key \"k\\xFF\" is not valid UTF-8", false},
        EndCase{"value_not_utf8", false, nullptr, "note", "\xfe",
                "The value of parameter \"note\" is not valid UTF-8", false},
        EndCase{
            "timestamp_not_utf8", true, nullptr, kStamp, "2030-01-01T00:00:00\xc3Z",
            "The value of parameter \"START_PARAMETER_ACTION_START_TIMESTAMP\" is not valid UTF-8",
            true}),
    CaseName());

// One fatal answer and the GError it becomes. dbus-glib gives the standard D-Bus error names codes
// of their own, while others arrive as REMOTE_EXCEPTION with the name attached, so remote_name is
// empty except for the service's own error.
struct FatalCase {
    const char *name;
    qv::sim::Answer answer;
    // Shrinks the timeout of a call: 0.002 of PlayAt's 30000 ms is 60 ms, so the held answer times
    // out quickly.
    double timeout_scale;
    gint code;
    const char *remote_name;
};

class PlayAtFailure : public StartTest, public ::testing::WithParamInterface<FatalCase> {};

TEST_P(PlayAtFailure, FailsStartFatallyWithTheErrorUnchanged)
{
    const FatalCase &c = GetParam();
    PluginInstance *inst = connected();
    sim->script("PlayAt", c.answer);
    // Scaled only around plugin_start, which sends PlayAt. Calls made later, such as the Destroy
    // of the teardown, keep their full timeout.
    set_call_timeout_scale(c.timeout_scale);
    UniqueTable params = host_table({{"camera", "1"}});
    plugin_start(inst, params.get());
    set_call_timeout_scale(1.0);
    ASSERT_TRUE(wait_reports(1));
    const Report &r = reports.reports()[0];
    EXPECT_EQ(r.command, START);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.domain, DBUS_GERROR);
    EXPECT_EQ(r.code, c.code) << r.message;
    EXPECT_EQ(r.remote_name, c.remote_name);
    EXPECT_EQ(sim->calls("PlayAt").size(), 1u);
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(inst->start_params, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PlayAtFailure,
    ::testing::Values(
        FatalCase{"other_remote_error",
                  qv::sim::Answer::error("com.vexa.Streamer.Buffer.Error.Busy", "no room"), 1.0,
                  DBUS_GERROR_REMOTE_EXCEPTION, "com.vexa.Streamer.Buffer.Error.Busy"},
        FatalCase{"standard_error", qv::sim::Answer::error("org.freedesktop.DBus.Error.Failed"),
                  1.0, DBUS_GERROR_FAILED, ""},
        FatalCase{"time_out", qv::sim::Answer::held(), 0.002, DBUS_GERROR_NO_REPLY, ""}),
    CaseName());

TEST_F(StartTest, CrashWhileWaitingToRetryReportsStart)
{
    PluginInstance *inst = connected();
    sim->script("PlayAt", qv::sim::Answer::retry(1));
    set_timer_scale(1000);
    UniqueTable params = host_table({});
    plugin_start(inst, params.get());
    // From here the Retry answer has been handled and no call is in flight, so the crash must find
    // the waiting START by other means than a pending call.
    ASSERT_TRUE(run_until([inst] { return inst->retry_timer.pending(); }));
    // The timers stay long while the crash is handled, so the reconnect tick
    // is still armed when the report has come, however slow the machine.
    sim->lose_buffer(buffer_path(inst));
    ASSERT_TRUE(wait_reports(1));
    const Report &r = reports.reports()[0];
    EXPECT_EQ(r.command, START);
    EXPECT_EQ(r.domain, action_error_domain());
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.message, "Command START was aborted since the quorvale buffer crashed.");
    EXPECT_FALSE(inst->retry_timer.pending());
    EXPECT_EQ(inst->start_params, nullptr);
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_TRUE(inst->reconnect_timer.pending());
    set_timer_scale(0.01);
    // The reconnect tick was armed under the long scale, and the new scale does not shorten it; it
    // is expired by hand.
    ASSERT_GE(expire_timers(), 1u); // the reconnect tick, due now
    ASSERT_TRUE(wait_connected(inst));
    run_for(20);
    // The START was already reported as failed, so the new buffer must not receive it.
    EXPECT_EQ(sim->calls("PlayAt").size(), 1u);
    EXPECT_EQ(reports.reports().size(), 1u);
}

// A storage problem while a START waits to retry, nothing else pending: the
// tick tears the buffer down instead of logging every 10 ms.
TEST_F(StartTest, RetryTickOnABrokenIdleInstanceTearsDown)
{
    LogCapture log;
    PluginInstance *inst = connected();
    sim->script("PlayAt", qv::sim::Answer::retry(1));
    set_timer_scale(1.0); // the retry waits its real 10 ms
    UniqueTable params = host_table({});
    plugin_start(inst, params.get());
    ASSERT_TRUE(run_until([inst] { return inst->retry_timer.pending(); }));
    plugin_storage_callback(inst, TRUE, nullptr);
    // The storage problem only marks the instance at this point; with no call in flight, it is the
    // next retry tick that tears the buffer down.
    ASSERT_EQ(inst->ledger.broken(), 1);
    ASSERT_TRUE(run_until([inst] { return !inst->buffer.connected(); }));
    // Room for several ticks of 10 ms, had the timer been armed again.
    run_for(40);
    EXPECT_FALSE(inst->retry_timer.pending());
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_EQ(inst->start_params, nullptr);
    EXPECT_EQ(sim->calls("PlayAt").size(), 1u);
    EXPECT_EQ(sim->calls("Destroy").size(), 1u);
    EXPECT_EQ(log.count(pointer(inst) + " Damaged buffer, restart retry timer"), 0);
    ASSERT_EQ(reports.reports().size(), 1u); // the storage problem only
    EXPECT_EQ(reports.reports()[0].message, "Storage is not writeable");
}

// The same while an ABORT is in flight whose answer does not come: each
// tick counts against START's retries, so START fails within them, and the
// ABORT's end tears the buffer down later.
TEST_F(StartTest, RetryTickOnABrokenBusyInstanceEndsStartWithinItsRetries)
{
    LogCapture log;
    ri::set_usable("disk0", true);
    // ABORT sends a Halt on this instance although no action is running, which the test needs as
    // its call in flight; in StartFromInsideAbortsReport, connected() without arguments gets none.
    PluginInstance *inst = connected("Storage", {{"storage_id", "disk0"}});
    sim->script("Halt", qv::sim::Answer::held().times(1));
    sim->script("PlayAt", qv::sim::Answer::retry(1));
    plugin_abort(inst);
    auto halts = sim->wait_for_calls("Halt", 1);
    set_timer_scale(1.0);
    UniqueTable params = host_table({});
    plugin_start(inst, params.get());
    ASSERT_TRUE(run_until([inst] { return inst->retry_timer.pending(); }));
    plugin_storage_callback(inst, TRUE, nullptr);
    // The storage problem is the first report, START's failure the second.
    ASSERT_TRUE(wait_reports(2, 3000));
    const std::string damaged = pointer(inst) + " Damaged buffer, restart retry timer";
    const int logged = log.count(damaged);
    // One Retry answer and then the ticks: 100 retries in all.
    EXPECT_EQ(logged, 99);
    const Report &r = reports.reports()[1];
    EXPECT_EQ(r.command, START);
    EXPECT_EQ(r.domain, action_error_domain());
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.message, "Cannot perform command START because there is no connection to the quorvale.");
    EXPECT_FALSE(inst->retry_timer.pending());
    EXPECT_EQ(inst->retry_count, 0);
    EXPECT_EQ(inst->ledger.broken(), 1); // not fatal; the storage problem's mark stays
    // The buffer stays because ABORT is still pending; tearing it down now would drop the Halt in
    // flight.
    EXPECT_TRUE(inst->buffer.connected());
    run_for(40);
    EXPECT_EQ(log.count(damaged), logged);
    EXPECT_EQ(sim->calls("PlayAt").size(), 1u);

    // The Halt's answer ends ABORT, the last pending command, and with it the reason to keep the
    // broken buffer.
    sim->release(halts[0].seq);
    ASSERT_TRUE(run_until([inst] { return !inst->buffer.connected(); }));
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_EQ(inst->start_params, nullptr);
    auto aborts = reports.for_command(ABORT);
    ASSERT_EQ(aborts.size(), 1u);
    EXPECT_FALSE(aborts[0].failed);
    EXPECT_EQ(reports.reports().size(), 3u);
}

// A Retry answering PlayAt after the instance was broken while PlayAt was in
// flight. START is reported as the host needs it: failed, not fatally, with
// "no connection" when the answer's command_end tore the buffer down (or
// when its retries ran out while ABORT held the teardown back). Nothing is
// retried, no PlayAt reaches the next buffer, and the buffer is made again
// once.
struct BrokenCase {
    const char *name;
    // Breaks the instance while PlayAt is held.
    void (*brk)(PluginTest &t, PluginInstance *inst);
    // The whole list of reports in order, beginning with those that brk itself causes.
    Reports want;
};

constexpr const char *kNoConnection =
    "Cannot perform command START because there is no connection to the quorvale.";

class RetryAfterBroken : public StartTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(RetryAfterBroken, ReportsStartOnceAndRetriesNothing)
{
    const BrokenCase &c = GetParam();
    ri::set_usable("disk0", true);
    PluginInstance *inst = connected("Storage", {{"storage_id", "disk0"}});
    sim->script("PlayAt", qv::sim::Answer::error(kRetryName).hold().times(1));
    UniqueTable params = host_table({{"camera", "1"}});
    plugin_start(inst, params.get());
    // Kept to answer this one call: in the abort_failed case a Halt is held as well and must stay
    // unanswered for now.
    const guint play_at = sim->wait_for_calls("PlayAt", 1).at(0).seq;
    c.brk(*this, inst);
    // An ASSERT that fails inside brk leaves only the lambda, so this check stops the test when
    // the instance was not broken.
    ASSERT_EQ(inst->ledger.broken(), 1);
    sim->release(play_at);
    // The command alone is not enough, as two cases report START earlier with the cause of the
    // break. The last report must be the "no connection" one; ABORT's own can follow only after
    // the release below.
    ASSERT_TRUE(run_until([&] { return reports.for_command(START).size() >= 1 &&
                                       reports.reports().back().command == START &&
                                       reports.reports().back().message == kNoConnection; }));
    // An ABORT's request held back the teardown until now.
    sim->release(0);
    // In the abort_failed case the old buffer is still connected here, so the pending count must
    // reach zero too, or the wait would end before the teardown.
    ASSERT_TRUE(run_until([inst] { return inst->buffer.connected() && !inst->ledger.pending_count(); }));
    run_for(50);
    expect_reports(reports.reports(), c.want);
    EXPECT_EQ(inst->ledger.broken(), 0); // the "no connection" report is not fatal
    EXPECT_FALSE(inst->retry_timer.pending());
    EXPECT_EQ(inst->start_params, nullptr);
    EXPECT_EQ(sim->calls("PlayAt").size(), 1u);
    // The first buffer and its one replacement.
    EXPECT_EQ(sim->calls("Create").size(), 2u);
}

// In the storage_problem and error_signal cases START appears twice: first with the cause, as the
// command in flight, then with "no connection" once its Retry answer arrives. In the others the
// cause goes to STOP or ABORT, and START is reported once.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryAfterBroken,
    ::testing::Values(
        BrokenCase{"reset_fails",
                   [](PluginTest &test, PluginInstance *inst) {
                       test.sim->script("Reset", qv::sim::Answer::error("com.vexa.Streamer.Buffer.Error.Failed",
                                                                    "no reset"));
                       plugin_stop(inst);
                       // STOP's immediate success, then the failure of its Reset, which breaks the
                       // instance.
                       ASSERT_TRUE(test.wait_reports(2));
                   },
                   {succeeded(STOP), remote_error(STOP, "com.vexa.Streamer.Buffer.Error.Failed"),
                    no_connection(START)}},
        BrokenCase{"storage_problem",
                   [](PluginTest &, PluginInstance *inst) {
                       plugin_storage_callback(inst, TRUE, nullptr);
                   },
                   {action_error(START, "Storage is not writeable"), no_connection(START)}},
        BrokenCase{"error_signal",
                   [](PluginTest &test, PluginInstance *inst) {
                       test.sim->emit_error(test.buffer_path(inst), "Buffer overrun");
                       ASSERT_TRUE(test.wait_reports(1));
                   },
                   {action_error(START, "Buffer overrun"), no_connection(START)}},
        // ABORT's request in flight fails through the buffer's "Error": the
        // retries wait for ABORT's end, and START fails within them.
        BrokenCase{"abort_failed",
                   [](PluginTest &test, PluginInstance *inst) {
                       test.sim->script("Halt", qv::sim::Answer::held().times(1));
                       plugin_abort(inst);
                       test.sim->wait_for_calls("Halt", 1);
                       test.sim->emit_error(test.buffer_path(inst), "Halt failed");
                       // The signal is charged to ABORT, the later of the two commands in flight.
                       // The ABORT itself stays pending until its Halt is answered, hence its
                       // success at the end of the list.
                       ASSERT_TRUE(test.wait_reports(1));
                   },
                   {action_error(ABORT, "Halt failed"), no_connection(START), succeeded(ABORT)}}),
    CaseName());

// The host's table is held by reference: one changed into text that cannot
// be sent while its START waits to retry fails that START, once.
TEST_F(StartTest, HeldTableThatCannotBeSentFailsTheRetry)
{
    LogCapture log;
    PluginInstance *inst = connected();
    sim->script("PlayAt", qv::sim::Answer::retry(1));
    set_timer_scale(1.0);
    UniqueTable params = host_table({{"camera", "1"}});
    plugin_start(inst, params.get());
    ASSERT_TRUE(run_until([inst] { return inst->retry_timer.pending(); }));
    // Changed before the main loop runs again, so the armed tick cannot send the old text first.
    g_hash_table_insert(params.get(), g_strdup("camera"), g_strdup("\xff"));
    ASSERT_TRUE(wait_reports(1));
    run_for(40);
    ASSERT_EQ(reports.reports().size(), 1u);
    const Report &r = reports.reports()[0];
    EXPECT_EQ(r.command, START);
    EXPECT_EQ(r.domain, action_error_domain());
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.message, "The value of parameter \"camera\" is not valid UTF-8");
    // The failed check ends START at that tick; it does not use up the remaining retries.
    EXPECT_EQ(log.count(pointer(inst) + " Restart retry timer"), 0);
    EXPECT_FALSE(inst->retry_timer.pending());
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_EQ(inst->start_params, nullptr);
    EXPECT_EQ(inst->ledger.broken(), 0);
    // Text that cannot be sent is no fault of the buffer, so unlike a refusal by the service it
    // leaves the connection in place.
    EXPECT_TRUE(inst->buffer.connected());
    EXPECT_EQ(sim->calls("PlayAt").size(), 1u);
}

} // namespace
