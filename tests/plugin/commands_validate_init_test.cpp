// VALIDATE and INIT against the simulated buffer service: the one-shot
// duration rule, the factory's Validate and its errors as the host gets
// them, and INIT on ordinary, on-demand and connected instances.
#include "tests/plugin/plugin_fixture.h"

#include "plugin/buffer_connection.h"
#include "tests/support/case_table.h"

using namespace qv;
using namespace qv::test;
namespace {

// Cases print by name (found by argument-dependent lookup from here).
using qv::test::PrintTo;

// One row holds the action type and the two durations the client gives, and tells whether the
// plugin turns VALIDATE down by itself or passes it on to the factory.
struct DurationCase {
    const char *name;
    const char *action_type;
    const char *pre_duration; // nullptr: absent
    const char *post_duration;
    bool refused_here;
};

class DurationRule : public PluginTest, public ::testing::WithParamInterface<DurationCase> {};

TEST_P(DurationRule, RefusesOnlyAOneShotWithBothDurationsZero)
{
    const DurationCase &c = GetParam();
    // The durations go in as text, and a null one leaves its key out of the table, so a missing
    // duration and a "0" are different inputs.
    PluginInstance *inst = create("Storage",
                                  {{"upload_url", "file:///tmp"},
                                   {"pre_duration", c.pre_duration},
                                   {"post_duration", c.post_duration}},
                                  {{"SETUP_PARAMETER_ACTION_TYPE", c.action_type}});
    ASSERT_NE(inst, nullptr);
    // Something other than VALIDATE was the last command: a VALIDATE that
    // is marked pending replaces it.
    command_begin(inst, STOP);
    command_end(inst, STOP);

    plugin_validate(inst);

    ASSERT_EQ(reports.reports().size(), 1u); // reported before the call returns
    const Report &r = reports.reports()[0];
    EXPECT_EQ(r.command, VALIDATE);
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_EQ(inst->ledger.broken(), 0);
    if (c.refused_here) {
        EXPECT_TRUE(r.failed);
        // A refusal made in the plugin carries its own error domain, while the failures that come
        // back from the factory call are expected in DBUS_GERROR by ValidateError below.
        EXPECT_EQ(r.domain, action_error_domain());
        EXPECT_EQ(r.code, 4);
        EXPECT_EQ(r.message, "Duration values must be present for one-shot actions.");
        // No time-out was recorded because no Validate call was sent: the rule is applied before
        // the factory is asked.
        EXPECT_TRUE(timeouts_of("Validate").empty());
        // The refusal comes before VALIDATE is marked pending, so the STOP from above is still the
        // last command.
        EXPECT_EQ(inst->last_command, STOP);
        return;
    }
    EXPECT_FALSE(r.failed) << r.message;
    EXPECT_EQ(inst->last_command, VALIDATE);
    EXPECT_EQ(timeouts_of("Validate"), std::vector<int>{30000});
    auto calls = sim->calls("Validate");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].path, "/com/vexa/Streamer/BufferFactory");
    // In D-Bus terms this is one string followed by a dictionary from string to string: the buffer
    // type, then the client's parameters.
    EXPECT_EQ(calls[0].signature, "sa{ss}");
    EXPECT_EQ(calls[0].buffer_type, "Storage");
    EXPECT_EQ(calls[0].table.at("upload_url"), "file:///tmp");
    // The test passes no such key, so it was added on the way: "0" for the one_shot rows and "1"
    // for the continuous one.
    EXPECT_EQ(calls[0].table.at("as_long_as_active"),
              c.action_type == std::string("one_shot") ? "0" : "1");
    // A missing duration must stay missing in the table that is sent, and not become an empty or
    // zero entry.
    EXPECT_EQ(calls[0].table.count("pre_duration"), c.pre_duration ? 1u : 0u);
    // VALIDATE makes no buffer.
    EXPECT_TRUE(sim->calls("Create").empty());
    EXPECT_FALSE(inst->buffer.connected());
}

// The rule compares text and needs both values: "0" with "0" is refused for one_shot, but "00"
// with "0" passes, and so does a missing pre_duration with "0". A continuous action passes even
// with "0" twice.
INSTANTIATE_TEST_SUITE_P(
    Cases, DurationRule,
    ::testing::Values(DurationCase{"one_shot_both_zero", "one_shot", "0", "0", true},
                      DurationCase{"one_shot_post_set", "one_shot", "0", "5000", false},
                      DurationCase{"one_shot_without_durations", "one_shot", nullptr, nullptr,
                                   false},
                      DurationCase{"one_shot_pre_missing", "one_shot", nullptr, "0", false},
                      DurationCase{"one_shot_zero_written_otherwise", "one_shot", "00", "0", false},
                      DurationCase{"continuous_both_zero", "continuous", "0", "0", false}),
    CaseName());

// The fields down to no_owner choose how the call fails, and the rest are the error the host must
// see. With nothing scripted, delayed or removed, as in the "Bogus" row, the simulated factory
// refuses the type by itself.
struct ValidateErrorCase {
    const char *name;
    const char *buffer_type;
    // How the factory answers; an empty error name: unscripted.
    const char *error_name;
    const char *error_message;
    bool time_out;           // the answer comes after the (shortened) time-out
    bool no_owner;           // nobody owns the service name
    gint code;               // in dbus-glib's error domain
    const char *remote_name; // nullptr: not a remote error
    const char *message;     // nullptr: not checked
};

class ValidateError : public PluginTest, public ::testing::WithParamInterface<ValidateErrorCase> {};

TEST_P(ValidateError, ReachesTheHostUnchanged)
{
    const ValidateErrorCase &c = GetParam();
    PluginInstance *inst = create(c.buffer_type, {{"upload_url", "file:///tmp"}});
    ASSERT_NE(inst, nullptr);
    if (c.error_name)
        sim->script("Validate", qv::sim::Answer::error(c.error_name, c.error_message));
    if (c.time_out) {
        // The delay has to outlast the time-out shortened on the next line, or the answer would
        // come first and the case would see a success.
        sim->script("Validate", qv::sim::Answer::delayed(3000));
        set_call_timeout_scale(0.002); // 30000 ms run as 60 ms
    }
    // The service leaves only after the instance exists, so it is the lookup of the name during
    // VALIDATE that fails, not the creation.
    if (c.no_owner)
        sim->leave_bus();

    plugin_validate(inst);
    // Restored before the first assertion, because a failing ASSERT leaves the test body at once
    // and would skip it. The call has already reported by now, so it no longer needs the short
    // time-out.
    set_call_timeout_scale(1.0);

    ASSERT_EQ(reports.reports().size(), 1u);
    const Report &r = reports.reports()[0];
    EXPECT_EQ(r.command, VALIDATE);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.domain, DBUS_GERROR);
    EXPECT_EQ(r.code, c.code) << r.message;
    // A standard D-Bus error name such as AccessDenied becomes a code of its own and leaves
    // remote_name empty. A name outside the standard set arrives as DBUS_GERROR_REMOTE_EXCEPTION
    // with the name kept.
    EXPECT_EQ(r.remote_name, c.remote_name ? c.remote_name : "");
    if (c.message) {
        EXPECT_EQ(r.message, c.message);
    }
    // No failure of VALIDATE breaks the instance.
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_EQ(inst->ledger.pending_count(), 0);
}

// The percent signs in scripted_remote show that the message is handled as plain text: used as a
// format string, "100% busy %s" would not come out unchanged.
INSTANTIATE_TEST_SUITE_P(
    Cases, ValidateError,
    ::testing::Values(
        ValidateErrorCase{"refused_type", "Bogus", nullptr, nullptr, false, false,
                          DBUS_GERROR_REMOTE_EXCEPTION,
                          "com.vexa.Streamer.BufferFactory.Error.UnknownType", nullptr},
        ValidateErrorCase{"scripted_remote", "Storage",
                          "com.vexa.Streamer.BufferFactory.Error.Busy", "100% busy %s", false,
                          false, DBUS_GERROR_REMOTE_EXCEPTION,
                          "com.vexa.Streamer.BufferFactory.Error.Busy", "100% busy %s"},
        ValidateErrorCase{"standard_name", "Storage", "org.freedesktop.DBus.Error.AccessDenied",
                          "not you", false, false, DBUS_GERROR_ACCESS_DENIED, nullptr, "not you"},
        ValidateErrorCase{"time_out", "Storage", nullptr, nullptr, true, false,
                          DBUS_GERROR_NO_REPLY, nullptr, nullptr},
        ValidateErrorCase{"no_owner", "Storage", nullptr, nullptr, false, true,
                          DBUS_GERROR_NAME_HAS_NO_OWNER, nullptr,
                          "Could not get owner of name 'com.vexa.Streamer': no such name"}),
    CaseName());

// VALIDATE calls the host itself: a failure leaves a connected instance as
// it was, and the teardown of a broken instance is the one of command_end
// (with reconnect), not the one of a report.
TEST_F(PluginTest, ValidateLeavesTheBufferAloneAndTearsDownOnlyAsCommandEndDoes)
{
    PluginInstance *inst = connected();
    // The error is limited to one answer, so the second VALIDATE of this test gets the factory's
    // ordinary reply and succeeds.
    sim->script("Validate",
                qv::sim::Answer::error("com.vexa.Streamer.BufferFactory.Error.Busy").times(1));
    plugin_validate(inst);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_TRUE(reports.reports()[0].failed);
    EXPECT_TRUE(inst->buffer.connected());
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_TRUE(sim->calls("Destroy").empty());

    reports.clear();
    // The failed VALIDATE did not break the instance, so the mark is set by hand. The next
    // VALIDATE succeeds, and ending it tears the buffer down: one Destroy is sent, the mark is
    // cleared and the reconnect timer starts.
    inst->ledger.mark_broken();
    plugin_validate(inst);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_FALSE(reports.reports()[0].failed);
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_TRUE(inst->reconnect_timer.pending());
    EXPECT_EQ(sim->calls("Destroy").size(), 1u);
    // Once the loop runs, the timer started by the teardown makes a new buffer, without another
    // INIT from the host.
    EXPECT_TRUE(wait_connected(inst));
}

// A continuous action whose only condition is the recurring user-alarm
// interval: its buffer is made on demand.
PluginInstance *on_demand_instance(PluginTest &t)
{
    Condition *condition = host_condition_new("UserAlarm", "Recurring", "Interval");
    GList *conditions = g_list_append(nullptr, condition);
    PluginInstance *inst = t.create("Storage", {{"upload_url", "file:///tmp"}}, {}, conditions);
    // List and condition are freed as soon as create returns, so whatever the instance needs from
    // them must be worked out during that call. g_list_free releases only the links, hence the
    // separate free of the condition.
    g_list_free(conditions);
    host_condition_free(condition);
    return inst;
}

TEST_F(PluginTest, InitStartsTheReconnectTimerAndReportsAtOnce)
{
    PluginInstance *inst = create("Storage", {{"upload_url", "file:///tmp"}});
    plugin_initialize(inst);
    // The report is there before the loop has run, so a successful INIT means that connecting has
    // begun, not that a buffer exists.
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].command, INIT);
    EXPECT_FALSE(reports.reports()[0].failed);
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    ASSERT_EQ(timer_requests_for(on_reconnect_timer).size(), 1u);
    EXPECT_EQ(timer_requests_for(on_reconnect_timer)[0].interval_ms, 1000u);

    // A second INIT while connecting keeps the running timer.
    const guint timer = inst->reconnect_timer.get();
    plugin_initialize(inst);
    // The same source id, together with a single recorded request, shows that the timer was
    // neither replaced nor doubled. The second INIT is still reported as a success of its own
    // command, which makes two reports.
    EXPECT_EQ(inst->reconnect_timer.get(), timer);
    EXPECT_EQ(timer_requests_for(on_reconnect_timer).size(), 1u);
    EXPECT_EQ(reports.reports().size(), 2u);
    ASSERT_TRUE(wait_connected(inst));
    // Two INITs must still lead to one buffer.
    EXPECT_EQ(sim->calls("Create").size(), 1u);
}

TEST_F(PluginTest, InitOnAnOnDemandInstanceStartsNothingAndStartMakesTheBuffer)
{
    PluginInstance *inst = on_demand_instance(*this);
    ASSERT_NE(inst, nullptr);
    // Checks the premise first: without the flag, INIT would start the timer and the rest of the
    // test would mean nothing.
    ASSERT_EQ(inst->buffer_on_demand, 1);
    plugin_initialize(inst);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_FALSE(reports.reports()[0].failed);
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_TRUE(timer_requests_for(on_reconnect_timer).empty());
    run_for(40); // four ticks' worth
    EXPECT_TRUE(sim->calls("Create").empty());

    UniqueTable params = host_table({{"camera", "1"}});
    plugin_start(inst, params.get());
    EXPECT_TRUE(inst->reconnect_timer.pending());
    // START is reported from the loop, once the tick has made the buffer and PlayAt has been
    // answered. INIT's report is the first of the two waited for.
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(reports.reports()[1].command, START);
    EXPECT_FALSE(reports.reports()[1].failed);
    EXPECT_EQ(sim->calls("Create").size(), 1u);
    EXPECT_EQ(sim->calls("PlayAt").size(), 1u);
}

TEST_F(PluginTest, InitWithABufferWarnsAndStartsNoTimer)
{
    LogCapture log;
    PluginInstance *inst = connected();
    // Drops the requests made while the instance was connecting, so that the check below sees only
    // what INIT itself asks for.
    clear_timer_requests();
    plugin_initialize(inst);
    EXPECT_EQ(log.count("Buffer proxy unexpectedly already existed. Not starting reconnect timer"),
              1);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_FALSE(reports.reports()[0].failed);
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_TRUE(timer_requests_for(on_reconnect_timer).empty());
    EXPECT_TRUE(inst->buffer.connected());
}

TEST_F(PluginTest, InitStopsAStartWaitingToRetry)
{
    LogCapture log;
    PluginInstance *inst = connected();
    sim->script("PlayAt", qv::sim::Answer::retry(1));
    // Set only after the instance is connected, or the reconnect ticks would be slowed as well.
    // The retry then stays pending for the whole test and cannot fire before INIT stops it.
    set_timer_scale(1000); // the retry would wait 10 s
    UniqueTable params = host_table({});
    plugin_start(inst, params.get());
    // plugin_start returns before PlayAt is answered, so the loop has to run until the retry
    // answer has set the timer.
    ASSERT_TRUE(run_until([inst] { return inst->retry_timer.pending(); }));
    plugin_initialize(inst);
    EXPECT_FALSE(inst->retry_timer.pending());
    for (const auto &m : log.messages(G_LOG_LEVEL_WARNING))
        EXPECT_EQ(m.find("could not stop retry timer"), std::string::npos) << m;
    // INIT's report is the only one: the START that was waiting for its retry gets none here, and
    // PlayAt is not sent again.
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].command, INIT);
    EXPECT_EQ(sim->calls("PlayAt").size(), 1u);
}

} // namespace
