// More calls awaiting answers than the system bus lets one connection wait
// for (128 pending replies), on a daemon with the system bus's limits
// (QV_TEST_BUS_LIMITS=system). Every instance shares the process's one bus
// connection with the host: the plugin keeps its own answers awaited within
// its budget, the calls past it wait for a slot in order, and the host's own
// calls on the connection go through.
#include <set>
#include <string>

#include "tests/plugin/faults_support.h"

#include "buffer/bus.h"
#include "tests/plugin/reply_headroom.h"
#include "tests/support/private_bus.h"

using namespace qv;
using namespace qv::test;

namespace {

constexpr size_t kBudget = buffer::kReplyBudget;

// A call of the host's own on the shared connection, answered by the bus.
bool host_call_goes_through()
{
    DBusGConnection *bus = dbus_g_bus_get(DBUS_BUS_SYSTEM, nullptr);
    DBusError error;
    dbus_error_init(&error);
    dbus_bus_name_has_owner(dbus_g_connection_get_connection(bus), "com.vexa.Streamer", &error);
    dbus_g_connection_unref(bus);
    const bool ok = !dbus_error_is_set(&error);
    dbus_error_free(&error);
    return ok;
}

class BusLimits : public FaultTest {
  public:
    void SetUp() override
    {
        ASSERT_EQ(bus_limits_from_environment(), qv::test::BusLimits::System)
            << "run with QV_TEST_BUS_LIMITS=system";
        FaultTest::SetUp();
    }
};

TEST_F(BusLimits, PlayAtsPastTheBudgetWaitForASlotAndAllReport)
{
    constexpr size_t kInstances = kPendingReplyLimit + 2;
    LogCapture log;
    std::vector<PluginInstance *> insts;
    for (size_t i = 0; i < kInstances; ++i) {
        insts.push_back(create("Storage", {{"upload_url", qv::test::run_dir_url().c_str()}}));
        plugin_initialize(insts.back());
    }
    ASSERT_TRUE(wait_all_connected(insts, 20000));
    reports.clear();
    sim->script("PlayAt", qv::sim::Answer::held());

    // Each START's own table; the host changes it once START has returned.
    std::vector<UniqueTable> tables;
    for (size_t i = 0; i < insts.size(); ++i) {
        const std::string n = std::to_string(i);
        tables.push_back(host_table({{"n", n.c_str()}}));
        plugin_start(insts[i], tables.back().get());
        g_hash_table_insert(tables.back().get(), g_strdup("n"), g_strdup("changed"));
        g_hash_table_insert(tables.back().get(), g_strdup("k\xff"), g_strdup("v"));
    }
    sim->wait_for_calls("PlayAt", kBudget);
    run_for(50);
    // The first ones in flight, the rest waiting; nothing refused, nothing
    // reported, and the host's own calls still answered.
    EXPECT_EQ(sim->calls("PlayAt").size(), kBudget);
    const auto &bus = insts[0]->buffer.bus();
    EXPECT_EQ(bus->budget().in_flight(), kBudget);
    EXPECT_EQ(bus->budget().waiting(), kInstances - kBudget);
    EXPECT_TRUE(reports.reports().empty());
    EXPECT_TRUE(host_call_goes_through());
    for (PluginInstance *inst : insts)
        EXPECT_TRUE(plugin_check_running(inst));

    // Answered, each slot goes to the next; every START succeeds.
    sim->reset_scripts();
    EXPECT_EQ(sim->release(), kBudget);
    ASSERT_TRUE(wait_reports(kInstances, 10000));
    for (const Report &r : reports.reports()) {
        EXPECT_EQ(r.command, START);
        EXPECT_FALSE(r.failed) << describe(r);
    }
    // The waiting ones, sent later, carry their table as START checked it.
    std::set<std::string> sent;
    for (const auto &call : sim->calls("PlayAt")) {
        EXPECT_EQ(call.table.size(), 1u);
        sent.insert(call.table.at("n"));
    }
    EXPECT_EQ(sent.size(), kInstances);
    EXPECT_EQ(sent.count("changed"), 0u);
    EXPECT_EQ(sim->calls("PlayAt").size(), kInstances);
    EXPECT_EQ(bus->budget().in_flight(), 0u);
    EXPECT_EQ(warnings_with(log, "maximum number of pending replies"), 0);
    for (PluginInstance *inst : insts)
        EXPECT_FALSE(plugin_check_running(inst));
}

TEST_F(BusLimits, ResetsNeverAnsweredStayWithinTheBudget)
{
    constexpr size_t kStops = kPendingReplyLimit + 20;
    PluginInstance *inst = connected();
    sim->script("Reset", qv::sim::Answer::held());
    for (size_t i = 0; i < kStops; ++i)
        plugin_stop(inst);
    sim->wait_for_calls("Reset", kBudget);
    run_for(50);
    // STOP reports at once, as ever; the Resets past the budget wait.
    expect_reports(reports.reports(), Reports(kStops, succeeded(STOP)));
    EXPECT_EQ(sim->calls("Reset").size(), kBudget);
    const auto &bus = inst->buffer.bus();
    EXPECT_EQ(bus->budget().in_flight(), kBudget);
    EXPECT_EQ(bus->budget().waiting(), kStops - kBudget);
    EXPECT_TRUE(host_call_goes_through());

    // Dropping the buffer drops the Resets that wait, but those in flight
    // stay counted by the bus until the service answers them: their slots
    // stay taken, and the buffer's Destroy, which finds none, is sent again
    // later.
    reports.clear();
    plugin_abort(inst); // without a tracker: Destroy, synchronously
    expect_reports(reports.reports(), {succeeded(ABORT)});
    EXPECT_EQ(bus->budget().waiting(), 0u);
    EXPECT_EQ(bus->budget().in_flight(), kBudget);
    EXPECT_EQ(bus->left_buffers().size(), 1u);
    EXPECT_TRUE(host_call_goes_through());
    run_for(30);
    EXPECT_EQ(sim->calls("Reset").size(), kBudget);
    EXPECT_TRUE(sim->calls("Destroy").empty());

    // Answered late, the Resets are dropped and their slots come back; the
    // buffer is destroyed then.
    sim->reset_scripts();
    EXPECT_EQ(sim->release(), kBudget);
    ASSERT_TRUE(run_until([&] {
        return bus->left_buffers().size() == 0 && bus->budget().in_flight() == 0;
    }));
    EXPECT_EQ(sim->calls("Destroy").size(), 1u);
    EXPECT_TRUE(sim->buffers().empty());
    expect_reports(reports.reports(), {succeeded(ABORT)});
}

} // namespace
