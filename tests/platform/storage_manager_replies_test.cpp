// Setup and release requests of the storage manager stand-in: automatic and
// held replies, scripted failures, the reservation ledger and reset.
#include <gtest/gtest.h>

#include "tests/platform/storage_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace qv::test {
namespace {

using qv::test::PrintTo;

using sm::Op;
using sm::Outcome;

class Replies : public StorageManagerTest {};

// One kind of request with the outcome scripted for its first reply.
struct AutoReplyCase {
    const char *name;
    Op op;
    Outcome outcome;
};

class AutoReplies : public StorageManagerTest,
                    public ::testing::WithParamInterface<AutoReplyCase> {};

TEST_P(AutoReplies, ArriveOnceFromTheMainLoopWithTheScriptedOutcome)
{
    const AutoReplyCase &c = GetParam();
    sm::script_reply(c.op, c.outcome);
    ReplyRecorder rec;

    ASSERT_TRUE(rec.request(c.op, "disk1", "client-a"));
    EXPECT_TRUE(rec.replies.empty()) << "no reply inside the call";
    auto pending = sm::pending_replies();
    ASSERT_EQ(pending.size(), 1u);
    EXPECT_EQ(pending[0].op, c.op);
    EXPECT_EQ(pending[0].storage_id, "disk1");
    EXPECT_EQ(pending[0].client_name, "client-a");
    EXPECT_FALSE(pending[0].held);

    drain();
    ASSERT_EQ(rec.replies.size(), 1u);
    EXPECT_EQ(rec.replies[0].op, c.op);
    EXPECT_EQ(rec.replies[0].ok, c.outcome.ok);
    EXPECT_EQ(rec.replies[0].message, c.outcome.message);
    // A GQuark of 0 stands for no error; the recorder stores it when the reply carries none.
    EXPECT_EQ(rec.replies[0].domain, c.outcome.ok ? 0 : sm::error_domain());
    EXPECT_EQ(rec.replies[0].unused, nullptr);
    EXPECT_TRUE(sm::pending_replies().empty());

    drain();
    EXPECT_EQ(rec.replies.size(), 1u) << "a reply comes exactly once";

    // The script was used up: the next reply has the default outcome.
    ASSERT_TRUE(rec.request(c.op, "disk1", "client-a"));
    drain();
    ASSERT_EQ(rec.replies.size(), 2u);
    // In the failure rows this shows that the scripted failure did not stay in force.
    EXPECT_TRUE(rec.replies[1].ok);
}

INSTANTIATE_TEST_SUITE_P(
    , AutoReplies,
    ::testing::Values(AutoReplyCase{"setup_ok", Op::SetupAsync, Outcome::success()},
                      AutoReplyCase{"setup_failed", Op::SetupAsync, Outcome::failure("no space")},
                      AutoReplyCase{"release_ok", Op::ReleaseAsync, Outcome::success()},
                      AutoReplyCase{"release_failed", Op::ReleaseAsync,
                                    Outcome::failure("share busy")}),
    CaseName());

TEST_F(Replies, AutomaticRepliesFollowTheOrderOfTheRequests)
{
    ReplyRecorder first, second, third;
    ASSERT_TRUE(first.request(Op::SetupAsync, "disk1", "a"));
    ASSERT_TRUE(second.request(Op::ReleaseAsync, "disk2", "b"));
    ASSERT_TRUE(third.request(Op::SetupAsync, "disk3", "c"));

    std::vector<int> order;
    // Each dispatch delivers one item; note who has answered after each.
    while (order.size() < 3 && g_main_context_iteration(nullptr, FALSE)) {
        // The search keeps a recorder from being noted twice on later passes. The iteration does
        // not block, so a lost reply ends the loop with a short list instead of hanging it.
        if (first.replies.size() == 1 && std::find(order.begin(), order.end(), 1) == order.end())
            order.push_back(1);
        if (second.replies.size() == 1 && std::find(order.begin(), order.end(), 2) == order.end())
            order.push_back(2);
        if (third.replies.size() == 1 && std::find(order.begin(), order.end(), 3) == order.end())
            order.push_back(3);
    }
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
}

TEST_F(Replies, HeldRepliesWaitForTheTestAndAreAnsweredOnce)
{
    // Without an op, the mode applies to setup and release alike.
    sm::set_reply_mode(sm::ReplyMode::Held);
    ReplyRecorder rec;
    ASSERT_TRUE(rec.request(Op::SetupAsync, "disk1", "a"));
    ASSERT_TRUE(rec.request(Op::ReleaseAsync, "disk1", "a"));
    // Shows that the main loop does not deliver held replies.
    drain();
    EXPECT_TRUE(rec.replies.empty());

    auto pending = sm::pending_replies();
    ASSERT_EQ(pending.size(), 2u);
    EXPECT_TRUE(pending[0].held);
    EXPECT_EQ(pending[0].op, Op::SetupAsync);
    EXPECT_EQ(pending[1].op, Op::ReleaseAsync);
    EXPECT_EQ(pending[0].user_data, &rec);

    // Answers the younger request first: an id picks its reply regardless of age. The handler has
    // run by the time answer() returns, so no drain is needed.
    ASSERT_TRUE(sm::answer(pending[1].id, Outcome::failure("device busy")));
    ASSERT_EQ(rec.replies.size(), 1u);
    EXPECT_EQ(rec.replies[0].op, Op::ReleaseAsync);
    EXPECT_FALSE(rec.replies[0].ok);
    EXPECT_EQ(rec.replies[0].message, "device busy");

    EXPECT_FALSE(sm::answer(pending[1].id, Outcome::success())) << "answered already";
    // One setup is left, so the first call takes it and the second finds nothing.
    EXPECT_TRUE(sm::answer_oldest(Op::SetupAsync, Outcome::success()));
    EXPECT_FALSE(sm::answer_oldest(Op::SetupAsync, Outcome::success()));
    drain();
    ASSERT_EQ(rec.replies.size(), 2u);
    EXPECT_TRUE(rec.replies[1].ok);
    EXPECT_TRUE(sm::pending_replies().empty());
}

TEST_F(Replies, HoldingOneKindLeavesTheOtherAutomatic)
{
    // This overload changes one op and leaves the other in its current mode.
    sm::set_reply_mode(Op::ReleaseAsync, sm::ReplyMode::Held);
    ReplyRecorder rec;
    ASSERT_TRUE(rec.request(Op::SetupAsync, "disk1", "a"));
    ASSERT_TRUE(rec.request(Op::ReleaseAsync, "disk1", "a"));
    drain();
    ASSERT_EQ(rec.replies.size(), 1u);
    EXPECT_EQ(rec.replies[0].op, Op::SetupAsync);
    ASSERT_EQ(sm::pending_replies().size(), 1u);
    EXPECT_EQ(sm::pending_replies()[0].op, Op::ReleaseAsync);
}

TEST_F(Replies, DroppedRepliesAreNeverCalled)
{
    sm::set_reply_mode(Op::SetupAsync, sm::ReplyMode::Held);
    ReplyRecorder rec;
    ASSERT_TRUE(rec.request(Op::SetupAsync, "disk1", "a"));   // held
    ASSERT_TRUE(rec.request(Op::ReleaseAsync, "disk1", "a")); // queued automatic reply
    // Takes away both kinds of pending reply, the held one and the one already queued for the main
    // loop.
    sm::drop_pending_replies();
    EXPECT_TRUE(sm::pending_replies().empty());
    drain();
    EXPECT_TRUE(rec.replies.empty());
    EXPECT_FALSE(sm::answer_oldest(Op::SetupAsync, Outcome::success()));
}

TEST_F(Replies, ResetCallsNothingThatWasOutstanding)
{
    // From here to the reset the test leaves one of each thing outstanding: a held reply, an
    // automatic reply, a subscription and a queued status.
    sm::set_reply_mode(Op::SetupAsync, sm::ReplyMode::Held);
    ReplyRecorder rec;
    StatusRecorder status;
    ASSERT_GT(status.subscribe("disk1"), 0);
    ASSERT_TRUE(rec.request(Op::SetupAsync, "disk1", "a"));
    ASSERT_TRUE(rec.request(Op::ReleaseAsync, "disk1", "a"));
    sm::emit_status({.storage_id = "disk1"});
    ASSERT_EQ(sm::queued_events(), 1u);

    sm::reset();
    // Drained after the reset, so that anything still queued on the main loop would show up in the
    // recorders.
    drain();
    EXPECT_TRUE(rec.replies.empty());
    EXPECT_TRUE(status.seen.empty());
    EXPECT_TRUE(sm::subscriptions().empty());
    EXPECT_TRUE(sm::pending_replies().empty());
    EXPECT_EQ(sm::queued_events(), 0u);
    // Has to come before the next request, which is logged again.
    EXPECT_TRUE(sm::calls().empty());

    // Defaults are back: replies are automatic again.
    ASSERT_TRUE(rec.request(Op::SetupAsync, "disk1", "a"));
    drain();
    EXPECT_EQ(rec.replies.size(), 1u);
}

struct StartFailureCase {
    const char *name;
    Op op;
};

class RequestFailures : public StorageManagerTest,
                        public ::testing::WithParamInterface<StartFailureCase> {};

TEST_P(RequestFailures, SetTheErrorAndStartNothing)
{
    const Op op = GetParam().op;
    sm::script_request_failure(op, "manager not ready");
    ReplyRecorder rec;
    std::string message;
    EXPECT_FALSE(rec.request(op, "disk1", "a", &message));
    EXPECT_EQ(message, "manager not ready");
    EXPECT_TRUE(sm::pending_replies().empty());
    drain();
    EXPECT_TRUE(rec.replies.empty());

    // Without an error location the failure is just the result.
    sm::script_request_failure(op, "again");
    // Calls the functions directly, because request() passes an error location each time.
    const gboolean started =
        op == Op::SetupAsync
            ? storage_manager_setup_async("disk1", "a", ".", ReplyRecorder::on_setup, nullptr,
                                          &rec, nullptr)
            : storage_manager_release_async("disk1", "a", ".", ReplyRecorder::on_release,
                                            nullptr, &rec, nullptr);
    EXPECT_FALSE(started);

    // Two scripted failures met two requests, so the third one starts.
    EXPECT_TRUE(rec.request(op, "disk1", "a")) << "each scripted failure is used once";
    drain();
    EXPECT_EQ(rec.replies.size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(, RequestFailures,
                         ::testing::Values(StartFailureCase{"setup", Op::SetupAsync},
                                           StartFailureCase{"release", Op::ReleaseAsync}),
                         CaseName());

struct BadRequestCase {
    const char *name;
    const char *storage_id;
    const char *client_name;
    const char *options;
    // False passes a null handler, so there is nobody to reply to.
    bool reply;
    // True passes a non-null pointer where the call requires null.
    bool reserved;
};

class BadRequests : public StorageManagerTest,
                    public ::testing::WithParamInterface<BadRequestCase> {};

TEST_P(BadRequests, AreRefusedWithACriticalAndAnError)
{
    const BadRequestCase &c = GetParam();
    LogCapture log;
    log.expect_critical("storage_manager_setup_async");
    ReplyRecorder rec;
    // Serves just as some non-null address for the reserved argument.
    int reserved_target = 0;
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(storage_manager_setup_async(
        c.storage_id, c.client_name, c.options, c.reply ? ReplyRecorder::on_setup : nullptr,
        c.reserved ? &reserved_target : nullptr, &rec, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(log.messages(G_LOG_LEVEL_CRITICAL).size(), 1u);
    drain();
    EXPECT_TRUE(rec.replies.empty());
    auto calls = sm::calls(Op::SetupAsync);
    // A refused call is still logged, with its result, so a test can tell it from a call that was
    // not made.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].reserved_null, !c.reserved);
    EXPECT_EQ(calls[0].result, FALSE);
}

// Each row breaks one argument and keeps the others valid, so one critical message is expected.
INSTANTIATE_TEST_SUITE_P(
    , BadRequests,
    ::testing::Values(BadRequestCase{"no_storage_id", nullptr, "a", ".", true, false},
                      BadRequestCase{"no_client_name", "disk1", nullptr, ".", true, false},
                      BadRequestCase{"no_options", "disk1", "a", nullptr, true, false},
                      BadRequestCase{"no_reply", "disk1", "a", ".", false, false},
                      BadRequestCase{"reserved_given", "disk1", "a", ".", true, true}),
    CaseName());

TEST_F(Replies, CallsAreLoggedWithTheirArguments)
{
    ReplyRecorder rec;
    ASSERT_TRUE(rec.request(Op::SetupAsync, "disk1", "client-a"));
    ASSERT_TRUE(storage_manager_release_async("disk1", "client-a", ".", ReplyRecorder::on_release,
                                              nullptr, &rec, nullptr));
    // The third value is whether the reserved argument was null, the fourth whether an error
    // location was given. request() gives one and the direct release call does not, hence true and
    // then false.
    const std::vector<sm::Call> expected{
        {Op::SetupAsync, {"disk1", "client-a", "."}, true, true, &rec, TRUE},
        {Op::ReleaseAsync, {"disk1", "client-a", "."}, true, false, &rec, TRUE},
    };
    EXPECT_EQ(sm::calls(), expected);
    // Both replies are delivered while rec still exists. The log was complete before that, as
    // calls are logged when made.
    drain();
}

struct LedgerStep {
    Op op;
    const char *storage_id;
    const char *client_name;
    Outcome outcome;
};

struct LedgerCase {
    const char *name;
    std::vector<LedgerStep> steps;
    std::vector<sm::Reservation> left;
    // Releases confirmed without a reservation of that storage and client to take off.
    int unmatched;
};

class Ledger : public StorageManagerTest, public ::testing::WithParamInterface<LedgerCase> {};

TEST_P(Ledger, CountsConfirmedReservationsPerStorageAndClient)
{
    const LedgerCase &c = GetParam();
    ReplyRecorder rec;
    for (const LedgerStep &step : c.steps) {
        // One script per request in the same order, so each step gets its own outcome although the
        // replies are delivered after the loop.
        sm::script_reply(step.op, step.outcome);
        ASSERT_TRUE(rec.request(step.op, step.storage_id, step.client_name));
    }
    EXPECT_TRUE(sm::reservations().empty()) << "nothing counts before its reply";
    drain();
    ASSERT_EQ(rec.replies.size(), c.steps.size());
    EXPECT_EQ(sm::reservations(), c.left);
    EXPECT_EQ(sm::unmatched_releases(), c.unmatched);
}

// Defined ahead of the table in this file, so both are initialised before the table copies them.
const Outcome ok = Outcome::success();
const Outcome failed = Outcome::failure("refused");

// Setting up d1 for a twice gives one entry with count 2, not two entries. Releasing d1 as b finds
// no entry for that pair, so a keeps its 1 and the release counts as unmatched. Failed replies
// change neither the entries nor the unmatched count.
INSTANTIATE_TEST_SUITE_P(
    , Ledger,
    ::testing::Values(
        LedgerCase{"setup_alone", {{Op::SetupAsync, "d1", "a", ok}}, {{"d1", "a", 1}}, 0},
        LedgerCase{"setup_then_release",
                   {{Op::SetupAsync, "d1", "a", ok}, {Op::ReleaseAsync, "d1", "a", ok}},
                   {},
                   0},
        LedgerCase{"one_entry_per_storage_and_client",
                   {{Op::SetupAsync, "d1", "a", ok},
                    {Op::SetupAsync, "d1", "b", ok},
                    {Op::SetupAsync, "d2", "a", ok},
                    {Op::SetupAsync, "d1", "a", ok}},
                   {{"d1", "a", 2}, {"d1", "b", 1}, {"d2", "a", 1}},
                   0},
        LedgerCase{"release_under_another_name",
                   {{Op::SetupAsync, "d1", "a", ok}, {Op::ReleaseAsync, "d1", "b", ok}},
                   {{"d1", "a", 1}},
                   1},
        LedgerCase{"failed_setup_reserves_nothing", {{Op::SetupAsync, "d1", "a", failed}}, {}, 0},
        LedgerCase{"failed_release_keeps_the_reservation",
                   {{Op::SetupAsync, "d1", "a", ok}, {Op::ReleaseAsync, "d1", "a", failed}},
                   {{"d1", "a", 1}},
                   0}),
    CaseName());

TEST_F(Replies, HeldAnswersUpdateTheLedgerWhenGiven)
{
    sm::set_reply_mode(sm::ReplyMode::Held);
    ReplyRecorder rec;
    ASSERT_TRUE(rec.request(Op::SetupAsync, "d1", "a"));
    drain();
    EXPECT_TRUE(sm::reservations().empty());
    // The ledger is updated within this call; the check that follows needs no drain.
    ASSERT_TRUE(sm::answer_oldest(Op::SetupAsync, Outcome::success()));
    EXPECT_EQ(sm::reservations(), (std::vector<sm::Reservation>{{"d1", "a", 1}}));
    ASSERT_TRUE(rec.request(Op::ReleaseAsync, "d1", "a"));
    ASSERT_TRUE(sm::answer_oldest(Op::ReleaseAsync, Outcome::success()));
    // An entry whose count falls to 0 is removed rather than kept with a zero count.
    EXPECT_TRUE(sm::reservations().empty());
}

struct OpenCloseCase {
    const char *name;
    std::vector<gint32> open_script;
    std::vector<gint32> close_script;
    std::vector<gint32> opens;  // results of successive opens
    std::vector<gint32> closes; // results of successive closes, after the opens
    // Successful opens less successful closes; failed calls do not count.
    int balance;
};

class OpenClose : public StorageManagerTest,
                  public ::testing::WithParamInterface<OpenCloseCase> {};

TEST_P(OpenClose, FollowTheScriptThenTheDefault)
{
    const OpenCloseCase &c = GetParam();
    // Open and close have separate scripts, each used up in the order given here.
    for (gint32 r : c.open_script)
        sm::script_open(r);
    for (gint32 r : c.close_script)
        sm::script_close(r);
    std::vector<gint32> opens, closes;
    for (std::size_t i = 0; i < c.opens.size(); ++i)
        opens.push_back(storage_manager_open());
    for (std::size_t i = 0; i < c.closes.size(); ++i)
        closes.push_back(storage_manager_close());
    EXPECT_EQ(opens, c.opens);
    EXPECT_EQ(closes, c.closes);
    EXPECT_EQ(sm::open_balance(), c.balance);
    EXPECT_EQ(sm::calls(Op::Open).size(), c.opens.size());
}

// The first row opens twice and closes once: 2 - 1 = 1. The second has one success after two
// scripted zeros, and the close brings it to 0. In the third the close returns 0, so the balance
// stays at 1.
INSTANTIATE_TEST_SUITE_P(
    , OpenClose,
    ::testing::Values(OpenCloseCase{"defaults", {}, {}, {1, 1}, {1}, 1},
                      OpenCloseCase{"fails_twice_then_opens", {0, 0}, {}, {0, 0, 1}, {1}, 0},
                      OpenCloseCase{"failed_close_keeps_it_open", {}, {0}, {1}, {0}, 1}),
    CaseName());

} // namespace
} // namespace qv::test
