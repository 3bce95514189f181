// Commands the host issues from inside its completion callback: each command
// from inside each kind of report, with every report that follows, and a
// plugin_free there, which the host must not do.
#include "tests/plugin/faults_support.h"

#include <functional>
#include <string>
#include <vector>

#include "tests/support/case_table.h"

using namespace qv;
using namespace qv::test;

namespace {

using qv::test::PrintTo;

// Five of the plugin's timer ticks (1000 ms scaled by 0.01 here).
constexpr int kTicksMs = 50;

// The report from inside which the host acts. trigger() brings each one about.
enum class Kind { Init, StartOk, StartFailed, Stop, Abort, Crash, Error, StorageProblem, Destroy };
// What the host does from inside that report; inner_command() carries it out. Every pair of Kind
// and Inner has a row in the table at the end.
enum class Inner { Validate, Init, Start, Stop, Abort, Destroy, Free };

// A report as a short tag: "START ok", "START crashed", "STOP no-connection", ...
std::string tag(const Report &r)
{
    std::string text = command_name(r.command);
    // Success is settled first, so the checks below deal with failed reports only.
    if (!r.failed)
        return text + " ok";
    // Matched by a part of the text because the full message also names the command, which the tag
    // already carries.
    if (r.message.find("aborted since the quorvale buffer crashed") != std::string::npos)
        return text + " crashed";
    if (r.message.find("there is no connection to the quorvale") != std::string::npos)
        return text + " no-connection";
    if (r.message == "Storage is not writeable")
        return text + " not-writeable";
    if (r.message == "The storage is not writable or recording database not ready")
        return text + " not-ready";
    // Errors from the bus are told by domain and code, so the tag does not depend on their
    // wording.
    if (r.domain == DBUS_GERROR && r.code == DBUS_GERROR_FAILED)
        return text + " failed";
    // Anything else keeps its message in quotes, so an unforeseen failure shows its text in the
    // comparison: "buffer failure" after START becomes START "buffer failure".
    return text + " \"" + r.message + "\"";
}

// The host: records every report, and from inside the first report after
// arm() issues one command on the instance.
struct Host {
    ReportCapture reports;
    PluginInstance *inst = nullptr;
    // Good for one report: callback() clears it before it runs the inner command.
    bool armed = false;
    bool freed = false;
    std::function<void()> inner;
    size_t fired_at = 0; // reports before the inner command, the trigger included

    static void callback(gpointer data, CommandId cmd, GError *error)
    {
        // The data pointer is the Host given to plugin_create, so the Host must outlive the
        // instance.
        auto *host = static_cast<Host *>(data);
        // freed is set before plugin_free is called, so a report made during the release fails
        // here too.
        EXPECT_FALSE(host->freed) << "a report after plugin_free: " << command_name(cmd);
        ReportCapture::callback(&host->reports, cmd, error);
        if (!host->armed)
            return;
        // Disarmed before the inner command runs, because that command may report before it
        // returns and so enter this callback again. Still armed, it would issue itself over and
        // over.
        host->armed = false;
        // Taken after the trigger has been recorded, so it is at least 1 once the command has been
        // issued. The test relies on that and waits for a value above zero.
        host->fired_at = host->reports.reports().size();
        host->inner();
    }

    // What the host issued: the command (STOP on a problematic storage is
    // carried out as ABORT), and how many reports had come before it.
    struct Issued {
        CommandId cmd;
        size_t reports_before;
    };
    std::vector<Issued> issued;
    bool freed_after = false;

    // Has to be called before the command itself. A command that reports before it returns would
    // otherwise have its own report counted among the earlier ones, and unreported() would miss
    // it.
    void issue(CommandId cmd)
    {
        // The storage is looked at now, as the command is issued, so that the expected report is
        // the one for ABORT.
        if (cmd == STOP && storage_is_problematic(inst->storage.get()))
            cmd = ABORT;
        issued.push_back({cmd, reports.reports().size()});
    }

    // The host's view: every command it issued was reported at least once
    // after it was issued, unless a later command of the host ended it
    // (DESTROY or plugin_free anything, ABORT a START).
    std::vector<std::string> unreported() const
    {
        std::vector<std::string> out;
        const auto &got = reports.reports();
        // Worked example, DESTROY inside a crash: START and ABORT are issued with 0 reports before
        // them, DESTROY with 1. The reports are START and DESTROY, so ABORT has none, but the
        // later DESTROY ended it and the result is empty.
        for (size_t i = 0; i < issued.size(); ++i) {
            bool reported = false;
            // A report is not used up by a match: two ABORTs under way may both be satisfied by
            // the same later report. The exact sequence is checked separately through tags().
            for (size_t r = issued[i].reports_before; r < got.size(); ++r)
                reported = reported || got[r].command == issued[i].cmd;
            bool ended = freed_after;
            // Only commands issued later can end this one, so the search starts at the next entry.
            for (size_t j = i + 1; j < issued.size(); ++j)
                ended = ended || issued[j].cmd == DESTROY ||
                        (issued[i].cmd == START && issued[j].cmd == ABORT);
            if (!reported && !ended)
                out.push_back(command_name(issued[i].cmd));
        }
        return out;
    }

    std::vector<std::string> tags() const
    {
        std::vector<std::string> out;
        for (const Report &r : reports.reports())
            out.push_back(tag(r));
        return out;
    }
};

struct Case {
    const char *name;
    Kind kind;
    Inner inner;
    std::vector<std::string> want; // every report from the trigger on
};

class Reentrancy : public FaultTest, public ::testing::WithParamInterface<Case> {
  public:
    void TearDown() override
    {
        // The instance was made without the fixture's create(), so nobody else frees it. It goes
        // before the base class takes the rest down, and not at all if the inner command has
        // already released it.
        if (host.inst && !host.freed)
            plugin_free(host.inst);
        FaultTest::TearDown();
    }

    // A connected instance on local storage "disk0" reporting to host.
    void make_instance(bool connect)
    {
        UniqueConfig config = config_node("Storage");
        UniqueTable params = host_table({{"storage_id", "disk0"}});
        UniqueTable setup = host_table({{"SETUP_PARAMETER_ACTION_TYPE", "continuous"}});
        // Calls plugin_create directly because the fixture's helper fixes the callback to
        // ReportCapture, and these tests need the host's own callback, which can act.
        host.inst = plugin_create(config.get(), params.get(), setup.get(), nullptr, nullptr,
                                  Host::callback, &host, nullptr);
        ASSERT_NE(host.inst, nullptr);
        // The INIT cases need an instance that has not been initialised, since INIT itself is
        // their trigger.
        if (!connect)
            return;
        plugin_initialize(host.inst);
        ASSERT_TRUE(wait_connected(host.inst));
        // Drops the report of the INIT above, so that the recorded list begins with the trigger.
        host.reports.clear();
    }

    // Runs inside the plugin's callback. Each case notes the command with issue() first and calls
    // the plugin second, as issue() requires.
    void inner_command(Inner inner)
    {
        PluginInstance *inst = host.inst;
        switch (inner) {
        case Inner::Validate: host.issue(VALIDATE); plugin_validate(inst); break;
        case Inner::Init: host.issue(INIT); plugin_initialize(inst); break;
        case Inner::Start: host.issue(START); plugin_start(inst, inner_params.get()); break;
        case Inner::Stop: host.issue(STOP); plugin_stop(inst); break;
        case Inner::Abort: host.issue(ABORT); plugin_abort(inst); break;
        case Inner::Destroy: host.issue(DESTROY); plugin_destroy(inst); break;
        case Inner::Free:
            // Excuses every command that is still unreported, since a release ends them without a
            // report.
            host.freed_after = true;
            host.freed = true;
            plugin_free(inst);
            break;
        }
    }

    // Brings the instance to the report of this kind, issuing the inner
    // command from inside it.
    void trigger(Kind kind)
    {
        PluginInstance *inst = host.inst;
        UniqueTable params = host_table({{"camera", "1"}});
        switch (kind) {
        case Kind::Init:
            // Armed before the call, because the report may come before plugin_initialize returns.
            // The cases below that trigger on a command's own report do the same.
            host.armed = true;
            host.issue(INIT);
            plugin_initialize(inst);
            break;
        case Kind::StartOk:
            host.armed = true;
            host.issue(START);
            plugin_start(inst, params.get());
            break;
        case Kind::StartFailed:
            // Limited to one call, so a PlayAt sent later gets the simulator's normal answer.
            sim->script("PlayAt", qv::sim::Answer::error("org.freedesktop.DBus.Error.Failed").times(1));
            host.armed = true;
            host.issue(START);
            plugin_start(inst, params.get());
            break;
        case Kind::Stop:
            host.armed = true;
            host.issue(STOP);
            plugin_stop(inst);
            break;
        case Kind::Abort:
            host.armed = true;
            host.issue(ABORT);
            plugin_abort(inst);
            break;
        case Kind::Crash: {
            // START and ABORT in flight: the crash reports both.
            sim->script("PlayAt", qv::sim::Answer::held().times(1));
            // With both answers held back neither command can finish, so the only reports to come
            // are those of the crash.
            sim->script("Halt", qv::sim::Answer::held().times(1));
            host.issue(START);
            plugin_start(inst, params.get());
            host.issue(ABORT);
            plugin_abort(inst);
            // Waits until the simulator has the Halt before the buffer is lost; otherwise ABORT
            // might not be in flight yet.
            sim->wait_for_calls("Halt", 1);
            // Armed only now, so that the inner command runs inside the first crash report, the
            // one for START. The ABORT report is then still to come, and the table shows where it
            // lands: after a VALIDATE, but before the START issued inside, which has to wait for a
            // new buffer.
            host.armed = true;
            sim->lose_buffer(buffer_path(inst));
            break;
        }
        case Kind::Error:
            host.issue(START);
            plugin_start(inst, params.get());
            // The START must be finished first, so that nothing is pending when the error arrives
            // and START is still the last command.
            ASSERT_TRUE(run_until([this] { return host.reports.reports().size() == 1; }));
            // The report of the successful START goes as well. The next report also names START,
            // but it comes from the Error signal and answers no command of the host.
            host.reports.clear();
            host.issued.clear(); // reported
            host.armed = true;
            sim->emit_error(buffer_path(inst), "buffer failure");
            break;
        // No command is issued here: the status alone makes the plugin report START as failed. The
        // table expects that report twice for the one status, with the inner command run inside
        // the first, so a VALIDATE lands between the two.
        case Kind::StorageProblem: {
            sm::StatusFlags flags;
            flags.storage_id = "disk0";
            flags.not_writable = true;
            host.armed = true;
            sm::emit_status(flags);
            break;
        }
        case Kind::Destroy:
            host.armed = true;
            host.issue(DESTROY);
            plugin_destroy(inst);
            break;
        }
    }

    // Its address is handed to the plugin, so the instance must be freed before the fixture object
    // goes.
    Host host;
    UniqueTable inner_params = host_table({{"inner", "1"}});
};

TEST_P(Reentrancy, EveryReportFollows)
{
    const Case &c = GetParam();
    LogCapture log;
    // An ASSERT in a helper leaves only that helper. The wrapper ends the test as well, which
    // would otherwise go on with an instance that is not set up.
    ASSERT_NO_FATAL_FAILURE(make_instance(c.kind != Kind::Init));
    host.inner = [this, inner = c.inner] { inner_command(inner); };
    ASSERT_NO_FATAL_FAILURE(trigger(c.kind));
    // Without this wait, a trigger that never reported would show up only as a wrong list of
    // reports.
    ASSERT_TRUE(run_until([this] { return host.fired_at > 0; }));
    // The reports the case expects (a deferred START reconnects on its 10 ms
    // tick first); then what would come after them: what the bus still had
    // for the plugin, and five of its ticks.
    run_until([this, &c] { return host.reports.reports().size() >= c.want.size(); });
    // Anything the bus had queued for the plugin is dispatched before the answer to this ping, so
    // a surplus report has arrived by the time the lists are compared.
    EXPECT_TRUE(bus_round_trip());
    run_for(kTicksMs);
    // Order and number both count, so a report too many fails just as a lost one does.
    EXPECT_EQ(host.tags(), c.want);
    EXPECT_EQ(host.unreported(), std::vector<std::string>{});

    // The plugin warns of a release from inside its callback. That is the one inner command that
    // may cause the warning, and it must do so exactly once.
    const int contract_warnings = warnings_with(log, "from inside the completion callback");
    if (c.inner == Inner::Free) {
        EXPECT_EQ(contract_warnings, 1);
        // The trigger must be the last report: fired_at counts up to and including it.
        EXPECT_EQ(host.reports.reports().size(), host.fired_at);
        EXPECT_TRUE(sim->buffers().empty()); // the release's "Destroy"
        // The instance is gone, so the checks on its state below must not be reached.
        return;
    }
    EXPECT_EQ(contract_warnings, 0);
    if (c.inner == Inner::Destroy) {
        // Ended as a DESTROY from the main loop ends things.
        PluginInstance *inst = host.inst;
        // Holds for every trigger, including those that would reconnect by themselves, such as a
        // crash: a DESTROY from inside the report has to leave no buffer, no timer and no pending
        // command.
        EXPECT_FALSE(inst->buffer.connected());
        EXPECT_FALSE(inst->reconnect_timer.pending());
        EXPECT_FALSE(inst->retry_timer.pending());
        EXPECT_EQ(inst->ledger.broken(), 0);
        EXPECT_FALSE(plugin_check_running(inst));
        EXPECT_TRUE(sim->buffers().empty());
    }
}

// A crash is reported from the main loop just after dbus-glib tells of it;
// a DESTROY that comes in between ends what was under way there and then.
TEST_F(FaultTest, DestroyBetweenACrashAndItsReportsLeavesOnlyDestroys)
{
    PluginInstance *inst = connected_with_storage();
    // Holds the answer back so that START is still pending when the buffer is lost and a crash
    // report for it is due.
    sim->script("PlayAt", qv::sim::Answer::held().times(1));
    UniqueTable params = host_table({{"camera", "1"}});
    plugin_start(inst, params.get());
    sim->wait_for_calls("PlayAt", 1);
    sim->lose_buffer(buffer_path(inst));
    // Stops in the gap the test is about: the buffer is already gone, and the next line makes sure
    // that its report has not been delivered yet.
    ASSERT_TRUE(run_until([inst] { return !inst->buffer.connected(); }));
    ASSERT_TRUE(reports.reports().empty());
    plugin_destroy(inst);
    // Ten ticks' worth of time, in which neither the crash report of START nor a reconnect may
    // turn up.
    run_for(100);
    // START gets no report at all: the DESTROY ended it, so the crash has nothing left to tell.
    expect_reports(reports.reports(), {succeeded(DESTROY)});
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(sim->calls("Create").size(), 1u); // no reconnect
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, Reentrancy, ::testing::Values(
    Case{"init_validate", Kind::Init, Inner::Validate, {"INIT ok", "VALIDATE ok"}},
    Case{"init_init", Kind::Init, Inner::Init, {"INIT ok", "INIT ok"}},
    Case{"init_start", Kind::Init, Inner::Start, {"INIT ok", "START ok"}},
    Case{"init_stop", Kind::Init, Inner::Stop, {"INIT ok", "STOP no-connection"}},
    Case{"init_abort", Kind::Init, Inner::Abort, {"INIT ok", "ABORT ok"}},
    Case{"init_destroy", Kind::Init, Inner::Destroy, {"INIT ok", "DESTROY ok"}},
    Case{"init_free", Kind::Init, Inner::Free, {"INIT ok"}},

    Case{"start_ok_validate", Kind::StartOk, Inner::Validate, {"START ok", "VALIDATE ok"}},
    Case{"start_ok_init", Kind::StartOk, Inner::Init, {"START ok", "INIT ok"}},
    Case{"start_ok_start", Kind::StartOk, Inner::Start, {"START ok", "START ok"}},
    Case{"start_ok_stop", Kind::StartOk, Inner::Stop, {"START ok", "STOP ok"}},
    Case{"start_ok_abort", Kind::StartOk, Inner::Abort, {"START ok", "ABORT ok"}},
    Case{"start_ok_destroy", Kind::StartOk, Inner::Destroy, {"START ok", "DESTROY ok"}},
    Case{"start_ok_free", Kind::StartOk, Inner::Free, {"START ok"}},

    Case{"start_failed_validate", Kind::StartFailed, Inner::Validate, {"START failed", "VALIDATE ok"}},
    Case{"start_failed_init", Kind::StartFailed, Inner::Init, {"START failed", "INIT ok"}},
    Case{"start_failed_start", Kind::StartFailed, Inner::Start, {"START failed", "START no-connection"}},
    Case{"start_failed_stop", Kind::StartFailed, Inner::Stop, {"START failed", "STOP no-connection"}},
    Case{"start_failed_abort", Kind::StartFailed, Inner::Abort, {"START failed", "ABORT ok"}},
    Case{"start_failed_destroy", Kind::StartFailed, Inner::Destroy, {"START failed", "DESTROY ok"}},
    Case{"start_failed_free", Kind::StartFailed, Inner::Free, {"START failed"}},

    Case{"stop_validate", Kind::Stop, Inner::Validate, {"STOP ok", "VALIDATE ok"}},
    Case{"stop_init", Kind::Stop, Inner::Init, {"STOP ok", "INIT ok"}},
    Case{"stop_start", Kind::Stop, Inner::Start, {"STOP ok", "START ok"}},
    Case{"stop_stop", Kind::Stop, Inner::Stop, {"STOP ok", "STOP ok"}},
    Case{"stop_abort", Kind::Stop, Inner::Abort, {"STOP ok", "ABORT ok"}},
    Case{"stop_destroy", Kind::Stop, Inner::Destroy, {"STOP ok", "DESTROY ok"}},
    Case{"stop_free", Kind::Stop, Inner::Free, {"STOP ok"}},

    Case{"abort_validate", Kind::Abort, Inner::Validate, {"ABORT ok", "VALIDATE ok"}},
    Case{"abort_init", Kind::Abort, Inner::Init, {"ABORT ok", "INIT ok"}},
    Case{"abort_start", Kind::Abort, Inner::Start, {"ABORT ok", "START ok"}},
    Case{"abort_stop", Kind::Abort, Inner::Stop, {"ABORT ok", "STOP no-connection"}},
    Case{"abort_abort", Kind::Abort, Inner::Abort, {"ABORT ok", "ABORT ok"}},
    Case{"abort_destroy", Kind::Abort, Inner::Destroy, {"ABORT ok", "DESTROY ok"}},
    Case{"abort_free", Kind::Abort, Inner::Free, {"ABORT ok"}},

    Case{"crash_validate", Kind::Crash, Inner::Validate, {"START crashed", "VALIDATE ok", "ABORT crashed"}},
    Case{"crash_init", Kind::Crash, Inner::Init, {"START crashed", "INIT ok", "ABORT crashed"}},
    Case{"crash_start", Kind::Crash, Inner::Start, {"START crashed", "ABORT crashed", "START ok"}},
    Case{"crash_stop", Kind::Crash, Inner::Stop, {"START crashed", "STOP no-connection", "ABORT crashed"}},
    Case{"crash_abort", Kind::Crash, Inner::Abort, {"START crashed", "ABORT ok", "ABORT crashed"}},
    Case{"crash_destroy", Kind::Crash, Inner::Destroy, {"START crashed", "DESTROY ok"}},
    Case{"crash_free", Kind::Crash, Inner::Free, {"START crashed"}},

    Case{"error_validate", Kind::Error, Inner::Validate, {"START \"buffer failure\"", "VALIDATE ok"}},
    Case{"error_init", Kind::Error, Inner::Init, {"START \"buffer failure\"", "INIT ok"}},
    Case{"error_start", Kind::Error, Inner::Start, {"START \"buffer failure\"", "START no-connection"}},
    Case{"error_stop", Kind::Error, Inner::Stop, {"START \"buffer failure\"", "STOP no-connection"}},
    Case{"error_abort", Kind::Error, Inner::Abort, {"START \"buffer failure\"", "ABORT ok"}},
    Case{"error_destroy", Kind::Error, Inner::Destroy, {"START \"buffer failure\"", "DESTROY ok"}},
    Case{"error_free", Kind::Error, Inner::Free, {"START \"buffer failure\""}},

    Case{"storage_validate", Kind::StorageProblem, Inner::Validate, {"START not-writeable", "VALIDATE ok", "START not-writeable"}},
    Case{"storage_init", Kind::StorageProblem, Inner::Init, {"START not-writeable", "INIT ok", "START not-writeable"}},
    Case{"storage_start", Kind::StorageProblem, Inner::Start, {"START not-writeable", "START not-ready", "START not-writeable"}},
    // A STOP on a problematic storage is an ABORT, answered later.
    Case{"storage_stop", Kind::StorageProblem, Inner::Stop, {"START not-writeable", "START not-writeable", "ABORT ok"}},
    Case{"storage_abort", Kind::StorageProblem, Inner::Abort, {"START not-writeable", "START not-writeable", "ABORT ok"}},
    Case{"storage_destroy", Kind::StorageProblem, Inner::Destroy, {"START not-writeable", "DESTROY ok"}},
    Case{"storage_free", Kind::StorageProblem, Inner::Free, {"START not-writeable"}},

    Case{"destroy_validate", Kind::Destroy, Inner::Validate, {"DESTROY ok", "VALIDATE ok"}},
    Case{"destroy_init", Kind::Destroy, Inner::Init, {"DESTROY ok", "INIT ok"}},
    Case{"destroy_start", Kind::Destroy, Inner::Start, {"DESTROY ok", "START ok"}},
    Case{"destroy_stop", Kind::Destroy, Inner::Stop, {"DESTROY ok", "STOP no-connection"}},
    Case{"destroy_abort", Kind::Destroy, Inner::Abort, {"DESTROY ok", "ABORT ok"}},
    Case{"destroy_destroy", Kind::Destroy, Inner::Destroy, {"DESTROY ok", "DESTROY ok"}},
    Case{"destroy_free", Kind::Destroy, Inner::Free, {"DESTROY ok"}}),
    CaseName());
// clang-format on

} // namespace
