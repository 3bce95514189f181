// The plugin's match rules on the host's bus connection, on a daemon with
// the system bus's limits (QV_TEST_BUS_LIMITS=system): a few broad rules for
// all instances, whatever their number, so that the buffers' "Error" and
// their crashes reach every instance, and the rules the host's other users
// of the connection took are left to them. A rule the bus refuses is logged
// and no buffer is connected until the rules are in place.
#include "tests/plugin/faults_support.h"

#include "tests/plugin/reply_headroom.h"
#include "tests/support/private_bus.h"

using namespace qv;
using namespace qv::test;

namespace {

// Four times dbus-daemon's limit.
constexpr int kEveryRuleAtMost = 2048;
constexpr int kPluginRulesAtMost = 4;
constexpr const char *kIgnoredError = "Ignore error to avoid CORRUPTED state";
constexpr const char *kRefusedRule = "The bus refused the match rule";

// Rules of the host's other users of the connection, removed at the end.
class HostRules {
  public:
    ~HostRules()
    {
        while (count_ > 0)
            drop(1);
    }
    // Adds rules until n are held or the bus refuses one; returns how many.
    int take(int n)
    {
        while (count_ < n) {
            DBusError error;
            dbus_error_init(&error);
            dbus_bus_add_match(host_connection(), rule(count_).c_str(), &error);
            if (dbus_error_is_set(&error)) {
                dbus_error_free(&error);
                break;
            }
            ++count_;
        }
        return count_;
    }
    void drop(int n)
    {
        for (; n > 0 && count_ > 0; --n) {
            --count_;
            dbus_bus_remove_match(host_connection(), rule(count_).c_str(), nullptr);
        }
    }

  private:
    static std::string rule(int i)
    {
        return "type='signal',path='/qv/test/host/" + std::to_string(i) + "'";
    }
    int count_ = 0;
};

class BusRules : public FaultTest {
  public:
    void SetUp() override
    {
        ASSERT_EQ(bus_limits_from_environment(), BusLimits::System)
            << "run with QV_TEST_BUS_LIMITS=system";
        FaultTest::SetUp();
    }
    qv::sim::Options sim_options() override
    {
        qv::sim::Options o = FaultTest::sim_options();
        // Below the system bus's 256 connections per user.
        o.buffers_per_connection = 3;
        return o;
    }
};

TEST_F(BusRules, ThreeHundredInstancesEachGetTheirErrorAndCrashWithFewRules)
{
    constexpr int kInstances = 300;
    constexpr int kHostsOwn = 400; // leaves 112, far fewer than two per instance
    LogCapture log;
    HostRules host;
    ASSERT_EQ(host.take(kHostsOwn), kHostsOwn);
    const std::string me = plugin_bus_name();
    const int before = sim->bus_match_rules(me);

    std::vector<PluginInstance *> insts;
    for (int i = 0; i < kInstances; ++i) {
        insts.push_back(create("Storage", {{"upload_url", qv::test::run_dir_url().c_str()}}));
        plugin_initialize(insts.back());
    }
    ASSERT_TRUE(wait_all_connected(insts, 30000));
    EXPECT_LE(sim->bus_match_rules(me) - before, kPluginRulesAtMost);
    EXPECT_EQ(warnings_with(log, kRefusedRule), 0);

    // Each buffer's "Error" reaches its own instance, whose INIT it follows.
    for (PluginInstance *inst : insts)
        sim->emit_error(buffer_path(inst), "probe");
    ASSERT_TRUE(run_until([&] { return warnings_with(log, kIgnoredError) >= kInstances; }, 10000));
    run_for(50);
    EXPECT_EQ(warnings_with(log, kIgnoredError), kInstances);
    expect_reports(reports.reports(), Reports(kInstances, succeeded(INIT)));

    // The service goes: every instance sees its buffer's crash.
    sim->kill();
    ASSERT_TRUE(run_until(
        [&] {
            for (PluginInstance *inst : insts)
                if (inst->buffer)
                    return false;
            return true;
        },
        10000));
    for (PluginInstance *inst : insts)
        EXPECT_TRUE(inst->reconnect_timer.pending() || inst->buffer.create_pending());
}

TEST_F(BusRules, RefusedRuleIsLoggedAndNothingConnectsUntilTheRulesAreTaken)
{
    LogCapture log;
    HostRules host;
    // Every rule the bus lets the connection hold: dbus-daemon's limit is per
    // connection (512 on the system bus); dbus-broker has none, only quotas
    // of the user, which it did not apply to root here.
    if (host.take(kEveryRuleAtMost) == kEveryRuleAtMost)
        GTEST_SKIP() << "the bus refused none of " << kEveryRuleAtMost << " match rules";
    PluginInstance *inst = create("Storage", {{"upload_url", qv::test::run_dir_url().c_str()}});
    plugin_initialize(inst);
    ASSERT_TRUE(run_until([&] { return warnings_with(log, kRefusedRule) >= 1; }));
    run_for(200); // 20 ticks: the rules are asked for again at most once a second
    EXPECT_EQ(warnings_with(log, kRefusedRule), 1);
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_TRUE(sim->calls("Create").empty());

    host.drop(kPluginRulesAtMost);
    ASSERT_TRUE(wait_connected(inst, 5000));
    EXPECT_EQ(warnings_with(log, kRefusedRule), 1);
    expect_reports(reports.reports(), {succeeded(INIT)});
}

} // namespace
