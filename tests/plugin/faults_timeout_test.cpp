// Answers held until the call's time-out, reached through the test
// process's time-out seam (30000 ms asked for, run as 120 ms), then sent
// late; and the two calls without a time-out, Reset and ABORT's request,
// which end only when their buffer is lost or DESTROY drops it.
#include "tests/plugin/faults_support.h"

using namespace qv;
using namespace qv::test;

namespace {

using qv::sim::Answer;
using qv::test::PrintTo; // cases print by name

constexpr double kShortTimeouts = 0.004; // 30000 ms run as 120 ms

// The service refuses Destroy and keeps the buffer, so that a held call can
// still be answered late on the buffer's connection; the plugin drops its
// proxy all the same.
void keep_buffers_in_the_service_of(qv::sim::Simulator &sim)
{
    sim.script("Destroy", Answer::error("com.vexa.Streamer.Buffer.Error.Busy", "kept"));
}

struct TimeoutCase {
    const char *name;
    Call call;
    Reports reports;     // what the host receives once the time-out fired
    const char *warning; // a warning logged, or nullptr
};

class HeldUntilTimeout : public FaultTest, public ::testing::WithParamInterface<TimeoutCase> {};

TEST_P(HeldUntilTimeout, FailsAsTheBusSaysAndTheLateAnswerIsDropped)
{
    const TimeoutCase &c = GetParam();
    LogCapture log;
    PluginInstance *inst = prepare(c.call);
    ASSERT_NE(inst, nullptr);
    sim->script(member_of(c.call), Answer::held().times(1));
    keep_buffers_in_the_service_of(*sim);
    clear_call_records();
    reports.clear();
    // Who sends the late answer: the factory's connection, or the buffer's.
    const std::string answerer =
        is_factory_call(c.call) ? sim->unique_name() : inst->buffer.bus_name();

    set_call_timeout_scale(kShortTimeouts);
    issue(c.call, inst);
    // Seen once the synchronous call has returned, its time-out fired.
    auto held = sim->wait_for_calls(member_of(c.call), 1);
    ASSERT_EQ(held[0].outcome, "held");
    if (c.call == Call::DestroyRequest) {
        // DESTROY returned after one time-out: no synchronous Destroy after
        // a request the service left unanswered.
        EXPECT_TRUE(sim->calls("Destroy").empty());
    }
    if (c.call == Call::Create) {
        // Sent without blocking: the tick's timer waits for the answer, and
        // starts again once the time-out has failed the Create.
        EXPECT_FALSE(inst->reconnect_timer.pending());
        ASSERT_TRUE(run_until([&] { return inst->reconnect_timer.pending(); }));
    }
    ASSERT_TRUE(wait_reports(c.reports.size()));
    set_call_timeout_scale(1.0);
    const std::vector<int> asked = timeouts_of(member_of(c.call));
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], kCallTimeout);

    // The late answer reaches the connection and no handler.
    StrayReplies stray(answerer);
    sim->release(held[0].seq);
    ASSERT_TRUE(run_until([&] { return stray.count() == 1; }));
    drain();
    expect_reports(reports.reports(), c.reports);
    if (c.warning) {
        EXPECT_EQ(warnings_with(log, c.warning), 1) << c.warning;
    }
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_EQ(inst->ledger.broken(), 0);

    switch (c.call) {
    case Call::Create:
        // The next tick's Create made the buffer in use; the late one's is
        // left alone in the service.
        ASSERT_TRUE(wait_connected(inst));
        EXPECT_EQ(sim->buffers().size(), 2u);
        break;
    case Call::Validate:
        plugin_validate(inst);
        expect_reports(reports.reports(), {c.reports[0], succeeded(VALIDATE)});
        EXPECT_EQ(sim->calls("Validate").size(), 2u);
        break;
    case Call::PlayAt:
        // Fatal, nothing else pending: torn down without reconnecting.
        EXPECT_FALSE(inst->buffer.connected());
        EXPECT_FALSE(inst->reconnect_timer.pending());
        EXPECT_EQ(timeouts_of("Destroy"), std::vector<int>{kCallTimeout});
        break;
    case Call::DestroyRequest:
        // The buffer is destroyed all the same, asynchronously.
        EXPECT_FALSE(inst->buffer.connected());
        sim->wait_for_calls("Destroy", 1);
        EXPECT_EQ(timeouts_of("Destroy"), std::vector<int>{kCallTimeout});
        break;
    default:
        EXPECT_FALSE(inst->buffer.connected());
        EXPECT_EQ(timeouts_of("Destroy"), std::vector<int>{kCallTimeout});
        break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldUntilTimeout,
    ::testing::Values(
        TimeoutCase{"create", Call::Create, {succeeded(INIT)}, nullptr},
        TimeoutCase{"validate", Call::Validate, {bus_error(VALIDATE, DBUS_GERROR_NO_REPLY)}, nullptr},
        TimeoutCase{"play_at", Call::PlayAt, {bus_error(START, DBUS_GERROR_NO_REPLY)}, nullptr},
        TimeoutCase{"destroy_request", Call::DestroyRequest, {succeeded(DESTROY)},
                    "Failed to invoke Halt - Did not receive a reply"},
        TimeoutCase{"destroy", Call::Destroy, {succeeded(ABORT)},
                    "error when destroying: Did not receive a reply"}),
    CaseName());

enum class End {
    BufferLost, // the buffer's connection closes
    Destroy,    // DESTROY drops the buffer and resets the ledger
};

struct EndlessCase {
    const char *name;
    Call call;
    End end;
    Reports reports; // from the call on, through its end
};

class WithoutTimeout : public FaultTest, public ::testing::WithParamInterface<EndlessCase> {};

TEST_P(WithoutTimeout, EndsOnlyWhenItsBufferGoes)
{
    const EndlessCase &c = GetParam();
    PluginInstance *inst = prepare(c.call);
    sim->script(member_of(c.call), Answer::held().times(1));
    keep_buffers_in_the_service_of(*sim);
    clear_call_records();
    const std::string sender = inst->buffer.bus_name();

    set_call_timeout_scale(kShortTimeouts);
    issue(c.call, inst);
    auto held = sim->wait_for_calls(member_of(c.call), 1);
    EXPECT_EQ(timeouts_of(member_of(c.call)), std::vector<int>{kNoTimeout});
    run_for(200); // past any scaled time-out
    EXPECT_EQ(sim->calls(member_of(c.call))[0].outcome, "held");
    EXPECT_EQ(plugin_check_running(inst), c.call == Call::AbortRequest);
    EXPECT_EQ(reports.reports().size(), c.call == Call::Reset ? 1u : 0u);

    StrayReplies stray(sender);
    if (c.end == End::BufferLost) {
        sim->lose_buffer(buffer_path(inst));
        ASSERT_TRUE(qv::sim::Simulator::poll_until(
            [&] { return inst->buffer && sim->calls("Create").size() == 2; }));
    } else {
        plugin_destroy(inst);
        EXPECT_FALSE(inst->buffer.connected());
        // The held answer, now late, finds no handler.
        sim->release(held[0].seq);
        ASSERT_TRUE(run_until([&] { return stray.count() == 1; }));
    }
    ASSERT_TRUE(wait_reports(c.reports.size()));
    drain();
    expect_reports(reports.reports(), c.reports);
    EXPECT_FALSE(plugin_check_running(inst));
    EXPECT_EQ(inst->ledger.pending_count(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WithoutTimeout,
    ::testing::Values(
        EndlessCase{"reset_until_lost", Call::Reset, End::BufferLost, {succeeded(STOP)}},
        EndlessCase{"reset_until_destroy", Call::Reset, End::Destroy,
                    {succeeded(STOP), succeeded(DESTROY)}},
        EndlessCase{"abort_request_until_lost", Call::AbortRequest, End::BufferLost,
                    {crashed(ABORT)}},
        // DESTROY's own request goes out and is answered; ABORT ends with the
        // ledger's reset, without a report of its own.
        EndlessCase{"abort_request_until_destroy", Call::AbortRequest, End::Destroy,
                    {succeeded(DESTROY)}}),
    CaseName());

} // namespace
