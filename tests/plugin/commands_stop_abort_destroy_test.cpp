// STOP, ABORT and DESTROY against the simulated buffer service: Reset and
// its second report, the storage's abort request and the buffer's end, the
// synchronous stop request of DESTROY and the wait for the storage release.
#include "tests/plugin/faults_support.h"

#include <glib/gstdio.h>

#include "tests/support/case_table.h"

using namespace qv;
using namespace qv::test;
namespace {

// Cases print by name (found by argument-dependent lookup from here).
using qv::test::PrintTo;

// The members the simulator received, in order, leaving out the factory's.
std::vector<std::string> buffer_calls(const qv::sim::Simulator &sim)
{
    // Leaving those two out lets a test compare the rest of the sequence in one equality, for
    // example PlayAt, Reset, Destroy, whether or not the instance had to connect first.
    std::vector<std::string> out;
    for (const auto &c : sim.calls())
        if (c.member != "Create" && c.member != "Validate")
            out.push_back(c.member);
    return out;
}

// Selects the branch of instance(): None passes just an upload URL, Local a storage_id, Share a
// share_id.
enum class Storage { None, Local, Share };

class CommandTest : public PluginTest {
  public:
    void SetUp() override
    {
        // The base fixture is set up first. disk0 is usable by default, and tests that need it
        // otherwise turn it off afterwards.
        PluginTest::SetUp();
        // The returned path is allocated by GLib; the fixture owns it until TearDown frees it.
        share_dir_ = g_dir_make_tmp("qv-share-XXXXXX", nullptr);
        ri::set_usable("disk0", true);
    }

    void TearDown() override
    {
        // The delivered files go first, while the simulator's list is at hand. g_rmdir below
        // removes a directory only when it is empty, so a file left in the share would keep it on
        // disk.
        for (const auto &d : sim->deliveries())
            if (!d.file.empty())
                g_unlink(d.file.c_str());
        PluginTest::TearDown();
        g_rmdir(share_dir_);
        g_free(share_dir_);
    }

    // An instance writing to nothing, to local storage "disk0", or to share
    // "nas" (storage "disk9", reserved once its status arrives); connected
    // when asked.
    PluginInstance *instance(Storage storage, bool connect)
    {
        PluginInstance *inst = nullptr;
        switch (storage) {
        case Storage::None:
            inst = create("Storage", {{"upload_url", qv::test::run_dir_url().c_str()}});
            break;
        case Storage::Local:
            inst = create("Storage", {{"storage_id", "disk0"}});
            break;
        case Storage::Share:
            // The share and the announcing have to be in place before create(): the reservation
            // waited for below is made once the status of disk9 has arrived.
            sm::add_share("nas", "disk9", share_dir_);
            sm::set_announce_on_subscribe(true);
            inst = create("Storage", {{"share_id", "nas"}});
            // EXPECT rather than ASSERT, here and below, because a fatal GoogleTest assertion can
            // only be used in a function returning void.
            EXPECT_TRUE(run_until([] { return !sm::reservations().empty(); }));
            break;
        }
        if (inst && connect) {
            plugin_initialize(inst);
            EXPECT_TRUE(wait_connected(inst));
        }
        // Tests count reports and outgoing calls from zero after this point. The simulator keeps
        // its own log, so a connected instance still shows one Create in sim->calls().
        reports.clear();
        clear_call_records();
        return inst;
    }

    // Runs until every reply the buffer sent before now has been handled:
    // a START's PlayAt goes out on the same connection and is answered after
    // them.
    void sync_with_buffer(PluginInstance *inst)
    {
        // Works by order of arrival. After a STOP there is one report, so the wait is for two and
        // the last must be START's; had the buffer's earlier reply caused a second STOP report,
        // that one would come first and the check on the last report would fail.
        const size_t before = reports.reports().size();
        UniqueTable params = host_table({});
        plugin_start(inst, params.get());
        ASSERT_TRUE(wait_reports(before + 1));
        ASSERT_EQ(reports.reports().back().command, START);
    }

  private:
    // Owned; allocated in SetUp and released with g_free in TearDown.
    char *share_dir_ = nullptr;
};

// One way for the buffer to answer Reset. When second_report is false the test returns before it
// reads code and remote_name, so those rows hold 0 and an empty string.
struct ResetCase {
    const char *name;
    bool clip_open;         // a START came before
    const char *error_name; // nullptr: answered as the service does
    bool second_report;
    gint code;
    // Empty for a standard D-Bus error, which its code alone identifies; the service's own errors
    // share DBUS_GERROR_REMOTE_EXCEPTION and are told apart by this name.
    const char *remote_name;
};

// The parameter interface is mixed in separately because the fixture base already brings the
// GoogleTest test class with it.
class ResetAnswer : public CommandTest, public ::testing::WithParamInterface<ResetCase> {};

TEST_P(ResetAnswer, StopIsReportedAtOnceAndAgainOnlyForAnErrorOtherThanCancelled)
{
    const ResetCase &c = GetParam();
    PluginInstance *inst = instance(Storage::None, true);
    // An open clip decides how the service itself answers: Reset is replied to when a START came
    // before and fails with Cancelled when none did. Neither may lead to a second report.
    if (c.clip_open) {
        UniqueTable params = host_table({});
        plugin_start(inst, params.get());
        ASSERT_TRUE(wait_reports(1));
        reports.clear();
    }
    qv::sim::Answer answer =
        c.error_name ? qv::sim::Answer::error(c.error_name, "went wrong") : qv::sim::Answer();
    // Held, so that the first report is seen while Reset is still unanswered. It must be scripted
    // before plugin_stop sends the call.
    sim->script("Reset", answer.hold().times(1));

    plugin_stop(inst);
    // Checked without running the main loop in between: the success report is made inside
    // plugin_stop and does not depend on the answer.
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].command, STOP);
    EXPECT_FALSE(reports.reports()[0].failed);
    EXPECT_EQ(timeouts_of("Reset"), std::vector<int>{kNoTimeout});
    EXPECT_EQ(inst->ledger.pending_count(), 0); // STOP is never pending

    // Waiting for the call to reach the simulator yields the sequence number that release() needs.
    auto resets = sim->wait_for_calls("Reset", 1);
    sim->release(resets[0].seq);
    if (!c.second_report) {
        // The absence of a report can't be waited for, so a START is sent behind the Reset. Two
        // reports in all, STOP's and this START's, prove that the Reset answer added none.
        sync_with_buffer(inst);
        ASSERT_EQ(reports.reports().size(), 2u);
        EXPECT_TRUE(inst->buffer.connected());
        EXPECT_EQ(inst->ledger.broken(), 0);
        // Confirms that the row really exercised the answer it is named for, since both quiet rows
        // script no error and differ only in clip_open.
        EXPECT_EQ(sim->calls("Reset")[0].outcome,
                  c.clip_open ? "replied" : "error com.vexa.Streamer.Buffer.Error.Cancelled");
        return;
    }
    // The second report is again a STOP, this time failed, and carries the D-Bus error as the
    // buffer sent it.
    ASSERT_TRUE(wait_reports(2));
    const Report &r = reports.reports()[1];
    EXPECT_EQ(r.command, STOP);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.domain, DBUS_GERROR);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.remote_name, c.remote_name);
    EXPECT_EQ(r.message, "went wrong");
    // Fatal, nothing pending: the buffer goes without reconnecting.
    EXPECT_FALSE(inst->buffer.connected());
    // The error is fatal, but the mark does not outlast the buffer: once it is torn down the
    // ledger reads 0 again.
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(sim->calls("Destroy").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, ResetAnswer,
                         ::testing::Values(ResetCase{"cancelled", false, nullptr, false, 0, ""},
                                           ResetCase{"delivered", true, nullptr, false, 0, ""},
                                           ResetCase{"other_remote_error", true,
                                                     "com.vexa.Streamer.Buffer.Error.Storage", true,
                                                     DBUS_GERROR_REMOTE_EXCEPTION,
                                                     "com.vexa.Streamer.Buffer.Error.Storage"},
                                           ResetCase{"standard_error", true,
                                                     "org.freedesktop.DBus.Error.Failed", true,
                                                     DBUS_GERROR_FAILED, ""}),
                         CaseName());

// A null error_name leaves the Reset answer to the service; otherwise Reset fails with that error
// and a second report is due.
struct OnDemandCase {
    const char *name;
    const char *error_name;
};

class OnDemandStop : public CommandTest, public ::testing::WithParamInterface<OnDemandCase> {};

TEST_P(OnDemandStop, DestroysTheBufferAtTheAnswerWithoutReconnecting)
{
    const OnDemandCase &c = GetParam();
    // The recurring condition is what makes this instance on-demand, as the assertion on
    // buffer_on_demand confirms.
    Condition *condition = host_condition_new("UserAlarm", "Recurring", "Interval");
    GList *conditions = g_list_append(nullptr, condition);
    PluginInstance *inst = create("Storage", {{"upload_url", qv::test::run_dir_url().c_str()}}, {}, conditions);
    // g_list_free releases the list nodes only, so the condition is freed on its own.
    g_list_free(conditions);
    host_condition_free(condition);
    ASSERT_EQ(inst->buffer_on_demand, 1);
    UniqueTable params = host_table({});
    // There is no plugin_initialize here: the first START is what brings the buffer up. Its report
    // is awaited and cleared so that STOP's is number one.
    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(1));
    reports.clear();
    if (c.error_name)
        sim->script("Reset", qv::sim::Answer::error(c.error_name, "went wrong"));

    plugin_stop(inst);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_FALSE(reports.reports()[0].failed);
    // STOP has already been reported by now; the buffer goes later, when the loop handles the
    // answer to Reset.
    ASSERT_TRUE(run_until([inst] { return !inst->buffer.connected(); }));
    // The same sequence is expected for both rows: a failed Reset ends the buffer just as an
    // answered one does.
    EXPECT_EQ(buffer_calls(*sim), (std::vector<std::string>{"PlayAt", "Reset", "Destroy"}));
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(inst->ledger.broken(), 0);
    // With an error there are two STOP reports, the immediate success and then the failure naming
    // the remote error. Without one the count stays at 1.
    if (c.error_name) {
        ASSERT_TRUE(wait_reports(2));
        EXPECT_EQ(reports.reports()[1].command, STOP);
        EXPECT_EQ(reports.reports()[1].remote_name, c.error_name);
    } else {
        EXPECT_EQ(reports.reports().size(), 1u);
    }

    // The next START makes a buffer again.
    reports.clear();
    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(1));
    EXPECT_FALSE(reports.reports()[0].failed);
    // One Create for the first START and one for this START; a count of 1 would mean the old
    // buffer had been used again.
    EXPECT_EQ(sim->calls("Create").size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, OnDemandStop,
                         ::testing::Values(OnDemandCase{"answered", nullptr},
                                           OnDemandCase{"failed",
                                                        "com.vexa.Streamer.Buffer.Error.Storage"}),
                         CaseName());

// prepare puts a connected instance on disk0 into the state in which STOP must fail. It is a plain
// function pointer, so the lambdas in the table can't capture anything.
struct StopFailureCase {
    const char *name;
    void (*prepare)(PluginInstance *);
    const char *message;
};

class StopFailsAtOnce : public CommandTest,
                        public ::testing::WithParamInterface<StopFailureCase> {};

TEST_P(StopFailsAtOnce, WithoutReset)
{
    const StopFailureCase &c = GetParam();
    PluginInstance *inst = instance(Storage::Local, true);
    c.prepare(inst);
    // Drops whatever prepare caused to be reported, so that index 0 below is STOP's own report.
    reports.clear();
    plugin_stop(inst);
    // At least one report is required before indexing. The exact count is checked last, so a
    // surplus report still lets the details of the first be compared.
    ASSERT_GE(reports.reports().size(), 1u);
    const Report &r = reports.reports()[0];
    EXPECT_EQ(r.command, STOP);
    EXPECT_TRUE(r.failed);
    // The error is the plugin's own and not one from D-Bus. Both rows expect code 4, so only the
    // message tells the two causes apart.
    EXPECT_EQ(r.domain, action_error_domain());
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.message, c.message);
    // No Reset was even attempted, which separates this from a Reset that was sent and failed.
    EXPECT_TRUE(timeouts_of("Reset").empty());
    EXPECT_EQ(reports.reports().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StopFailsAtOnce,
    ::testing::Values(
        StopFailureCase{
            "broken", [](PluginInstance *inst) { plugin_storage_callback(inst, TRUE, nullptr); },
            "Cannot perform command STOP because there is no connection to the quorvale."},
        StopFailureCase{"storage_not_ready",
                        [](PluginInstance *) { ri::set_usable("disk0", false); },
                        "The storage is not writable or recording database not ready"}),
    CaseName());

// STOP fails for want of a connection and stops the reconnect timer, yet leaves the deferred START
// in the ledger for a later connection.
TEST_F(CommandTest, StopWhileWaitingForTheBufferKeepsTheStartDeferred)
{
    PluginInstance *inst = instance(Storage::None, false);
    UniqueTable params = host_table({{"event", "first"}});
    // Without a buffer the START is not reported; it is deferred and arms the reconnect timer.
    // That is why the STOP below gives the first report.
    plugin_start(inst, params.get());
    ASSERT_TRUE(inst->reconnect_timer.pending());
    plugin_stop(inst);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].command, STOP);
    EXPECT_EQ(reports.reports()[0].message,
              "Cannot perform command STOP because there is no connection to the quorvale.");
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(inst->ledger.start_deferred(), 1);
    // Leaves time for a timer that was still running to fire; no Create shows that STOP really
    // ended the connecting.
    run_for(40);
    EXPECT_TRUE(sim->calls("Create").empty());

    // INIT's timer connects, and the deferred START goes out then.
    plugin_initialize(inst);
    // START's is the third report: index 0 is STOP's failure, and index 1 is not looked at here.
    ASSERT_TRUE(wait_reports(3));
    EXPECT_EQ(reports.reports()[2].command, START);
    EXPECT_FALSE(reports.reports()[2].failed);
    auto plays = sim->calls("PlayAt");
    ASSERT_EQ(plays.size(), 1u);
    // The event value comes from the table given before the STOP, so the deferred START kept its
    // own parameters.
    EXPECT_EQ(plays[0].table.at("event"), "first");
}

// A storage in trouble turns STOP into ABORT, with the storage's request.
TEST_F(CommandTest, StopOnAProblematicStorageAborts)
{
    // The instance is connected and its storage healthy at first; the trouble has to arrive as a
    // status change.
    PluginInstance *inst = instance(Storage::Local, true);
    sm::StatusFlags status;
    status.storage_id = "disk0";
    status.abort_flag_a = true;
    sm::emit_status(status);
    // The status is delivered through the loop. Until the queue is empty the plugin may not have
    // seen it, and STOP would take its ordinary path.
    ASSERT_TRUE(run_until([] { return sm::queued_events() == 0; }));
    ASSERT_TRUE(storage_is_problematic(inst->storage.get()));
    // The rise of the severity is a storage problem, reported as START's.
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].message, "Storage is not writeable");
    reports.clear();

    plugin_stop(inst);
    // Unlike an ordinary STOP, nothing is reported at once. The single report comes when Abort has
    // been answered, and it names ABORT, not STOP.
    EXPECT_TRUE(reports.reports().empty());
    ASSERT_TRUE(wait_reports(1));
    EXPECT_EQ(reports.reports()[0].command, ABORT);
    EXPECT_FALSE(reports.reports()[0].failed);
    // No Reset appears: the Abort request takes its place.
    EXPECT_EQ(buffer_calls(*sim), (std::vector<std::string>{"Abort", "Destroy"}));
    EXPECT_EQ(timeouts_of("Abort"), std::vector<int>{kNoTimeout});
    EXPECT_FALSE(inst->buffer.connected());
}

// connect false means that ABORT arrives while the plugin is still trying to connect.
struct BareAbortCase {
    const char *name;
    Storage storage;
    bool connect;
};

class AbortWithoutRequest : public CommandTest,
                            public ::testing::WithParamInterface<BareAbortCase> {};

// Without a tracker or without a buffer nothing but Destroy goes out, and
// ABORT is reported at once.
TEST_P(AbortWithoutRequest, DestroysAnyBufferAndReportsAtOnce)
{
    const BareAbortCase &c = GetParam();
    // This matters for the row on local storage, which is not connected and so runs with disk0
    // unusable.
    ri::set_usable("disk0", c.connect);
    PluginInstance *inst = instance(c.storage, c.connect);
    if (!c.connect) {
        plugin_initialize(inst); // connecting, but not yet connected
        reports.clear();
    }
    plugin_abort(inst);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].command, ABORT);
    EXPECT_FALSE(reports.reports()[0].failed);
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_TRUE(timeouts_of("Halt").empty());
    EXPECT_TRUE(timeouts_of("Abort").empty());
    // A connected buffer gets one Destroy with a limit of 30000, while an instance without a
    // buffer sends none.
    EXPECT_EQ(timeouts_of("Destroy"), c.connect ? std::vector<int>{30000} : std::vector<int>{});
    // Gives an abandoned connection attempt time to show itself. The connected row keeps its one
    // Create from the set-up, the others must stay at 0.
    run_for(40);
    EXPECT_EQ(sim->calls("Create").size(), c.connect ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, AbortWithoutRequest,
                         ::testing::Values(BareAbortCase{"no_tracker", Storage::None, true},
                                           BareAbortCase{"no_tracker_connecting", Storage::None,
                                                         false},
                                           BareAbortCase{"no_buffer", Storage::Local, false}),
                         CaseName());

// request names the member the plugin must send: Halt for a healthy storage, Abort once the
// storage's status asks for it.
struct AbortCase {
    const char *name;
    bool abort_status; // the storage asks for "Abort"
    const char *request;
    const char *error_name; // how the request is answered; nullptr: as the service does
};

class AbortRequest : public CommandTest, public ::testing::WithParamInterface<AbortCase> {};

TEST_P(AbortRequest, IsPendingUntilAnsweredThenTheBufferIsDestroyed)
{
    const AbortCase &c = GetParam();
    PluginInstance *inst = instance(Storage::Local, true);
    if (c.abort_status) {
        sm::StatusFlags status;
        status.storage_id = "disk0";
        // The STOP test above raises abort_flag_a; here the other flag is shown to select Abort as
        // well.
        status.abort_flag_b = true;
        sm::emit_status(status);
        ASSERT_TRUE(run_until([] { return sm::queued_events() == 0; }));
        // The status change may itself be reported as a storage problem; clearing it keeps the
        // ABORT at index 0.
        reports.clear();
    }
    qv::sim::Answer answer =
        c.error_name ? qv::sim::Answer::error(c.error_name, "refused") : qv::sim::Answer();
    // Holding the answer keeps the request in flight, so the pending state can be examined before
    // release() ends it.
    sim->script(c.request, answer.hold().times(1));

    plugin_abort(inst);
    EXPECT_TRUE(reports.reports().empty());
    // While the request is unanswered the instance counts as running, ABORT is pending in the
    // ledger and no Destroy has gone out.
    EXPECT_TRUE(plugin_check_running(inst));
    EXPECT_EQ(inst->ledger.pending(ABORT), 1);
    EXPECT_EQ(timeouts_of(c.request), std::vector<int>{kNoTimeout});
    auto requests = sim->wait_for_calls(c.request, 1);
    EXPECT_TRUE(sim->calls("Destroy").empty());

    sim->release(requests[0].seq);
    ASSERT_TRUE(wait_reports(1));
    const Report &r = reports.reports()[0];
    EXPECT_EQ(r.command, ABORT);
    // A refusal makes the ABORT report a failure with the remote name, but the buffer is destroyed
    // either way.
    EXPECT_EQ(r.failed, c.error_name != nullptr);
    EXPECT_EQ(r.remote_name, c.error_name ? c.error_name : "");
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_EQ(buffer_calls(*sim), (std::vector<std::string>{c.request, "Destroy"}));
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_EQ(inst->ledger.broken(), 0); // an ABORT failure is not fatal
    if (!c.abort_status) {      // (a storage problem reconnects at the ABORT's end)
        EXPECT_FALSE(inst->reconnect_timer.pending());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, AbortRequest,
                         ::testing::Values(AbortCase{"halt", false, "Halt", nullptr},
                                           AbortCase{"halt_refused", false, "Halt",
                                                     "com.vexa.Streamer.Buffer.Error.Busy"},
                                           AbortCase{"abort_from_storage", true, "Abort", nullptr}),
                         CaseName());

// A START the plugin gives up with its buffer is reported to the host, as
// having no connection (code 4, not fatal), when no later command of the
// host ended it: one issued after the ABORT or on-demand STOP whose answer
// destroys the buffer, or one waiting to retry when a failed Reset's report
// tears the buffer down. No PlayAt goes out afterwards.
struct GivenUpCase {
    // The make and before steps differ from row to row; the test body then releases the held
    // answers and compares the outcome.
    const char *name;
    // Makes the instance, with PlayAt held by the simulator.
    PluginInstance *(*make)(CommandTest &test);
    // Issues the command whose answer is held, then START.
    void (*before)(CommandTest &test, PluginInstance *inst);
    // The reports expected after make, which clears those of its own set-up.
    Reports want;
    // PlayAt calls over the whole test, including one made during set-up: an on-demand row expects
    // 2, its opening START and the one given up.
    size_t plays;
    // Stays at 1 when the plugin does not reconnect after giving the START up.
    size_t creates;
};

class StartGivenUp : public CommandTest, public ::testing::WithParamInterface<GivenUpCase> {};

TEST_P(StartGivenUp, IsReportedOnceAsHavingNoConnection)
{
    const GivenUpCase &c = GetParam();
    PluginInstance *inst = c.make(*this);
    ASSERT_NE(inst, nullptr);
    c.before(*this, inst);
    sim->release(0);
    ASSERT_TRUE(wait_reports(c.want.size()));
    // The wait ends as soon as the expected number is reached, so the loop runs on for a while to
    // let a surplus report, a retry or a new connection appear.
    run_for(50);
    expect_reports(reports.reports(), c.want);
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_FALSE(inst->retry_timer.pending());
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_EQ(sim->calls("PlayAt").size(), c.plays);
    EXPECT_EQ(sim->calls("Create").size(), c.creates);
}

// Connects an instance with a storage, which is what makes a later ABORT send Halt instead of
// destroying the buffer straight away.
PluginInstance *with_storage(CommandTest &test)
{
    ri::set_usable("disk0", true);
    PluginInstance *inst = test.connected("Storage", {{"storage_id", "disk0"}});
    test.sim->script("PlayAt", qv::sim::Answer::held().times(1));
    return inst;
}

// Makes an on-demand instance whose buffer is already up. The opening START has to finish first,
// and PlayAt is scripted only after it, so the hold applies to the next START.
PluginInstance *on_demand(CommandTest &test)
{
    Condition *condition = host_condition_new("UserAlarm", "Recurring", "Interval");
    GList *conditions = g_list_append(nullptr, condition);
    PluginInstance *inst =
        test.create("Storage", {{"upload_url", qv::test::run_dir_url().c_str()}}, {}, conditions);
    g_list_free(conditions);
    host_condition_free(condition);
    UniqueTable params = host_table({});
    plugin_start(inst, params.get());
    EXPECT_TRUE(test.wait_reports(1));
    test.reports.clear();
    test.sim->script("PlayAt", qv::sim::Answer::held().times(1));
    return inst;
}

// Returns only when PlayAt has reached the simulator, so the START is truly in flight when the
// test releases the answers.
void start_now(CommandTest &test, PluginInstance *inst)
{
    UniqueTable params = host_table({{"camera", "1"}});
    plugin_start(inst, params.get());
    test.sim->wait_for_calls("PlayAt", 1);
}

// ABORT with its request answered as given once released, then START.
void abort_then_start(CommandTest &test, PluginInstance *inst, qv::sim::Answer halt)
{
    // Halt must be scripted before the ABORT and have arrived before the START, which fixes the
    // order of the two calls on the buffer.
    test.sim->script("Halt", halt.hold().times(1));
    plugin_abort(inst);
    test.sim->wait_for_calls("Halt", 1);
    start_now(test, inst);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StartGivenUp,
    ::testing::Values(
        GivenUpCase{"start_after_abort", with_storage,
                    [](CommandTest &test, PluginInstance *inst) {
                        // The answer to Halt destroys the buffer with PlayAt still unanswered.
                        // START is reported first, without a connection, and then ABORT's success;
                        // the totals are that one PlayAt and the one Create.
                        abort_then_start(test, inst, qv::sim::Answer());
                    },
                    {no_connection(START), succeeded(ABORT)}, 1, 1},
        GivenUpCase{"start_after_failed_abort", with_storage,
                    [](CommandTest &test, PluginInstance *inst) {
                        // The same order holds when Halt fails: the START is still given up, and
                        // ABORT carries the remote error.
                        abort_then_start(test, inst,
                                         qv::sim::Answer::error("com.vexa.Streamer.Buffer.Error.Failed"));
                    },
                    {no_connection(START), remote_error(ABORT, "com.vexa.Streamer.Buffer.Error.Failed")},
                    1, 1},
        GivenUpCase{"start_after_on_demand_stop", on_demand,
                    [](CommandTest &test, PluginInstance *inst) {
                        // STOP's success is reported inside plugin_stop, hence first in the list.
                        // The Reset answer then destroys the on-demand buffer and with it the
                        // START.
                        test.sim->script("Reset", qv::sim::Answer::held().times(1));
                        plugin_stop(inst);
                        test.sim->wait_for_calls("Reset", 1);
                        start_now(test, inst);
                    },
                    {succeeded(STOP), no_connection(START)}, 2, 1},
        // The Reset fails while START waits to retry: the report tears the
        // idle, broken instance down, without reconnecting.
        GivenUpCase{"retry_waiting_when_reset_fails",
                    [](CommandTest &test) {
                        PluginInstance *inst = test.connected();
                        // PlayAt is answered with a request to retry, so the START ends up waiting
                        // on the retry timer and not on a reply.
                        test.sim->script("PlayAt", qv::sim::Answer::retry(1));
                        return inst;
                    },
                    [](CommandTest &test, PluginInstance *inst) {
                        test.sim->script("Reset", qv::sim::Answer::error("com.vexa.Streamer.Buffer.Error.Failed")
                                                   .hold()
                                                   .times(1));
                        plugin_stop(inst);
                        test.sim->wait_for_calls("Reset", 1);
                        // Set before the START arms its retry timer. At the normal scale the retry
                        // could fire before the Reset answer is released, and a second PlayAt
                        // would spoil the count of 1.
                        set_timer_scale(1000); // the retry waits
                        UniqueTable params = host_table({{"camera", "1"}});
                        plugin_start(inst, params.get());
                        // The Reset answer may be released only once the START is waiting; the
                        // test body does that after this step returns.
                        ASSERT_TRUE(run_until([inst] { return inst->retry_timer.pending(); }));
                    },
                    {succeeded(STOP), remote_error(STOP, "com.vexa.Streamer.Buffer.Error.Failed"),
                     no_connection(START)},
                    1, 1}),
    CaseName());

// The Reset answer of an on-demand instance destroys the buffer while an
// ABORT's request is in flight: ABORT has what it asked for and is reported
// succeeded; its request's answer never comes.
TEST_F(CommandTest, OnDemandStopAnswerEndsAnAbortInFlight)
{
    // The instance needs both properties: a storage, so that ABORT sends Halt, and a recurring
    // condition, so that the answer to Reset destroys the buffer.
    ri::set_usable("disk0", true);
    Condition *condition = host_condition_new("UserAlarm", "Recurring", "Interval");
    GList *conditions = g_list_append(nullptr, condition);
    PluginInstance *inst = create("Storage", {{"storage_id", "disk0"}}, {}, conditions);
    g_list_free(conditions);
    host_condition_free(condition);
    ASSERT_EQ(inst->buffer_on_demand, 1);
    UniqueTable params = host_table({});
    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(1));
    reports.clear();
    sim->script("Halt", qv::sim::Answer::held().times(1));
    sim->script("Reset", qv::sim::Answer::held().times(1));
    // ABORT goes first so that its request is in flight when STOP is issued; STOP still sends its
    // Reset and reports at once.
    plugin_abort(inst);
    sim->wait_for_calls("Halt", 1);
    plugin_stop(inst);
    // Only Reset is released. Halt stays held, so ABORT's success can't come from its own answer
    // and must come from the end of the buffer.
    sim->release(sim->wait_for_calls("Reset", 1).at(0).seq);
    ASSERT_TRUE(wait_reports(2));
    run_for(50);
    expect_reports(reports.reports(), {succeeded(STOP), succeeded(ABORT)});
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(sim->calls("Create").size(), 1u);
}

TEST_F(CommandTest, SecondAbortInFlightIsReportedAtOnce)
{
    PluginInstance *inst = instance(Storage::Local, true);
    sim->script("Halt", qv::sim::Answer::held().times(1));
    plugin_abort(inst);
    // The second ABORT sends no request of its own, as the single Halt shows. It is reported as
    // succeeded while the first is still waiting.
    plugin_abort(inst);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].command, ABORT);
    EXPECT_FALSE(reports.reports()[0].failed);
    EXPECT_EQ(timeouts_of("Halt").size(), 1u);
    // The early report must not end the first ABORT: the buffer stays and the instance counts as
    // running until Halt is answered.
    EXPECT_TRUE(inst->buffer.connected());
    EXPECT_TRUE(plugin_check_running(inst));

    auto halts = sim->wait_for_calls("Halt", 1);
    sim->release(halts[0].seq);
    // The first ABORT gets its own report on release, making two reports for two commands but one
    // Halt and one Destroy.
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(reports.reports()[1].command, ABORT);
    EXPECT_FALSE(reports.reports()[1].failed);
    EXPECT_EQ(buffer_calls(*sim), (std::vector<std::string>{"Halt", "Destroy"}));
    EXPECT_FALSE(plugin_check_running(inst));
}

// halt_error is null when Halt is not scripted to fail. A failing Halt must not keep DESTROY from
// succeeding.
struct DestroyCase {
    const char *name;
    Storage storage;
    bool connect;
    const char *halt_error; // DESTROY's request is answered with this error
};

class Destroy : public CommandTest, public ::testing::WithParamInterface<DestroyCase> {};

TEST_P(Destroy, StopsTheBufferThenReleasesTheStorageThenReports)
{
    const DestroyCase &c = GetParam();
    LogCapture log;
    PluginInstance *inst = instance(c.storage, c.connect);
    if (c.halt_error)
        sim->script("Halt", qv::sim::Answer::error(c.halt_error, "cannot halt"));
    const bool share = c.storage == Storage::Share;
    // Holding the release of the share shows that DESTROY waits for it; otherwise the report could
    // not be told from one made at once.
    if (share)
        sm::set_reply_mode(sm::Op::ReleaseAsync, sm::ReplyMode::Held);

    plugin_destroy(inst);
    // Both calls are synchronous: done when plugin_destroy returns.
    if (c.connect) {
        EXPECT_EQ(buffer_calls(*sim), (std::vector<std::string>{"Halt", "Destroy"}));
        EXPECT_EQ(timeouts_of("Halt"), std::vector<int>{30000});
        EXPECT_EQ(timeouts_of("Destroy"), std::vector<int>{30000});
    } else {
        // instance() cleared the records, so an empty list means DESTROY itself made no call to a
        // buffer.
        EXPECT_TRUE(call_records().empty());
    }
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    // The failure of Halt shows only in the log, once, and the rows without an error expect no
    // such line.
    const int failed_halt = log.count("Failed to invoke Halt - cannot halt");
    EXPECT_EQ(failed_halt, c.halt_error ? 1 : 0);

    if (share) {
        // The buffer is already gone here, but DESTROY stays unreported until the reservation of
        // disk9 has been released.
        EXPECT_TRUE(reports.reports().empty());
        ASSERT_EQ(sm::calls(sm::Op::ReleaseAsync).size(), 1u);
        EXPECT_EQ(sm::calls(sm::Op::ReleaseAsync)[0].args[0], "disk9");
        ASSERT_TRUE(sm::answer_oldest(sm::Op::ReleaseAsync, sm::Outcome::success()));
        EXPECT_TRUE(sm::reservations().empty());
    }
    // For a share this follows the answer given just above; in the other rows the report is there
    // when plugin_destroy returns.
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].command, DESTROY);
    EXPECT_FALSE(reports.reports()[0].failed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, Destroy,
    ::testing::Values(DestroyCase{"nothing", Storage::None, false, nullptr},
                      DestroyCase{"buffer", Storage::None, true, nullptr},
                      DestroyCase{"buffer_halt_fails", Storage::None, true,
                                  "com.vexa.Streamer.Buffer.Error.Busy"},
                      DestroyCase{"local_storage", Storage::Local, true, nullptr},
                      DestroyCase{"share", Storage::Share, true, nullptr},
                      DestroyCase{"share_without_buffer", Storage::Share, false, nullptr}),
    CaseName());

// Unlike STOP, which keeps a deferred START, DESTROY drops it: start_deferred() goes to 0 and the
// START gets no report of its own.
TEST_F(CommandTest, DestroyStopsTheReconnectTimerAndTheDeferredStart)
{
    PluginInstance *inst = instance(Storage::None, false);
    UniqueTable params = host_table({});
    plugin_start(inst, params.get());
    ASSERT_TRUE(inst->reconnect_timer.pending());
    plugin_destroy(inst);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].command, DESTROY);
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(inst->ledger.start_deferred(), 0);
    // Running on shows that neither a late connection attempt nor a second report follows the one
    // for DESTROY.
    run_for(40);
    EXPECT_TRUE(sim->calls("Create").empty());
    EXPECT_EQ(reports.reports().size(), 1u);
}

} // namespace
