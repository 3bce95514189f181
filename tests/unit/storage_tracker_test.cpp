// The storage tracker: readiness, the abort-type decision, notifications,
// reservation and release of a share, destroy and free.
#include "tests/unit/tracker_fixture.h"

#include <unistd.h>

#include "platform/host.h"
#include "base/unique.h"
#include "tests/support/case_table.h"

using namespace qv::test;
using qv::test::PrintTo;

namespace {

// Rebuilds the client name that the tracker must send with its setup and release requests. It
// contains the process id and the tracker's own address, so two live trackers never share a name.
// The text has to match the tracker's format exactly, because the requests are compared argument
// by argument.
std::string client_name(StorageTracker *t)
{
    // The buffer is freed on return, after the std::string result has been built from it.
    g_autofree char *name = g_strdup_printf("action_engine_plugin_quorvale_%ld_%p",
                                            static_cast<long>(getpid()), static_cast<void *>(t));
    return name;
}

// Picks the setup and release requests out of the fake manager's call log, in the order they were
// made. The log also holds opens, lookups and subscriptions, which would upset the counts and
// indexes used below. A request that failed to start is counted too.
std::vector<sm::Call> requests()
{
    std::vector<sm::Call> out;
    for (const auto &c : sm::calls())
        if (c.op == sm::Op::SetupAsync || c.op == sm::Op::ReleaseAsync)
            out.push_back(c);
    return out;
}

} // namespace

TEST_F(TrackerTest, NeedsExactlyOneIdAndAllocatesNothingOtherwise)
{
    EXPECT_EQ(storage_new(nullptr, nullptr, "path"), nullptr);
    // Giving both ids is refused just like giving none.
    EXPECT_EQ(storage_new("share", "disk", "path"), nullptr);
    // The empty log shows that the refused calls returned before they reached the storage manager.
    EXPECT_TRUE(sm::calls().empty());
    // A null tracker counts as ready and free of problems, so a caller without storage can ask
    // without a check of its own.
    EXPECT_TRUE(storage_is_ready(nullptr));
    EXPECT_FALSE(storage_is_problematic(nullptr));
}

TEST_F(TrackerTest, NewTrackerIsHaltAndNotProblematicBeforeAnyStatus)
{
    StorageTracker *t = local_tracker();
    EXPECT_FALSE(storage_is_problematic(t));
    // "Halt" is also the answer when nothing is wrong, so the abort type means something only
    // together with storage_is_problematic().
    EXPECT_STREQ(storage_get_abort_type(t), "Halt");
    auto subs = sm::calls(sm::Op::Subscribe);
    ASSERT_EQ(subs.size(), 1u);
    EXPECT_EQ(subs[0].args[0], "disk0");
    EXPECT_TRUE(subs[0].reserved_null);
}

TEST_F(TrackerTest, LocalReadinessAsksTheRecordingIndex)
{
    StorageTracker *t = local_tracker();
    struct {
        bool ready, writable, expected;
    } cases[] = {{false, false, false}, {true, false, false}, {false, true, false}, {true, true, true}};
    for (const auto &c : cases) {
        ri::set_ready("disk0", c.ready);
        ri::set_writable("disk0", c.writable);
        // Cleared in each round, so that the count below covers this round's single question.
        ri::clear_calls();
        EXPECT_EQ(storage_is_ready(t) != FALSE, c.expected) << c.ready << c.writable;
        // Writability is asked only of a ready storage.
        EXPECT_EQ(ri::calls(ri::Op::IsWritable).size(), c.ready ? 1u : 0u);
    }
    // A storage in trouble is not ready, whatever the index says.
    sm::StatusFlags f;
    f.storage_id = "disk0";
    // The last case left the index ready and writable, so only this status can turn the answer to
    // FALSE.
    f.halt_flag_a = true;
    emit(f);
    EXPECT_FALSE(storage_is_ready(t));
}

TEST_F(TrackerTest, ShareIsReadyOnceItsUrlIsBuiltWithoutAskingTheIndex)
{
    // Held replies keep the setup outstanding until the test answers it, which makes the state
    // between request and reply visible.
    sm::set_reply_mode(sm::ReplyMode::Held);
    StorageTracker *t = share_tracker();
    EXPECT_FALSE(storage_is_ready(t));
    sm::StatusFlags f = share_status();
    f.path.reset(); // no path: no URL
    emit(f);
    EXPECT_FALSE(storage_is_ready(t));
    EXPECT_TRUE(events.empty());

    emit(share_status());
    // The notification with false carries the finished URL: the share's path, then the upload
    // directory, then a closing slash.
    EXPECT_EQ(events, (std::vector<Notification>{{false, "file:///mnt/share/clips/"}}));
    // The setup that the status started is still outstanding.
    EXPECT_FALSE(storage_is_ready(t));
    ASSERT_TRUE(wait_held(sm::Op::SetupAsync, 1));
    // The reply is handled before answer_oldest() returns, so the checks can follow without
    // running the main loop.
    ASSERT_TRUE(sm::answer_oldest(sm::Op::SetupAsync, sm::Outcome::success()));
    // Drops what earlier questions may have logged. The empty lists below then prove that a
    // share's readiness never consults the recording index.
    ri::clear_calls();
    EXPECT_TRUE(storage_is_ready(t));
    EXPECT_TRUE(ri::calls(ri::Op::IsReady).empty());
    EXPECT_TRUE(ri::calls(ri::Op::IsWritable).empty());

    // The URL is built once: a later path changes nothing.
    sm::StatusFlags other = share_status();
    other.path = "/mnt/elsewhere";
    emit(other);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(TrackerTest, UrlWithoutUploadPathHasAnEmptyDirectory)
{
    share_tracker(nullptr);
    emit(share_status());
    // The directory is put between two slashes even when there is none: "/mnt/share" + "/" + "" +
    // "/" gives the double slash at the end.
    EXPECT_EQ(events, (std::vector<Notification>{{false, "file:///mnt/share//"}}));
}

// One status and all that it must cause in a new tracker. The rows set only the flags under test;
// the test body adds the storage id.
struct DecisionCase {
    const char *name;
    sm::StatusFlags flags;
    const char *abort_type;
    bool problematic;
    std::vector<Notification> events; // from severity 0, after the URL
};

// Uses WithParamInterface rather than TestWithParam, since TrackerTest already brings in the
// ::testing::Test base and a second one would be ambiguous.
class DecisionTable : public TrackerTest, public ::testing::WithParamInterface<DecisionCase> {};

TEST_P(DecisionTable, SetsSeverityRequestAndNotifies)
{
    const DecisionCase &c = GetParam();
    StorageTracker *t = local_tracker();
    // Copied because the parameter is const and shared by the whole row.
    sm::StatusFlags f = c.flags;
    f.storage_id = "disk0";
    emit(f);
    EXPECT_STREQ(storage_get_abort_type(t), c.abort_type);
    EXPECT_EQ(storage_is_problematic(t) != FALSE, c.problematic);
    // A single status reaches a tracker that starts at severity 0, so the list holds the full
    // reaction to it, in order.
    EXPECT_EQ(events, c.events);
}

// Builds the flags inside one expression, so that a row can stay a plain initializer. The default
// flags describe a usable storage, as the "usable" row shows, and each lambda changes just what
// its row is about. The lambdas must not capture, or they would not convert to the function
// pointer.
sm::StatusFlags with(void (*set)(sm::StatusFlags &))
{
    sm::StatusFlags f;
    set(f);
    return f;
}

// The single notification for a rise in severity. It carries no URL, which shows here as "(null)".
const std::vector<Notification> kRise = {{true, "(null)"}};
// A storage that is not writable is reported once for that problem and once more for the rise in
// severity. Both read "(null)" here because a local tracker has no URL.
const std::vector<Notification> kProblemAndRise = {{true, "(null)"}, {true, "(null)"}};

INSTANTIATE_TEST_SUITE_P(
    Rows, DecisionTable,
    ::testing::Values(
        DecisionCase{"usable", with([](sm::StatusFlags &) {}), "Halt", false, {}},
        DecisionCase{"abort_a", with([](sm::StatusFlags &f) { f.abort_flag_a = true; }), "Abort",
                     true, kRise},
        DecisionCase{"abort_c", with([](sm::StatusFlags &f) { f.abort_flag_c = true; }), "Abort",
                     true, kRise},
        DecisionCase{"abort_b_wins_over_release",
                     with([](sm::StatusFlags &f) {
                         // Together with the row "gone_released" this fixes the precedence: a
                         // release request can turn an unavailable storage into "Halt", but it
                         // does not soften an abort flag.
                         f.abort_flag_b = true;
                         f.release_requested = true;
                     }),
                     "Abort", true, kRise},
        DecisionCase{"gone_released",
                     with([](sm::StatusFlags &f) {
                         // Unavailable alone means "Abort", as in the row "gone". With a release
                         // requested as well, the answer becomes "Halt".
                         f.available = false;
                         f.release_requested = true;
                     }),
                     "Halt", true, kRise},
        DecisionCase{"gone", with([](sm::StatusFlags &f) { f.available = false; }), "Abort", true,
                     kRise},
        DecisionCase{"halt_b", with([](sm::StatusFlags &f) { f.halt_flag_b = true; }), "Halt", true,
                     kRise},
        DecisionCase{"not_writable", with([](sm::StatusFlags &f) { f.not_writable = true; }),
                     "Abort", true, kProblemAndRise},
        DecisionCase{"not_writable_but_halt",
                     with([](sm::StatusFlags &f) {
                         // The halt flag outranks the missing write access. The type is "Halt"
                         // instead of "Abort", and the extra problem notification is not sent, so
                         // one event remains instead of two.
                         f.not_writable = true;
                         f.halt_flag_a = true;
                     }),
                     "Halt", true, kRise}),
    [](const auto &param) { return std::string(param.param.name); });

TEST_F(TrackerTest, FallingSeverityIsNotReportedAndTheShareIsSetUpAgain)
{
    share_tracker();
    sm::StatusFlags bad = share_status();
    bad.abort_flag_a = true;
    emit(bad);
    // Row 1 does not stop a setup of an available, writable share.
    ASSERT_TRUE(run_until([] { return sm::reservations().size() == 1; }));
    // Forgets the URL and the rise to the abort severity, so that the list shows only what the
    // return to a good status causes.
    events.clear();
    emit(share_status());
    EXPECT_TRUE(events.empty());
}

TEST_F(TrackerTest, NotWritableShareGetsTwoProblemNotificationsAndNoSetup)
{
    share_tracker();
    sm::StatusFlags f = share_status();
    f.not_writable = true;
    emit(f);
    // The order matters: the URL is announced first, so the problem notification can already carry
    // it. The notification for the rise in severity has no URL even though the tracker knows one
    // by now.
    EXPECT_EQ(events, (std::vector<Notification>{{false, "file:///mnt/share/clips/"},
                                                 {true, "file:///mnt/share/clips/"},
                                                 {true, "(null)"}}));
    // Gives a setup that was wrongly started the time to appear in the log before it is read.
    drain();
    EXPECT_TRUE(requests().empty());
}

TEST_F(TrackerTest, LocalTrackerNeverReservesOrBuildsAUrl)
{
    StorageTracker *t = local_tracker();
    sm::StatusFlags f;
    f.storage_id = "disk0";
    // The path is given on purpose. A missing URL is then due to the tracker being local, not to a
    // status without a path.
    f.path = "/mnt/disk0";
    emit(f);
    // Going away and coming back would make a share tracker release and set up again; a local one
    // must stay silent throughout.
    f.available = false;
    emit(f);
    f.available = true;
    emit(f);
    storage_destroy(t, on_destroyed, this);
    // There is no reservation to give back, so the callback runs inside storage_destroy() itself.
    EXPECT_EQ(destroyed, 1); // at once
    EXPECT_FALSE(destroy_error);
    run_for(30);
    EXPECT_TRUE(requests().empty());
    for (const auto &e : events)
        EXPECT_EQ(e.url, "(null)");
}

TEST_F(TrackerTest, SetupAndReleaseUseOneClientNameAndLeaveNoReservation)
{
    StorageTracker *t = share_tracker();
    emit(share_status());
    ASSERT_TRUE(run_until([] { return sm::reservations().size() == 1; }));
    storage_destroy(t, on_destroyed, this);
    // A reserved share must be released first, so the callback comes only after the loop has
    // delivered the release reply.
    ASSERT_TRUE(run_until([this] { return destroyed == 1; }));
    EXPECT_FALSE(destroy_error);
    EXPECT_TRUE(sm::reservations().empty());
    // A release with other arguments than its setup would count as unmatched and leave the
    // reservation standing.
    EXPECT_EQ(sm::unmatched_releases(), 0);

    auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].op, sm::Op::SetupAsync);
    EXPECT_EQ(reqs[1].op, sm::Op::ReleaseAsync);
    for (const auto &r : reqs) {
        // Both requests must carry the same three arguments: the mapped disk id, the client name
        // and ".".
        EXPECT_EQ(r.args, (std::vector<std::string>{"disk1", client_name(t), "."}));
        EXPECT_TRUE(r.reserved_null);
    }
}

TEST_F(TrackerTest, FailedSetupAndReleaseAreLoggedAndRetriedEverySecond)
{
    LogCapture log;
    StorageTracker *t = share_tracker();
    // The first attempt fails in the call itself, the second in its reply, and the third succeeds.
    // The two kinds of failure are logged with different texts: "initialize setup" for the call
    // and "setup" for the reply.
    sm::script_request_failure(sm::Op::SetupAsync, "busy");
    sm::script_reply(sm::Op::SetupAsync, sm::Outcome::failure("refused"));
    emit(share_status());
    ASSERT_TRUE(run_until([] { return sm::reservations().size() == 1; }));
    EXPECT_EQ(log.count("Could not initialize setup storage 'disk1', error: busy"), 1);
    EXPECT_EQ(log.count("Could not setup storage 'disk1', error: refused"), 1);

    // The release goes through the same three steps, and the destroy callback has to wait until
    // the last of them succeeds.
    sm::script_request_failure(sm::Op::ReleaseAsync, "busy");
    sm::script_reply(sm::Op::ReleaseAsync, sm::Outcome::failure("refused"));
    storage_destroy(t, on_destroyed, this);
    ASSERT_TRUE(run_until([this] { return destroyed == 1; }));
    EXPECT_EQ(log.count("Could not initialize release storage 'disk1', error: busy"), 1);
    EXPECT_EQ(log.count("Could not release storage 'disk1', error: refused"), 1);
    EXPECT_TRUE(sm::reservations().empty());
    // Three setups and three releases: in both groups one failed call, one refused reply and one
    // success.
    EXPECT_EQ(requests().size(), 6u);

    // No other warning may slip in; rfind() with position 0 tests for the prefix alone.
    for (const auto &m : log.messages(G_LOG_LEVEL_WARNING))
        EXPECT_TRUE(m.rfind("Could not", 0) == 0) << m;
    // Every retry waited 1000 ms.
    int retries = 0;
    for (const auto &r : timer_requests())
        retries += r.interval_ms == 1000;
    // Two retries of the setup and two of the release make four. The lower bound leaves room for
    // other timers with the same interval.
    EXPECT_GE(retries, 4);
}

TEST_F(TrackerTest, ReleaseWantedDuringSetupGoesOutAfterTheSetupSucceeds)
{
    sm::set_reply_mode(sm::ReplyMode::Held);
    StorageTracker *t = share_tracker();
    emit(share_status());
    ASSERT_TRUE(wait_held(sm::Op::SetupAsync, 1));
    sm::StatusFlags gone = share_status();
    // The lost share and the destroy below both want a release, yet one request has to serve the
    // two of them.
    gone.available = false;
    emit(gone);
    storage_destroy(t, on_destroyed, this);
    run_for(30);
    EXPECT_EQ(requests().size(), 1u); // nothing while the setup is outstanding
    EXPECT_EQ(destroyed, 0);

    ASSERT_TRUE(sm::answer_oldest(sm::Op::SetupAsync, sm::Outcome::success()));
    // The release is sent from within the handling of the setup reply, so it is in the log as soon
    // as the answer returns.
    ASSERT_EQ(requests().size(), 2u);
    EXPECT_EQ(requests()[1].op, sm::Op::ReleaseAsync);
    ASSERT_TRUE(sm::answer_oldest(sm::Op::ReleaseAsync, sm::Outcome::success()));
    // The callback is tied to the release reply, not to the sending of the release.
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(sm::reservations().empty());
}

TEST_F(TrackerTest, OnlyOneRequestIsEverOutstanding)
{
    sm::set_reply_mode(sm::ReplyMode::Held);
    StorageTracker *t = share_tracker();
    sm::StatusFlags gone = share_status();
    gone.available = false;
    // Flapping statuses while requests are held.
    for (int i = 0; i < 3; ++i) {
        // In the first round the good status starts a setup that is held, and the lost share can
        // only note that a release is wanted. Answering the setup then sends that release, so one
        // request replaces another and the count stays at one.
        emit(share_status());
        emit(gone);
        EXPECT_LE(sm::pending_replies().size(), 1u);
        if (!sm::pending_replies().empty())
            sm::answer(sm::pending_replies()[0].id, sm::Outcome::success());
        // Checked again because handling a reply may send the next request straight away.
        EXPECT_LE(sm::pending_replies().size(), 1u);
    }
    storage_destroy(t, on_destroyed, this);
    // Each answer may lead to one more request, so the loop goes on until the tracker has nothing
    // left to ask.
    while (!sm::pending_replies().empty()) {
        EXPECT_EQ(sm::pending_replies().size(), 1u);
        sm::answer(sm::pending_replies()[0].id, sm::Outcome::success());
    }
    EXPECT_EQ(destroyed, 1);
    EXPECT_TRUE(sm::reservations().empty());
}

// storage_destroy in each reservation state ends with the destroy callback
// answered once and nothing left reserved.
struct DestroyCase {
    const char *name;
    // Brings the tracker into the state; setup replies are held.
    void (*prepare)(TrackerTest &, StorageTracker *);
    // True for states without a reservation and without an outstanding request: the callback must
    // then run before storage_destroy() returns.
    bool answered_at_once;
};

class DestroyInState : public TrackerTest, public ::testing::WithParamInterface<DestroyCase> {
  public:
    // Gives the prepare functions, which are not members, a way to emit a status. They receive a
    // TrackerTest and cast it down, which is valid because the test body passes itself.
    void emit_status(const sm::StatusFlags &f) { emit(f); }
};

TEST_P(DestroyInState, AnswersOnceAndLeavesNothingReserved)
{
    const DestroyCase &c = GetParam();
    // Without held replies the states in between would pass before the destroy could meet them.
    sm::set_reply_mode(sm::ReplyMode::Held);
    StorageTracker *t = share_tracker();
    c.prepare(*this, t);
    storage_destroy(t, on_destroyed, this);
    EXPECT_EQ(destroyed, c.answered_at_once ? 1 : 0);
    // Answer whatever is asked, successfully, until nothing is outstanding.
    for (int i = 0; i < 10 && run_until([] { return !sm::pending_replies().empty(); }, 100); ++i)
        sm::answer(sm::pending_replies()[0].id, sm::Outcome::success());
    // Exactly one answer: not forgotten in the states that have to wait, and not repeated in those
    // already answered at once.
    EXPECT_EQ(destroyed, 1);
    EXPECT_FALSE(destroy_error);
    EXPECT_TRUE(sm::reservations().empty());
    // Destroyed: later statuses start no new setup.
    size_t before = requests().size();
    // On a live tracker this status would start a setup, so an unchanged count shows that the
    // destroyed one no longer reacts.
    emit(share_status());
    run_for(30);
    EXPECT_EQ(requests().size(), before);
}

// An idle tracker, or one whose setup only waits for its retry timer, holds nothing and answers at
// once. The other three must first see a release reply; "setting_up" even needs two replies, one
// for the setup and one for the release it then sends.
INSTANTIATE_TEST_SUITE_P(
    States, DestroyInState,
    ::testing::Values(
        DestroyCase{"idle", [](TrackerTest &, StorageTracker *) {}, true},
        DestroyCase{"setting_up",
                    [](TrackerTest &f, StorageTracker *) {
                        static_cast<DestroyInState &>(f).emit_status(TrackerTest::share_status());
                    },
                    false},
        DestroyCase{"reserved",
                    [](TrackerTest &f, StorageTracker *) {
                        static_cast<DestroyInState &>(f).emit_status(TrackerTest::share_status());
                        // A failed ASSERT leaves only this lambda, so the test body would still go
                        // on to the destroy.
                        ASSERT_TRUE(sm::answer_oldest(sm::Op::SetupAsync, sm::Outcome::success()));
                    },
                    false},
        DestroyCase{"releasing",
                    [](TrackerTest &f, StorageTracker *) {
                        auto &d = static_cast<DestroyInState &>(f);
                        d.emit_status(TrackerTest::share_status());
                        ASSERT_TRUE(sm::answer_oldest(sm::Op::SetupAsync, sm::Outcome::success()));
                        sm::StatusFlags gone = TrackerTest::share_status();
                        // Losing the share makes the tracker send the release by itself, and the
                        // held reply leaves it outstanding when the destroy arrives.
                        gone.available = false;
                        d.emit_status(gone);
                    },
                    false},
        DestroyCase{"setup_waiting_on_its_timer",
                    [](TrackerTest &f, StorageTracker *) {
                        // The call itself fails, so there is no reply to wait for and only the
                        // retry timer is left.
                        sm::script_request_failure(sm::Op::SetupAsync, "busy");
                        static_cast<DestroyInState &>(f).emit_status(TrackerTest::share_status());
                    },
                    true}),
    [](const auto &param) { return std::string(param.param.name); });

// A setup that waits on its retry timer while a release is wanted: nothing
// was reserved, so the release ends at once instead of waiting for a reply
// that will never come, and the wanted setup goes on.
TEST_F(TrackerTest, ReleaseWhileTheSetupWaitsForItsTimerDoesNotHang)
{
    LogCapture log;
    StorageTracker *t = share_tracker();
    // The retry timer fires only once the test makes it due, so that the
    // release comes while the setup waits for it however slow the machine.
    set_timer_scale(1000);
    sm::script_reply(sm::Op::SetupAsync, sm::Outcome::failure("refused"));
    emit(share_status());
    ASSERT_TRUE(run_until([&] { return log.count("Could not setup storage 'disk1', error: refused") == 1; }));
    sm::StatusFlags released = share_status();
    // Only the release request is added; the share stays available, so the setup remains wanted.
    released.release_requested = true;
    emit(released);
    // No release request for a setup that failed.
    EXPECT_TRUE(sm::calls(sm::Op::ReleaseAsync).empty());
    // The wanted setup is retried on its timer and succeeds; nothing hangs.
    ASSERT_GE(expire_timers(), 1u);
    ASSERT_TRUE(run_until([] { return sm::reservations().size() == 1; }));
    storage_destroy(t, on_destroyed, this);
    ASSERT_TRUE(run_until([this] { return destroyed == 1; }));
    EXPECT_TRUE(sm::reservations().empty());
}

// An outstanding setup whose reply fails while a release is wanted.
TEST_F(TrackerTest, FailedSetupWithReleaseWantedAnswersTheDestroy)
{
    sm::set_reply_mode(sm::ReplyMode::Held);
    StorageTracker *t = share_tracker();
    emit(share_status());
    ASSERT_TRUE(wait_held(sm::Op::SetupAsync, 1));
    // The destroy asks for a release, which cannot be sent before the setup has its reply.
    storage_destroy(t, on_destroyed, this);
    ASSERT_TRUE(sm::answer_oldest(sm::Op::SetupAsync, sm::Outcome::failure("refused")));
    // A refused setup reserved nothing, so its reply answers the destroy directly and no release
    // is needed.
    EXPECT_EQ(destroyed, 1);
    run_for(30);
    // The setup must not be retried after the destroy, or a new request would be held here.
    EXPECT_TRUE(sm::pending_replies().empty());
    EXPECT_TRUE(sm::reservations().empty());
}

TEST_F(TrackerTest, ReplyHeldPastFreeNeverReachesTheTracker)
{
    sm::set_reply_mode(sm::ReplyMode::Held);
    StorageTracker *t = share_tracker();
    emit(share_status());
    ASSERT_TRUE(wait_held(sm::Op::SetupAsync, 1));
    // Takes the tracker out of the fixture's hands, since the test frees it itself and it must not
    // be freed twice.
    forget(t);
    EXPECT_TRUE(storage_free(t, nullptr));
    // Under the sanitizers a reply reaching the freed tracker is fatal.
    ASSERT_TRUE(sm::answer_oldest(sm::Op::SetupAsync, sm::Outcome::failure("late")));

    // The second round does the same with a release outstanding, this time with a destroy callback
    // waiting on it.
    StorageTracker *u = share_tracker();
    emit(share_status());
    ASSERT_TRUE(wait_held(sm::Op::SetupAsync, 1));
    ASSERT_TRUE(sm::answer_oldest(sm::Op::SetupAsync, sm::Outcome::success()));
    storage_destroy(u, on_destroyed, this);
    ASSERT_TRUE(wait_held(sm::Op::ReleaseAsync, 1));
    forget(u);
    storage_free(u, nullptr);
    ASSERT_TRUE(sm::answer_oldest(sm::Op::ReleaseAsync, sm::Outcome::success()));
    EXPECT_EQ(destroyed, 0); // a pending destroy request is never called after free
}

TEST_F(TrackerTest, FreeClosesTheManagerAndReportsAFailingClose)
{
    // Created without the fixture's helper, because the test itself has to call storage_free() and
    // look at its result.
    StorageTracker *t = storage_new(nullptr, "disk0", nullptr);
    sm::script_close(0);
    GError *error = nullptr;
    // The failed close is reported through the return value and the error, which then belongs to
    // the caller. The tracker is not touched again, even after FALSE.
    EXPECT_FALSE(storage_free(t, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, action_error_domain());
    EXPECT_EQ(error->code, 4);
    EXPECT_STREQ(error->message, "Could not uninit storage manager");
    g_error_free(error);
    // A failing close is tried once and not repeated.
    EXPECT_EQ(sm::calls(sm::Op::Close).size(), 1u);
}

TEST_F(TrackerTest, FreeWithTheManagerNeverOpenedClosesNothing)
{
    // Every open fails from here on, so the tracker never gets past its first step.
    sm::set_open_default(0);
    StorageTracker *t = storage_new("share1", nullptr, nullptr);
    run_for(30); // open retries tick
    // The first attempt and at least one retry.
    EXPECT_GE(sm::calls(sm::Op::Open).size(), 2u);
    EXPECT_TRUE(sm::calls(sm::Op::LookupShare).empty()); // waits for the manager
    GError *error = nullptr;
    EXPECT_TRUE(storage_free(t, &error));
    EXPECT_EQ(error, nullptr);
    // What was never opened must not be closed, and leaving that out counts as success.
    EXPECT_TRUE(sm::calls(sm::Op::Close).empty());
    // Every timer of the tracker is gone.
    const size_t opens = sm::calls(sm::Op::Open).size();
    // Long enough for several retries, as the run above showed, so a timer that outlived the
    // tracker would raise the count.
    run_for(30);
    EXPECT_EQ(sm::calls(sm::Op::Open).size(), opens);
}

TEST_F(TrackerTest, ShareMappingIsRetriedWithAWarning)
{
    LogCapture log;
    // Scripted before the tracker exists, because the first lookup already happens while it is
    // being created; the warning is checked right after that.
    sm::script_lookup_failure("no such share");
    StorageTracker *t = share_tracker();
    EXPECT_EQ(log.count("unable to map share share1 to disk id: no such share"), 1);
    // The subscription waits for the storage id, then follows it.
    ASSERT_TRUE(run_until([] { return sm::subscriptions().size() == 1; }));
    EXPECT_EQ(sm::subscriptions()[0].storage_id, "disk1");
    // One failed lookup and one that succeeded; once the id is known, the tracker does not ask
    // again.
    EXPECT_EQ(sm::calls(sm::Op::LookupShare).size(), 2u);
    emit(share_status());
    ASSERT_TRUE(run_until([] { return sm::reservations().size() == 1; }));
    EXPECT_TRUE(storage_is_ready(t));
}

TEST_F(TrackerTest, RemovingTheCallbackEndsTheSubscription)
{
    StorageTracker *t = local_tracker();
    sm::StatusFlags f;
    f.storage_id = "disk0";
    f.halt_flag_a = true;
    // Emitted straight at the fake manager and not through the fixture, so that the status is
    // still queued when the callback is removed.
    sm::emit_status(f); // queued, not yet delivered
    EXPECT_TRUE(storage_event_callback_remove(t, nullptr));
    run_for(20);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(storage_event_callback_remove(t, nullptr)); // none left: TRUE

    storage_event_callback_add(t, on_event, this);
    sm::script_unsubscribe_failure("gone");
    GError *error = nullptr;
    // With a subscription in place again, a failing unsubscribe gives FALSE and hands on the
    // manager's own message.
    EXPECT_FALSE(storage_event_callback_remove(t, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "gone");
    g_error_free(error);
}

TEST(SourceIdHolder, IdsPast2To31ArePendingAndCleared)
{
    qv::SourceId id;
    // Read as a signed 32-bit number this id is negative, so a holder that tests for "greater than
    // zero" on a signed type would take it for no source at all.
    id.adopt(0x80000005u);
    EXPECT_TRUE(id.pending());
    EXPECT_EQ(id.get(), 0x80000005u);
    EXPECT_FALSE(id.remove()); // no such source in this process
    // The holder forgets the id even when there was no source to remove, so a stale id is not
    // tried twice.
    EXPECT_FALSE(id.pending());

    // A real timer of 1000 seconds, which cannot fire during the test.
    const guint real = g_timeout_add(1000000, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    id.adopt(real);
    EXPECT_TRUE(id.remove());
    // Looks in the default main context, to prove that the source itself is gone and not just the
    // stored id.
    EXPECT_EQ(g_main_context_find_source_by_id(nullptr, real), nullptr);
}
