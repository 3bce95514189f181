// Instances waiting for a buffer: one shared reconnect timer for all of
// them, no round trip to the bus while the service has no owner, at most
// kCreateSlots Creates in flight on the connection, the next one sent as a
// slot frees, and a timer that keeps its period after a call held the loop.
#include "tests/plugin/faults_support.h"

#include "plugin/buffer_connection.h"
#include "buffer/bus.h"

using namespace qv;
using namespace qv::test;

namespace {

class Waiting : public FaultTest {
  public:
    std::vector<PluginInstance *> initialized(size_t n)
    {
        std::vector<PluginInstance *> insts;
        for (size_t i = 0; i < n; ++i) {
            insts.push_back(create("Storage", {{"upload_url", qv::test::run_dir_url().c_str()}}));
            plugin_initialize(insts.back());
        }
        return insts;
    }
    static bool all_connected(const std::vector<PluginInstance *> &insts)
    {
        for (PluginInstance *inst : insts)
            if (!inst->buffer)
                return false;
        return true;
    }
};

size_t calls_to(const char *member)
{
    size_t n = 0;
    for (const CallRecord &c : call_records())
        n += c.member == member;
    return n;
}

TEST_F(Waiting, ManyInstancesShareOneTimerAndAskNothingWhileTheServiceIsAbsent)
{
    sim->kill();
    sim.reset();
    clear_call_records();
    auto insts = initialized(50);
    run_for(200); // twenty ticks of the shared timer
    ASSERT_EQ(timer_requests_for(on_reconnect_timer).size(), 1u);
    for (PluginInstance *inst : insts) {
        EXPECT_TRUE(inst->reconnect_timer.pending());
        EXPECT_EQ(inst->reconnect_timer.get(), insts[0]->reconnect_timer.get());
        EXPECT_FALSE(inst->buffer.connected());
    }
    // The service's owner is asked once, when the rules are added; no tick
    // sends anything.
    EXPECT_EQ(calls_to("GetNameOwner"), 1u);
    EXPECT_EQ(calls_to("Create"), 0u);

    // The service appears: each connects at its next tick.
    sim = std::make_unique<qv::sim::Simulator>(sim_options());
    ASSERT_TRUE(run_until([&] { return all_connected(insts); }, 10000));
    EXPECT_EQ(sim->calls("Create").size(), insts.size());
    expect_reports(reports.reports(), Reports(insts.size(), succeeded(INIT)));
    // Nobody waits now: the shared timer is gone.
    EXPECT_FALSE(insts[0]->reconnect_timer.pending());
}

TEST_F(Waiting, CreatesInFlightStayWithinTheSlotsAndAFreedSlotIsTakenAtOnce)
{
    constexpr size_t kSlots = buffer::kCreateSlots;
    sim->script("Create", qv::sim::Answer::held());
    auto insts = initialized(kSlots + 8);
    auto held = sim->wait_for_calls("Create", kSlots);
    run_for(100); // ten more ticks: the rest wait for a slot
    EXPECT_EQ(sim->calls("Create").size(), kSlots);
    const auto &bus = insts[0]->buffer.bus();
    ASSERT_NE(bus, nullptr);
    EXPECT_EQ(bus->creates().in_flight(), kSlots);
    EXPECT_EQ(bus->creates().queued(), 8u);

    // A slot frees: the next Create goes out before any tick could send it.
    set_timer_scale(1.0);
    sim->reset_scripts();
    sim->script("Create", qv::sim::Answer::held());
    sim->release(held[0].seq);
    sim->wait_for_calls("Create", kSlots + 1);
    EXPECT_EQ(bus->creates().in_flight(), kSlots);
    EXPECT_TRUE(insts[0]->buffer.connected());

    sim->reset_scripts();
    sim->release();
    ASSERT_TRUE(run_until([&] { return all_connected(insts); }, 10000));
    EXPECT_EQ(sim->calls("Create").size(), insts.size());
    EXPECT_EQ(bus->creates().in_flight(), 0u);
}

TEST_F(Waiting, TimerKeepsItsPeriodAfterACallHeldTheLoop)
{
    ri::set_usable("disk1", false);
    PluginInstance *waiting = create("Storage", {{"storage_id", "disk1"}});
    plugin_initialize(waiting); // ticks on: its storage is not ready
    PluginInstance *inst = connected();
    sim->script("Destroy", qv::sim::Answer::delayed(300).times(1));
    const size_t armed = timer_requests_for(on_reconnect_timer).size();
    plugin_abort(inst); // without a tracker: Destroy, synchronously
    // Armed anew after the held call: its next tick is a period from now.
    EXPECT_EQ(timer_requests_for(on_reconnect_timer).size(), armed + 1);
    EXPECT_TRUE(waiting->reconnect_timer.pending());
    EXPECT_EQ(waiting->reconnect_timer.get(), timer_requests_for(on_reconnect_timer).back().id);
    expect_reports(reports.reports(), {succeeded(ABORT)});

    // A call that did not hold the loop leaves the timer alone.
    inst = connected();
    plugin_abort(inst);
    EXPECT_EQ(timer_requests_for(on_reconnect_timer).size(), armed + 1);
}

} // namespace
