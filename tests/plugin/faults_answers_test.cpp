// Answers the plugin must take as failures: a refusal, or a reply of the
// wrong signature, for each call; and answers that come after the instance
// moved on to STOP or ABORT.
#include "tests/plugin/faults_support.h"

using namespace qv;
using namespace qv::test;

namespace {

using qv::sim::Answer;
using qv::test::PrintTo; // cases print by name

constexpr const char *kBusy = "com.vexa.Streamer.Buffer.Error.Busy";

enum class After {
    Connected, // the instance has a buffer (again)
    Gone,      // no buffer, and no reconnect timer
};

struct AnswerCase {
    const char *name;
    Call call;
    Answer answer;
    Reports reports;     // from the call on
    After after;
    const char *warning; // logged once, or nullptr
};

class BadAnswer : public FaultTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(BadAnswer, FailsTheCommandAsTheTableSays)
{
    const AnswerCase &c = GetParam();
    LogCapture log;
    PluginInstance *inst = prepare(c.call);
    ASSERT_NE(inst, nullptr);
    sim->script(member_of(c.call), Answer(c.answer).times(1));
    issue(c.call, inst);
    ASSERT_TRUE(wait_reports(c.reports.size()));
    if (c.after == After::Connected) {
        ASSERT_TRUE(qv::sim::Simulator::poll_until([&] { return inst->buffer.connected(); }));
    }
    run_for(20);
    expect_reports(reports.reports(), c.reports);
    if (c.after == After::Gone) {
        EXPECT_FALSE(inst->buffer.connected());
        EXPECT_FALSE(inst->reconnect_timer.pending());
    }
    const size_t creates = c.call == Call::Create ? 2 : c.call == Call::Validate ? 0 : 1;
    EXPECT_EQ(sim->calls("Create").size(), creates);
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    if (c.warning) {
        EXPECT_EQ(warnings_with(log, c.warning), 1) << c.warning;
    }
    if (c.call != Call::DestroyRequest)
        expect_start_works(inst);
}

GVariant *one_string()
{
    return g_variant_new("(s)", "unexpected");
}

const char *const kTooMany = "Too many arguments in reply; expected 0, got 1";

INSTANTIATE_TEST_SUITE_P(
    Cases, BadAnswer,
    ::testing::Values(
        // A failed tick, not logged; the next one connects.
        AnswerCase{"create_refused", Call::Create, Answer::error(kBusy), {succeeded(INIT)},
                   After::Connected, nullptr},
        AnswerCase{"validate_wrong_signature", Call::Validate, Answer::reply(one_string()),
                   {bus_error(VALIDATE, DBUS_GERROR_INVALID_ARGS, kTooMany)}, After::Gone, nullptr},
        // A failure of the call itself: fatal, torn down without reconnecting.
        AnswerCase{"play_at_wrong_signature", Call::PlayAt, Answer::reply(one_string()),
                   {bus_error(START, DBUS_GERROR_INVALID_ARGS, kTooMany)}, After::Gone, nullptr},
        AnswerCase{"reset_wrong_signature", Call::Reset, Answer::reply(one_string()),
                   {succeeded(STOP), bus_error(STOP, DBUS_GERROR_INVALID_ARGS, kTooMany)},
                   After::Gone, nullptr},
        // ABORT destroys the buffer after any answer; its failure is not fatal.
        AnswerCase{"abort_request_wrong_signature", Call::AbortRequest, Answer::reply(one_string()),
                   {bus_error(ABORT, DBUS_GERROR_INVALID_ARGS, kTooMany)}, After::Gone, nullptr},
        AnswerCase{"destroy_request_wrong_signature", Call::DestroyRequest,
                   Answer::reply(one_string()), {succeeded(DESTROY)}, After::Gone,
                   "Failed to invoke Halt - Too many arguments in reply"},
        AnswerCase{"destroy_refused", Call::Destroy, Answer::error(kBusy, "not now"),
                   {succeeded(ABORT)}, After::Gone, "error when destroying: not now"},
        AnswerCase{"destroy_wrong_signature", Call::Destroy, Answer::reply(one_string()),
                   {succeeded(ABORT)}, After::Gone, "error when destroying: Too many arguments"}),
    CaseName());

struct LateCase {
    const char *name;
    Call held;    // the call whose answer comes late
    Answer answer; // how it is answered when released
    Call then;    // the command that moves the instance on meanwhile
    Reports reports;
    bool stray; // the late answer finds no call: its buffer proxy is gone
};

class LateAnswer : public FaultTest, public ::testing::WithParamInterface<LateCase> {};

TEST_P(LateAnswer, IsReportedOnlyWhileItsCallIsAlive)
{
    const LateCase &c = GetParam();
    LogCapture log; // the refused Destroy is logged
    PluginInstance *inst = connected_with_storage();
    const std::string owner = inst->buffer.bus_name();
    sim->script(member_of(c.held), Answer(c.answer).hold().times(1));
    // The service keeps a destroyed buffer, so that the held call can
    // still be answered.
    sim->script("Destroy", Answer::error(kBusy, "kept"));
    issue(c.held, inst);
    auto held = sim->wait_for_calls(member_of(c.held), 1);
    issue(c.then, inst);
    if (c.then == Call::AbortRequest) {
        ASSERT_TRUE(run_until([inst] { return !inst->buffer.connected(); }));
    }

    StrayReplies stray(owner);
    sim->release(held[0].seq);
    if (c.stray) {
        ASSERT_TRUE(run_until([&] { return stray.count() == 1; }));
    } else {
        ASSERT_TRUE(wait_reports(c.reports.size()));
    }
    run_for(20);
    expect_reports(reports.reports(), c.reports);
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_EQ(inst->ledger.broken(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LateAnswer,
    ::testing::Values(
        // STOP leaves the buffer: START is reported when PlayAt is answered.
        LateCase{"play_at_after_stop", Call::PlayAt, Answer(), Call::Reset,
                 {succeeded(STOP), succeeded(START)}, false},
        LateCase{"abort_request_after_stop", Call::AbortRequest, Answer(), Call::Reset,
                 {succeeded(STOP), succeeded(ABORT)}, false},
        // ABORT drops the buffer: START ends with the ledger's reset, and the
        // late answer, whatever it is, reaches no handler.
        LateCase{"play_at_after_abort", Call::PlayAt, Answer::error(kBusy), Call::AbortRequest,
                 {succeeded(ABORT)}, true},
        LateCase{"reset_after_abort", Call::Reset, Answer::error(kBusy), Call::AbortRequest,
                 {succeeded(STOP), succeeded(ABORT)}, true}),
    CaseName());

} // namespace
