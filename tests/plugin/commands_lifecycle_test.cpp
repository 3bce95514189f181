// Commands across an instance's life: late replies after the buffer or the
// instance is gone, a host that calls back in from its completion callback,
// and one action from plugin_create to plugin_free through every command.
#include "tests/plugin/plugin_fixture.h"

#include <glib/gstdio.h>

#include <functional>

#include "plugin/buffer_connection.h"
#include "tests/plugin/stray_replies.h"
#include "tests/support/case_table.h"

using namespace qv;
using namespace qv::test;
namespace {

// Cases print by name (found by argument-dependent lookup from here).
using qv::test::PrintTo;

// Names the start time in the host's table as ISO 8601 text. The plugin sends that time as an
// argument of its own, so the tables recorded for PlayAt are expected without this key.
constexpr const char *kStamp = "START_PARAMETER_ACTION_START_TIMESTAMP";

// Flattens the simulator's call log to method names in recorded order, so that one comparison
// covers the whole conversation and an extra, absent or swapped call fails it.
std::vector<std::string> members(const qv::sim::Simulator &sim)
{
    std::vector<std::string> out;
    for (const auto &c : sim.calls())
        out.push_back(c.member);
    return out;
}

// The way the buffer is lost. After Destroy the instance still exists and its ledger can be read;
// after Free the pointer dangles and must not be touched.
enum class Drop { Destroy, Free };

// One held call and the way the buffer goes away under it. The member must be the call that issue
// provokes, because the test scripts that member's answer and then waits for it.
struct LateCase {
    const char *name;
    const char *member; // the call whose reply is held
    // A plain function pointer, so plugin_stop and plugin_abort fit as they are; START needs a
    // table and goes through issue_start.
    void (*issue)(PluginInstance *);
    Drop drop;
};

// The table's owner goes out of scope on return, while PlayAt is still unanswered, so the START in
// flight cannot count on the caller to keep the table.
void issue_start(PluginInstance *inst)
{
    UniqueTable params = host_table({{"camera", "1"}});
    plugin_start(inst, params.get());
}

class LateReply : public PluginTest, public ::testing::WithParamInterface<LateCase> {};

// The reply comes after DESTROY dropped the buffer, or after plugin_free:
// no handler of the plugin runs, and nothing is reported. (Under the
// sanitizers a handler reaching the freed instance would also be caught.)
TEST_P(LateReply, AfterTheBufferIsGoneRunsNoHandler)
{
    const LateCase &c = GetParam();
    LogCapture log; // the refused Destroy is logged
    ri::set_usable("disk0", true);
    PluginInstance *inst = connected("Storage", {{"storage_id", "disk0"}});
    // Read while the buffer is still connected: both ways of dropping it take the proxy away, and
    // the stray reply is matched by this sender later.
    const std::string sender = inst->buffer.bus_name();
    // The service refuses Destroy and keeps the buffer, so that its held
    // call can still be answered; the plugin drops its proxy all the same.
    sim->script("Destroy", qv::sim::Answer::error("com.vexa.Streamer.Buffer.Error.Busy"));
    // An answer that any handler still running would report.
    const std::string refusal = "com.vexa.Streamer.Buffer.Error.Storage";
    // The answer is settled now but sent only by release(); until then the call's outcome reads
    // "held". It applies to one call only.
    sim->script(c.member, qv::sim::Answer::error(refusal).hold().times(1));
    c.issue(inst);
    auto held = sim->wait_for_calls(c.member, 1);
    ASSERT_EQ(held[0].outcome, "held");

    if (c.drop == Drop::Destroy) {
        plugin_destroy(inst);
        EXPECT_FALSE(inst->buffer.connected());
    } else {
        free_instance(inst);
    }
    // Taken after the drop, so that it holds what the commands themselves reported, such as the
    // immediate STOP of plugin_stop. Only reports added by the late reply can make a difference
    // below.
    const std::vector<Report> before = reports.reports();
    // The refused Destroy left the buffer in the service; without it nobody could answer the held
    // call.
    ASSERT_EQ(sim->buffers().size(), 1u);

    // Set up before the release so that the reply cannot pass uncounted. The count reaching 1
    // shows that the reply did arrive; without that, unchanged reports would prove nothing.
    StrayReplies unclaimed(sender);
    sim->release(held[0].seq);
    EXPECT_EQ(sim->calls(c.member)[0].outcome, "error " + refusal);
    ASSERT_TRUE(run_until([&] { return unclaimed.count() == 1; }));
    drain();
    ASSERT_EQ(reports.reports().size(), before.size());
    for (size_t i = 0; i < before.size(); ++i)
        EXPECT_EQ(reports.reports()[i].command, before[i].command);
    // Only DESTROY leaves an instance to look into. Its ledger must be settled although the call's
    // own handler never ran: nothing pending, nothing marked broken.
    if (c.drop == Drop::Destroy) {
        EXPECT_EQ(inst->ledger.pending_count(), 0);
        EXPECT_EQ(inst->ledger.broken(), 0);
    }
}

// Pairs each of the three requests with both ways of losing the buffer. STOP goes out as Reset and
// ABORT as Halt, hence the members that differ from the command names.
INSTANTIATE_TEST_SUITE_P(
    Cases, LateReply,
    ::testing::Values(LateCase{"play_at_after_destroy", "PlayAt", issue_start, Drop::Destroy},
                      LateCase{"play_at_after_free", "PlayAt", issue_start, Drop::Free},
                      LateCase{"reset_after_destroy", "Reset", plugin_stop, Drop::Destroy},
                      LateCase{"reset_after_free", "Reset", plugin_stop, Drop::Free},
                      LateCase{"abort_request_after_destroy", "Halt", plugin_abort, Drop::Destroy},
                      LateCase{"abort_request_after_free", "Halt", plugin_abort, Drop::Free}),
    CaseName());

// DESTROY waits for the share's release; the host frees the instance first.
TEST_F(PluginTest, ReleaseAnsweredAfterFreeReportsNothing)
{
    g_autofree char *share = g_dir_make_tmp("qv-share-XXXXXX", nullptr);
    sm::add_share("nas", "disk9", share);
    sm::set_announce_on_subscribe(true);
    PluginInstance *inst = create("Storage", {{"share_id", "nas"}});
    // Without a reservation made first, DESTROY would have nothing to release and the test would
    // not reach the wait it is about.
    ASSERT_TRUE(run_until([] { return !sm::reservations().empty(); }));
    plugin_initialize(inst);
    ASSERT_TRUE(wait_connected(inst));
    reports.clear();
    // Keeps the release unanswered, so DESTROY cannot finish and its report is still due when the
    // instance is freed.
    sm::set_reply_mode(sm::Op::ReleaseAsync, sm::ReplyMode::Held);
    plugin_destroy(inst);
    EXPECT_TRUE(reports.reports().empty());
    free_instance(inst);
    // Succeeds only if a release was still outstanding, which shows that plugin_free did not
    // settle it early. The answer then arrives with no instance left to report to.
    ASSERT_TRUE(sm::answer_oldest(sm::Op::ReleaseAsync, sm::Outcome::success()));
    drain();
    EXPECT_TRUE(reports.reports().empty());
    // The share is given back all the same: freeing the instance loses the report, not the
    // release.
    EXPECT_TRUE(sm::reservations().empty());
    EXPECT_EQ(g_rmdir(share), 0);
}

// A host whose completion callback calls an entry point again, once, on the
// first report of a given command.
class ReentrantHost : public PluginTest {
  public:
    // Clips delivered by the simulated service are real files. They are removed before the base
    // class's TearDown, while the simulator that lists them is still there; a delivery without a
    // file has an empty name.
    void TearDown() override
    {
        for (const auto &d : sim->deliveries())
            if (!d.file.empty())
                g_unlink(d.file.c_str());
        PluginTest::TearDown();
    }

    // Takes over the instance's callback, so reports reach the capture through callback() below
    // from here on. Arm it before the command whose report is awaited. An action may call it again
    // to arm the next reaction.
    void react(PluginInstance *inst, CommandId on, std::function<void()> action)
    {
        inst->callback = callback;
        inst->callback_data = this;
        on_ = on;
        action_ = std::move(action);
    }

  private:
    // Records the report before acting on it, so a report made inside the action comes after the
    // one that caused it and the captured order is the order the host saw.
    static void callback(gpointer data, CommandId command, GError *error)
    {
        auto *self = static_cast<ReentrantHost *>(data);
        ReportCapture::callback(&self->reports, command, error);
        if (self->action_ && command == self->on_) {
            // The action is moved out and the member cleared before the call. The action may bring
            // a report of the same command, which must not run it again, and it may arm a new one
            // through react(), which clearing afterwards would wipe out.
            auto action = std::move(self->action_);
            self->action_ = nullptr;
            action();
        }
    }

    // This first value has no effect: until react() sets an action, the empty action_ keeps the
    // callback from reacting.
    CommandId on_ = VALIDATE;
    std::function<void()> action_;
};

// Reduces the reports to command and failure, so that a sequence compares as one list; tests look
// at messages separately where they matter.
std::vector<std::pair<CommandId, bool>> outcomes(const ReportCapture &reports)
{
    std::vector<std::pair<CommandId, bool>> out;
    for (const auto &r : reports.reports())
        out.emplace_back(r.command, r.failed);
    return out;
}

using Outcomes = std::vector<std::pair<CommandId, bool>>;

TEST_F(ReentrantHost, StopFromInsideStartsReport)
{
    PluginInstance *inst = connected();
    react(inst, START, [inst] { plugin_stop(inst); });
    UniqueTable params = host_table({});
    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(outcomes(reports), (Outcomes{{START, false}, {STOP, false}}));
    auto resets = sim->wait_for_calls("Reset", 1);
    ASSERT_TRUE(run_until([&] { return sim->deliveries().size() == 1; }));
    run_for(20);
    // STOP was reported when it was called, so a Reset that succeeds adds nothing. Only a failing
    // one brings a second STOP report, as AbortFromInsideTheSecondStopReport shows.
    EXPECT_EQ(reports.reports().size(), 2u);
    EXPECT_TRUE(inst->buffer.connected());
    EXPECT_EQ(inst->start_params, nullptr);
}

TEST_F(ReentrantHost, StartFromInsideAFatalStartReport)
{
    PluginInstance *inst = connected();
    // Only the first PlayAt is refused. The service would take a second one, so the second failure
    // can come only from the plugin's own check.
    sim->script("PlayAt", qv::sim::Answer::error("com.vexa.Streamer.Buffer.Error.Busy").times(1));
    UniqueTable again = host_table({{"n", "again"}});
    react(inst, START, [inst, &again] { plugin_start(inst, again.get()); });
    UniqueTable params = host_table({{"n", "first"}});
    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(2));
    // Broken by the first failure, which is still being reported: the
    // second START finds no usable connection.
    EXPECT_EQ(outcomes(reports), (Outcomes{{START, true}, {START, true}}));
    EXPECT_EQ(reports.reports()[1].message,
              "Cannot perform command START because there is no connection to the quorvale.");
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_EQ(inst->ledger.broken(), 0);
    // A fatal START ends in teardown without a reconnect, and the START made inside its report
    // must not arm one either.
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(inst->start_params, nullptr);
    EXPECT_EQ(sim->calls("PlayAt").size(), 1u);
    EXPECT_EQ(sim->calls("Destroy").size(), 1u);
}

TEST_F(ReentrantHost, StartFromInsideAbortsReport)
{
    PluginInstance *inst = connected();
    UniqueTable params = host_table({{"n", "after abort"}});
    react(inst, ABORT, [inst, &params] { plugin_start(inst, params.get()); });
    plugin_abort(inst);
    // Checked before the main loop runs: ABORT reports from within plugin_abort. By then the
    // buffer is already unusable, so the START inside the report is deferred instead of sent.
    ASSERT_EQ(outcomes(reports), (Outcomes{{ABORT, false}}));
    EXPECT_EQ(inst->ledger.start_deferred(), 1);
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(outcomes(reports), (Outcomes{{ABORT, false}, {START, false}}));
    // The deferred START waits for the second Create; its PlayAt does not reach the buffer being
    // destroyed.
    EXPECT_EQ(members(*sim), (std::vector<std::string>{"Create", "Destroy", "Create", "PlayAt"}));
    EXPECT_EQ(sim->calls("PlayAt")[0].table.at("n"), "after abort");
}

TEST_F(ReentrantHost, AbortFromInsideTheSecondStopReport)
{
    PluginInstance *inst = connected();
    sim->script("Reset", qv::sim::Answer::error("com.vexa.Streamer.Buffer.Error.Storage"));
    bool first_stop = true;
    react(inst, STOP, [&] {
        // The first STOP report is the immediate one: re-arm for the second.
        first_stop = false;
        // Arming from inside a running action works because callback() cleared action_ before the
        // call; this new action then waits for the failure report of Reset.
        react(inst, STOP, [inst] { plugin_abort(inst); });
    });
    plugin_stop(inst);
    // Already false here, before the main loop has run, so the first STOP report came from inside
    // plugin_stop.
    EXPECT_FALSE(first_stop);
    ASSERT_TRUE(wait_reports(3));
    EXPECT_EQ(outcomes(reports), (Outcomes{{STOP, false}, {STOP, true}, {ABORT, false}}));
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_FALSE(inst->reconnect_timer.pending());
    // ABORT on the instance just broken by the failed Reset sends no Halt, and the buffer is
    // destroyed once although both the failure and the ABORT lead to teardown.
    EXPECT_EQ(members(*sim), (std::vector<std::string>{"Create", "Reset", "Destroy"}));
}

TEST_F(ReentrantHost, StartFromInsideInitsReport)
{
    PluginInstance *inst = create("Storage", {{"upload_url", qv::test::run_dir_url().c_str()}});
    UniqueTable params = host_table({{"n", "at init"}});
    react(inst, INIT, [inst, &params] { plugin_start(inst, params.get()); });
    plugin_initialize(inst);
    // INIT is reported before plugin_initialize returns, while there is no buffer yet, so the
    // START inside it is deferred. Both then share one reconnect timer request.
    EXPECT_EQ(inst->ledger.start_deferred(), 1);
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(outcomes(reports), (Outcomes{{INIT, false}, {START, false}}));
    EXPECT_EQ(timer_requests_for(on_reconnect_timer).size(), 1u);
    EXPECT_EQ(sim->calls("PlayAt").size(), 1u);
}

TEST_F(ReentrantHost, DestroyFromInsideStartsReport)
{
    PluginInstance *inst = connected();
    react(inst, START, [inst] { plugin_destroy(inst); });
    UniqueTable params = host_table({});
    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(2));
    EXPECT_EQ(outcomes(reports), (Outcomes{{START, false}, {DESTROY, false}}));
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_EQ(inst->start_params, nullptr);
    // The action started by PlayAt is still running, so DESTROY halts it before it destroys the
    // buffer.
    EXPECT_EQ(members(*sim), (std::vector<std::string>{"Create", "PlayAt", "Halt", "Destroy"}));
}

TEST_F(ReentrantHost, StartFromInsideACrashReport)
{
    PluginInstance *inst = connected();
    // Holding the first PlayAt keeps its START pending when the buffer is lost; the limit of one
    // call lets the second PlayAt be taken.
    sim->script("PlayAt", qv::sim::Answer::held().times(1));
    UniqueTable second = host_table({{"n", "second"}});
    react(inst, START, [inst, &second] { plugin_start(inst, second.get()); });
    UniqueTable first = host_table({{"n", "first"}});
    plugin_start(inst, first.get());
    sim->wait_for_calls("PlayAt", 1);
    sim->lose_buffer(buffer_path(inst));
    ASSERT_TRUE(wait_reports(2));
    // The START made while the crash is being reported belongs to the next buffer: it must survive
    // the rest of the crash handling and not be aborted with the first.
    EXPECT_EQ(outcomes(reports), (Outcomes{{START, true}, {START, false}}));
    EXPECT_EQ(reports.reports()[0].message,
              "Command START was aborted since the quorvale buffer crashed.");
    auto plays = sim->calls("PlayAt");
    ASSERT_EQ(plays.size(), 2u);
    EXPECT_EQ(plays[1].table.at("n"), "second");
    EXPECT_EQ(inst->start_params, nullptr);
}

// One one-shot action on a network share, through every command.
TEST_F(PluginTest, OneActionFromCreateToFree)
{
    g_autofree char *share = g_dir_make_tmp("qv-share-XXXXXX", nullptr);
    // 2027-01-15T08:00:00.123456Z. The odd microseconds show whether a START without timestamp
    // sends the clock unrounded.
    const gint64 now_us = G_GINT64_CONSTANT(1800000000) * G_USEC_PER_SEC + 123456;
    set_wall_clock_us(now_us);
    sm::add_share("nas", "disk9", share);
    sm::set_announce_on_subscribe(true);
    PluginInstance *inst = create(
        "Storage", {{"share_id", "nas"}, {"pre_duration", "5000"}, {"post_duration", "2000"}},
        {{"SETUP_PARAMETER_ACTION_TYPE", "one_shot"},
         {"SETUP_PARAMETER_ACTION_NAME", "Front door"}});
    ASSERT_NE(inst, nullptr);
    ASSERT_TRUE(run_until([] { return !sm::reservations().empty(); }));
    const std::string url = std::string("file://") + share + "//";

    plugin_validate(inst);
    plugin_initialize(inst);
    ASSERT_TRUE(wait_connected(inst));

    UniqueTable first = host_table({{"camera", "1"}, {kStamp, "2027-01-15T07:59:58Z"}});
    plugin_start(inst, first.get());
    // Counts run on from the creation, as the reports are not cleared: VALIDATE, INIT and now
    // START make 3. Each wait below adds the commands issued since.
    ASSERT_TRUE(wait_reports(3));
    plugin_stop(inst);
    // The first clip must be delivered before the next START, so that the order of the deliveries
    // checked at the end is fixed.
    ASSERT_TRUE(run_until([&] { return sim->deliveries().size() == 1; }));

    UniqueTable second = host_table({{"camera", "2"}});
    plugin_start(inst, second.get());
    ASSERT_TRUE(wait_reports(5));
    plugin_abort(inst);
    ASSERT_TRUE(wait_reports(6));
    EXPECT_FALSE(inst->buffer.connected());

    UniqueTable third = host_table({{"camera", "3"}});
    plugin_start(inst, third.get());
    ASSERT_TRUE(wait_reports(7));
    plugin_destroy(inst);
    ASSERT_TRUE(wait_reports(8));
    EXPECT_TRUE(sm::reservations().empty());
    EXPECT_EQ(sm::unmatched_releases(), 0);
    free_instance(inst);
    run_for(20);

    EXPECT_EQ(outcomes(reports), (Outcomes{{VALIDATE, false},
                                           {INIT, false},
                                           {START, false},
                                           {STOP, false},
                                           {START, false},
                                           {ABORT, false},
                                           {START, false},
                                           {DESTROY, false}}));
    // ABORT took the first buffer down, so the third START needed a second Create. Validate comes
    // before any buffer exists.
    EXPECT_EQ(members(*sim),
              (std::vector<std::string>{"Validate", "Create", "PlayAt", "Reset", "PlayAt", "Halt",
                                        "Destroy", "Create", "PlayAt", "Halt", "Destroy"}));
    auto validate = sim->calls("Validate")[0];
    EXPECT_EQ(validate.table.at("upload_url"), url);
    EXPECT_EQ(validate.table.at("name"), "Front door");
    EXPECT_EQ(validate.table.at("as_long_as_active"), "0");
    auto plays = sim->calls("PlayAt");
    // 07:59:58 is two seconds before the clock's 08:00:00, so 1800000000 becomes 1799999998. That
    // lies inside the window a one-shot action gets from its pre_duration of 5000.
    EXPECT_EQ(plays[0].start_us,
              static_cast<guint64>(G_GINT64_CONSTANT(1799999998) * G_USEC_PER_SEC));
    EXPECT_EQ(plays[0].table, (qv::sim::Table{{"camera", "1"}}));
    EXPECT_EQ(plays[1].start_us, static_cast<guint64>(now_us));
    EXPECT_EQ(plays[2].table, (qv::sim::Table{{"camera", "3"}}));

    EXPECT_EQ(timeouts_of("Validate"), std::vector<int>{30000});
    EXPECT_EQ(timeouts_of("Create"), (std::vector<int>{30000, 30000}));
    EXPECT_EQ(timeouts_of("PlayAt"), (std::vector<int>{30000, 30000, 30000}));
    // The largest int, which libdbus takes as no timeout: the wait for Reset and for ABORT's Halt
    // is unbounded, while DESTROY's Halt has 30 seconds.
    EXPECT_EQ(timeouts_of("Reset"), std::vector<int>{2147483647});
    EXPECT_EQ(timeouts_of("Halt"), (std::vector<int>{2147483647, 30000})); // ABORT's, DESTROY's
    EXPECT_EQ(timeouts_of("Destroy"), (std::vector<int>{30000, 30000}));

    // Reset and each Halt delivered the clip open at the time into the share.
    auto delivered = sim->deliveries();
    ASSERT_EQ(delivered.size(), 3u);
    EXPECT_EQ(delivered[0].ending, "Reset");
    EXPECT_EQ(delivered[1].ending, "Halt");
    EXPECT_EQ(delivered[2].ending, "Halt");
    for (const auto &d : delivered) {
        EXPECT_TRUE(d.error.empty()) << d.error;
        EXPECT_TRUE(g_file_test(d.file.c_str(), G_FILE_TEST_IS_REGULAR)) << d.file;
        // The clips must go before g_rmdir, which removes only an empty directory. Its success
        // below also shows that nothing but these three files was left in the share.
        g_unlink(d.file.c_str());
    }
    EXPECT_EQ(g_rmdir(share), 0);
}

} // namespace
