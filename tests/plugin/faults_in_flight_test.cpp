// Every call the plugin makes, with the service gone while it is in flight:
// the connection that received it closes, or the whole simulator process is
// killed and a new one started. Each case's table is the reports the host
// receives; then the instance reconnects where a crash says so, and works.
#include "tests/plugin/faults_support.h"

#include <algorithm>

using namespace qv;
using namespace qv::test;

namespace {

using qv::test::PrintTo; // cases print by name

enum class Fault {
    Lost,   // the connection that received the call closes
    Killed, // the simulator process dies (SIGKILL), then a new one starts
};

struct InFlightCase {
    const char *name;
    Call call;
    Fault fault;
    Reports reports;     // everything the host receives from the call on
    bool reconnects;     // the instance connects again by itself
    const char *warning; // a warning logged, or nullptr
    bool usable_after;   // a later START works (not after DESTROY)
};

class InFlight : public FaultTest, public ::testing::WithParamInterface<InFlightCase> {};

TEST_P(InFlight, EndsEveryCommandAndReconnectsWhereACrashDoes)
{
    const InFlightCase &c = GetParam();
    LogCapture log;
    PluginInstance *inst = prepare(c.call);
    ASSERT_NE(inst, nullptr);
    sim->script(member_of(c.call),
                (c.fault == Fault::Lost ? qv::sim::Answer::lose() : qv::sim::Answer::crash()).times(1));

    issue(c.call, inst);
    if (c.fault == Fault::Killed || is_factory_call(c.call))
        restart_simulator(c.fault == Fault::Killed);
    if (c.reconnects) {
        // The first Create of a new simulator, or the second of this one.
        const size_t creates = c.fault == Fault::Killed || c.call == Call::Create ? 1 : 2;
        ASSERT_TRUE(qv::sim::Simulator::poll_until(
            [&] { return inst->buffer && sim->calls("Create").size() == creates; }));
    } else {
        ASSERT_TRUE(wait_reports(c.reports.size()));
        run_for(30); // three reconnect periods
        EXPECT_FALSE(inst->buffer.connected());
        EXPECT_FALSE(inst->reconnect_timer.pending());
    }
    ASSERT_TRUE(wait_reports(c.reports.size()));
    drain();
    expect_reports(reports.reports(), c.reports);
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_FALSE(plugin_check_running(inst));
    if (c.warning) {
        EXPECT_EQ(warnings_with(log, c.warning), 1) << c.warning;
    }
    if (c.usable_after)
        expect_start_works(inst);
}

const char *const kHaltFailed = "Failed to invoke Halt - ";
const char *const kDestroyFailed = "error when destroying: ";

INSTANTIATE_TEST_SUITE_P(
    Cases, InFlight,
    ::testing::Values(
        // A failed tick: nothing to report, the timer ticks on.
        InFlightCase{"create_lost", Call::Create, Fault::Lost, {succeeded(INIT)}, true, nullptr, true},
        InFlightCase{"create_killed", Call::Create, Fault::Killed, {succeeded(INIT)}, true, nullptr,
                     true},
        // The bus answers in the service's place.
        InFlightCase{"validate_lost", Call::Validate, Fault::Lost,
                     {bus_error(VALIDATE, DBUS_GERROR_NO_REPLY)}, false, nullptr, true},
        InFlightCase{"validate_killed", Call::Validate, Fault::Killed,
                     {bus_error(VALIDATE, DBUS_GERROR_NO_REPLY)}, false, nullptr, true},
        // The buffer's owner leaves: a crash, pending commands reported.
        InFlightCase{"play_at_lost", Call::PlayAt, Fault::Lost, {crashed(START)}, true, nullptr, true},
        InFlightCase{"play_at_killed", Call::PlayAt, Fault::Killed, {crashed(START)}, true, nullptr,
                     true},
        // STOP is never pending: its one report stays the only one.
        InFlightCase{"reset_lost", Call::Reset, Fault::Lost, {succeeded(STOP)}, true, nullptr, true},
        InFlightCase{"reset_killed", Call::Reset, Fault::Killed, {succeeded(STOP)}, true, nullptr, true},
        InFlightCase{"abort_request_lost", Call::AbortRequest, Fault::Lost, {crashed(ABORT)}, true,
                     nullptr, true},
        InFlightCase{"abort_request_killed", Call::AbortRequest, Fault::Killed, {crashed(ABORT)}, true,
                     nullptr, true},
        // Synchronous buffer calls: logged, and the command goes on.
        InFlightCase{"destroy_request_lost", Call::DestroyRequest, Fault::Lost, {succeeded(DESTROY)},
                     false, kHaltFailed, false},
        InFlightCase{"destroy_request_killed", Call::DestroyRequest, Fault::Killed,
                     {succeeded(DESTROY)}, false, kHaltFailed, false},
        InFlightCase{"destroy_lost", Call::Destroy, Fault::Lost, {succeeded(ABORT)}, false,
                     kDestroyFailed, true},
        InFlightCase{"destroy_killed", Call::Destroy, Fault::Killed, {succeeded(ABORT)}, false,
                     kDestroyFailed, true}),
    CaseName());

// The crash of a whole simulator reports the pending commands of every
// instance, each its own, and every instance connects to the next one.
TEST_F(FaultTest, KilledSimulatorEndsTheCommandsOfEveryInstance)
{
    PluginInstance *starting = connected();
    PluginInstance *aborting = connected_with_storage();
    PluginInstance *stopping = connected();
    PluginInstance *idle = connected();
    sim->script("PlayAt", qv::sim::Answer::held());
    sim->script("Halt", qv::sim::Answer::held());
    sim->script("Reset", qv::sim::Answer::held());
    UniqueTable params = host_table({});
    plugin_start(starting, params.get());
    plugin_abort(aborting);
    plugin_stop(stopping);
    sim->wait_for_calls("Reset", 1);
    sim->wait_for_calls("Halt", 1);
    sim->wait_for_calls("PlayAt", 1);
    expect_reports(reports.reports(), {succeeded(STOP)});
    reports.clear();

    sim->kill();
    ASSERT_TRUE(wait_reports(2));
    ASSERT_TRUE(run_until([&] { return !idle->buffer.connected() && !stopping->buffer.connected(); }));
    drain();
    // In the order the bus tells of the owners leaving: sort by command.
    std::vector<Report> got = reports.reports();
    std::sort(got.begin(), got.end(),
              [](const Report &a, const Report &b) { return a.command < b.command; });
    expect_reports(got, {crashed(START), crashed(ABORT)});
    for (PluginInstance *inst : {starting, aborting, stopping, idle}) {
        EXPECT_FALSE(inst->buffer.connected());
        EXPECT_EQ(inst->ledger.pending_count(), 0);
        // Connecting: its tick waits, or its Create is in flight.
        EXPECT_TRUE(inst->reconnect_timer.pending() || inst->buffer.create_pending());
    }

    sim = std::make_unique<qv::sim::Simulator>(sim_options());
    for (PluginInstance *inst : {starting, aborting, stopping, idle})
        ASSERT_TRUE(wait_connected(inst));
    EXPECT_EQ(sim->calls("Create").size(), 4u);
    reports.clear();
    for (PluginInstance *inst : {starting, aborting, stopping, idle})
        expect_start_works(inst);
}

// A START that waits for a buffer while no service runs goes out once a new
// simulator serves, with its table.
TEST_F(FaultTest, DeferredStartGoesOutToTheNextSimulator)
{
    PluginInstance *inst = connected();
    sim->kill();
    ASSERT_TRUE(run_until([inst] { return !inst->buffer.connected(); }));
    EXPECT_TRUE(reports.reports().empty()); // nothing was pending
    UniqueTable params = host_table({{"camera", "7"}});
    plugin_start(inst, params.get());
    EXPECT_EQ(inst->ledger.start_deferred(), 1);
    run_for(30); // ticks that find no service
    EXPECT_TRUE(reports.reports().empty());

    sim = std::make_unique<qv::sim::Simulator>(sim_options());
    ASSERT_TRUE(wait_reports(1));
    expect_reports(reports.reports(), {succeeded(START)});
    auto plays = sim->calls("PlayAt");
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].table.at("camera"), "7");
    EXPECT_EQ(inst->ledger.start_deferred(), 0);
}

} // namespace
