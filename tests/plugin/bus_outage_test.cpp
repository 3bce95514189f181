// The system bus daemon goes away while the host keeps its process alive
// (exit-on-disconnect turned off, the host's choice). A process of its own:
// the test kills the process's private bus.
#include "tests/plugin/faults_support.h"

#include <dbus/dbus.h>
#include <sys/wait.h>

#include <csignal>

#include "tests/support/private_bus.h"

using namespace qv;
using namespace qv::test;

namespace {

class BusOutage : public FaultTest {
  public:
    // The host's side of an outage: its process outlives the bus.
    static void keep_process_on_disconnect()
    {
        DBusGConnection *bus = dbus_g_bus_get(DBUS_BUS_SYSTEM, nullptr);
        dbus_connection_set_exit_on_disconnect(dbus_g_connection_get_connection(bus), FALSE);
        dbus_g_connection_unref(bus);
    }

    // Ends the bus daemon. The simulator is held still first, so that what
    // the plugin sees is the bus going, not its peer; it is killed after.
    void kill_bus()
    {
        ASSERT_EQ(::kill(sim->pid(), SIGSTOP), 0);
        const int daemon = PrivateBus::ensure().daemon_pid();
        ASSERT_EQ(::kill(daemon, SIGKILL), 0);
        int status = 0;
        ASSERT_EQ(waitpid(daemon, &status, 0), daemon);
    }
};

TEST_F(BusOutage, InFlightCommandsCrashLaterOnesFailAndNothingMovesToANewBus)
{
    LogCapture log;
    keep_process_on_disconnect();
    // One instance with START and ABORT in flight...
    PluginInstance *busy = connected_with_storage();
    sim->script("PlayAt", qv::sim::Answer::held().times(1));
    sim->script("Halt", qv::sim::Answer::held().times(1));
    UniqueTable params = host_table({{"camera", "1"}});
    plugin_start(busy, params.get());
    plugin_abort(busy);
    sim->wait_for_calls("Halt", 1);
    // ...and one, reporting apart, whose START waits for a buffer (its
    // storage is not ready).
    ri::set_usable("disk1", false);
    ReportCapture waiting_reports;
    UniqueTable waiting_params = host_table({{"storage_id", "disk1"}});
    UniqueTable setup = host_table({});
    PluginInstance *waiting = create_reporting("Storage", waiting_params.get(), setup.get(),
                                               nullptr, nullptr, waiting_reports, nullptr);
    ASSERT_NE(waiting, nullptr);
    std::unique_ptr<PluginInstance, void (*)(PluginInstance *)> waiting_owner(waiting, plugin_free);
    plugin_initialize(waiting);
    plugin_start(waiting, params.get());
    ASSERT_EQ(waiting->ledger.start_deferred(), 1);
    reports.clear();
    waiting_reports.clear();

    ASSERT_NO_FATAL_FAILURE(kill_bus());
    ASSERT_TRUE(run_until([&] {
        return reports.reports().size() >= 2 && !waiting_reports.reports().empty();
    }));
    run_for(100);
    // The commands in flight are reported as crashed, in command order; the
    // waiting START fails at the next tick, which stops ticking.
    expect_reports(reports.reports(), {crashed(START), crashed(ABORT)});
    expect_reports(waiting_reports.reports(), {{START, Domain::Action, 4, "there is no connection"}});
    for (PluginInstance *inst : {busy, waiting}) {
        EXPECT_FALSE(inst->buffer.connected());
        EXPECT_FALSE(inst->reconnect_timer.pending());
        EXPECT_FALSE(plugin_check_running(inst));
        EXPECT_EQ(inst->ledger.broken(), 0);
        EXPECT_EQ(inst->ledger.start_deferred(), 0);
        EXPECT_EQ(inst->start_params, nullptr);
        // The instance keeps the connection it was made with.
        EXPECT_FALSE(dbus_connection_get_is_connected(dbus_g_connection_get_connection(inst->bus.get())));
    }
    EXPECT_EQ(warnings_with(log, "the system bus connection is closed"), 2);
    sim->kill();

    // Later commands: each fails or succeeds at once, as without a buffer.
    reports.clear();
    plugin_start(busy, params.get());
    plugin_stop(busy);
    plugin_abort(busy);
    plugin_initialize(busy);
    run_for(50); // INIT's tick finds the bus closed and stops again
    EXPECT_FALSE(busy->reconnect_timer.pending());
    plugin_destroy(busy);
    expect_reports(reports.reports(), {{START, Domain::Action, 4, "there is no connection"},
                                       {STOP, Domain::Action, 4, "there is no connection"},
                                       succeeded(ABORT),
                                       succeeded(INIT),
                                       succeeded(DESTROY)});
    // VALIDATE asks the factory on the closed connection: the bus library's error.
    reports.clear();
    plugin_validate(busy);
    expect_reports(reports.reports(),
                   {bus_error(VALIDATE, DBUS_GERROR_DISCONNECTED, "Connection is closed")});
}

} // namespace
