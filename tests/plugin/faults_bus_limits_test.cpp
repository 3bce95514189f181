// More PlayAt calls in flight than the system bus lets one connection wait
// for (128 pending replies): run on a daemon with the system bus's limits
// (QV_TEST_BUS_LIMITS=system). Every instance shares the process's one bus
// connection; the daemon refuses the calls past the limit itself.
#include "tests/plugin/faults_support.h"

#include "tests/support/private_bus.h"

using namespace qv;
using namespace qv::test;

namespace {

constexpr size_t kPendingReplyLimit = 128;
constexpr size_t kInstances = kPendingReplyLimit + 2;

TEST_F(FaultTest, PlayAtPastThePendingReplyLimitFailsStartAndTheRestGoOn)
{
    ASSERT_EQ(bus_limits_from_environment(), BusLimits::System)
        << "run with QV_TEST_BUS_LIMITS=system";
    LogCapture log;
    std::vector<PluginInstance *> insts;
    for (size_t i = 0; i < kInstances; ++i) {
        insts.push_back(create("Storage", {{"upload_url", "file:///tmp"}}));
        plugin_initialize(insts.back());
    }
    ASSERT_TRUE(run_until(
        [&] {
            for (PluginInstance *inst : insts)
                if (!inst->buffer)
                    return false;
            return true;
        },
        20000));
    reports.clear();
    sim->script("PlayAt", qv::sim::Answer::held());

    UniqueTable params = host_table({});
    for (PluginInstance *inst : insts)
        plugin_start(inst, params.get());
    // The bus answers the last two at once; the first 128 wait.
    ASSERT_TRUE(wait_reports(2));
    sim->wait_for_calls("PlayAt", kPendingReplyLimit);
    run_for(30);
    const char *limit = "The maximum number of pending replies";
    expect_reports(reports.reports(), {bus_error(START, DBUS_GERROR_LIMITS_EXCEEDED, limit),
                                       bus_error(START, DBUS_GERROR_LIMITS_EXCEEDED, limit)});
    EXPECT_EQ(sim->calls("PlayAt").size(), kPendingReplyLimit);
    // Fatal, nothing else pending: each is torn down without reconnecting.
    // Its Destroy meets the same limit; the proxy is dropped all the same.
    for (size_t i = 0; i < kInstances; ++i) {
        const bool refused = i >= kPendingReplyLimit;
        EXPECT_EQ(insts[i]->buffer == nullptr, refused) << i;
        EXPECT_EQ(plugin_check_running(insts[i]), !refused) << i;
        EXPECT_EQ(insts[i]->broken, 0) << i;
    }
    EXPECT_EQ(warnings_with(log, "error when destroying: The maximum number of pending replies"),
              2);
    EXPECT_TRUE(sim->calls("Destroy").empty());

    // Released, the 128 are reported; the two refused START again and work.
    reports.clear();
    sim->reset_scripts();
    EXPECT_EQ(sim->release(), kPendingReplyLimit);
    ASSERT_TRUE(wait_reports(kPendingReplyLimit, 10000));
    for (const Report &r : reports.reports()) {
        EXPECT_EQ(r.command, START);
        EXPECT_FALSE(r.failed) << describe(r);
    }
    reports.clear();
    for (size_t i = kPendingReplyLimit; i < kInstances; ++i)
        expect_start_works(insts[i]);
    for (PluginInstance *inst : insts)
        EXPECT_FALSE(plugin_check_running(inst));
}

} // namespace
