// A buffer service that hangs while it stays connected, on a daemon with the
// system bus's limits (QV_TEST_BUS_LIMITS=system): one of its methods is
// never answered, cycle after cycle: PlayAt, Destroy, Reset, Validate or
// Create. The bus counts each such reply for the
// host's connection until the service answers it or leaves, whatever the
// plugin gave up on, so the plugin's share must stay within its budget as
// the bus counts it, and the host's own calls must go through after any
// number of cycles. Once the service answers, the plugin works again.
//
// 1000 cycles a case; 100 under valgrind (QV_TEST_UNDER_VALGRIND=1), still
// past the budget.
#include "tests/plugin/faults_support.h"

#include "buffer/bus.h"
#include "tests/plugin/reply_headroom.h"
#include "tests/support/private_bus.h"

using namespace qv;
using namespace qv::test;

namespace {

using qv::test::PrintTo;

constexpr int kBudget = static_cast<int>(buffer::kReplyBudget);

size_t cycles()
{
    return g_strcmp0(g_getenv("QV_TEST_UNDER_VALGRIND"), "1") == 0 ? 100 : 1000;
}

// The bus's count is read every so many cycles, and at the end.
constexpr size_t kProbeEvery = 50;

class HungService;

struct HungCase {
    const char *name;
    const char *method; // never answered
    // The highest count the bus may hold for the plugin.
    int at_most;
    // One cycle: a command, or a created and freed instance, whose call
    // the service leaves unanswered; returns once the plugin has sent it,
    // given up on it, or queued it for a slot.
    void (HungService::*cycle)();
};

class HungService : public FaultTest, public ::testing::WithParamInterface<HungCase> {
  public:
    void SetUp() override
    {
        ASSERT_EQ(bus_limits_from_environment(), qv::test::BusLimits::System)
            << "run with QV_TEST_BUS_LIMITS=system";
        FaultTest::SetUp();
        // 30 ms time-outs and reconnect ticks of 1 ms: a cycle is quick.
        set_call_timeout_scale(0.001);
        set_timer_scale(0.001);
    }

    qv::sim::Options sim_options() override
    {
        // Every buffer on the service's one connection, which a buffer of
        // another instance keeps open: the service stays on the bus.
        qv::sim::Options o = FaultTest::sim_options();
        o.buffers_per_connection = 100000;
        return o;
    }

    // START, deferred until a buffer is made when the last one failed;
    // PlayAt times out, START fails and the buffer is torn down.
    void start_cycle()
    {
        const size_t before = reports.reports().size();
        UniqueTable params = host_table({});
        plugin_start(inst_, params.get());
        ASSERT_TRUE(run_until(
            [&] { return reports.reports().size() > before || waiting_for_slot(); }));
    }

    // ABORT without a tracker: Destroy times out; then START, deferred
    // until a new buffer is made.
    void abort_cycle()
    {
        plugin_abort(inst_);
        UniqueTable params = host_table({});
        const size_t before = reports.reports().size();
        plugin_start(inst_, params.get());
        ASSERT_TRUE(run_until(
            [&] { return reports.reports().size() > before || waiting_for_slot(); }));
    }

    // STOP (Reset never answered), ABORT drops the buffer and its Reset,
    // START makes a new one.
    void stop_cycle()
    {
        if (inst_->buffer)
            plugin_stop(inst_);
        abort_cycle();
    }

    // VALIDATE: its Validate times out, or finds no slot and is not sent;
    // either way it is reported failed, at once.
    void validate_cycle()
    {
        const size_t before = reports.reports().size();
        plugin_validate(inst_);
        ASSERT_EQ(reports.reports().size(), before + 1);
        const Report &r = reports.reports().back();
        EXPECT_TRUE(r.failed && r.domain == DBUS_GERROR &&
                    (r.code == DBUS_GERROR_NO_REPLY || r.code == DBUS_GERROR_LIMITS_EXCEEDED))
            << describe(r);
    }

    // An instance whose Create hangs, freed while it waits: its Create goes
    // on without it.
    void create_cycle()
    {
        const std::string url = qv::test::run_dir_url();
        PluginInstance *inst = create("Storage", {{"upload_url", url.c_str()}});
        const size_t creates = sim->calls("Create").size();
        plugin_initialize(inst);
        ASSERT_TRUE(run_until([&] {
            return sim->calls("Create").size() > creates || inst->buffer.create_pending();
        }));
        free_instance(inst);
    }

    bool waiting_for_slot() const
    {
        const auto &d = bus();
        return d && (d->creates().queued() > 0 || d->budget().waiting() > 0);
    }

    const std::shared_ptr<buffer::Bus> &bus() const
    {
        return inst_->buffer.bus();
    }

    PluginInstance *inst_ = nullptr;
};

TEST_P(HungService, TheHostKeepsItsShareOfTheRepliesAfterEveryCycle)
{
    const HungCase &c = GetParam();
    LogCapture log;
    ASSERT_NE(connected(), nullptr); // keeps the service's connection open
    inst_ = connected();
    ASSERT_NE(inst_, nullptr);
    // dbus-broker has no per-connection limit of replies, so there is no
    // refusal to read the bus's count from: the cycles run all the same.
    const int headroom = reply_headroom();
    ASSERT_GE(headroom, 0);
    const bool bus_limits_replies = headroom <= static_cast<int>(kPendingReplyLimit);
    sim->script(c.method, qv::sim::Answer::held());
    int highest = 0;
    for (size_t i = 1; i <= cycles(); ++i) {
        (this->*c.cycle)();
        ASSERT_FALSE(HasFatalFailure()) << "cycle " << i;
        if (bus_limits_replies && (i % kProbeEvery == 0 || i == static_cast<size_t>(kBudget) + 1)) {
            const int counted = replies_counted_by_bus();
            ASSERT_GE(counted, 0);
            highest = std::max(highest, counted);
            ASSERT_LE(counted, c.at_most) << "cycle " << i;
        }
    }
    // The service left unanswered as many as the budget allows, and the
    // host's own calls still have the rest.
    if (bus_limits_replies) {
        EXPECT_GE(highest, c.at_most / 2) << "the service never held enough to matter";
        EXPECT_GE(reply_headroom(), static_cast<int>(kPendingReplyLimit) - c.at_most);
    }
    EXPECT_EQ(warnings_with(log, "maximum number of pending replies"), 0);

    // The service answers what it held: every slot comes back, the plugin
    // works again, and nothing is left on the service.
    sim->reset_scripts();
    sim->release();
    set_call_timeout_scale(1.0);
    ASSERT_TRUE(run_until([&] { return bus()->budget().given_up() == 0; }, 10000));
    if (!inst_->buffer) {
        UniqueTable params = host_table({});
        const size_t before = reports.reports().size();
        plugin_start(inst_, params.get());
        ASSERT_TRUE(run_until([&] { return reports.reports().size() > before; }, 10000));
    }
    expect_start_works(inst_);
    ASSERT_TRUE(run_until([&] { return bus()->left_buffers().size() == 0; }, 10000));
    if (bus_limits_replies) {
        EXPECT_EQ(replies_counted_by_bus(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HungService,
    ::testing::Values(HungCase{"play_at", "PlayAt", kBudget, &HungService::start_cycle},
                      HungCase{"destroy", "Destroy", kBudget, &HungService::abort_cycle},
                      HungCase{"reset", "Reset", kBudget, &HungService::stop_cycle},
                      HungCase{"validate", "Validate", kBudget, &HungService::validate_cycle},
                      HungCase{"create", "Create", static_cast<int>(buffer::kCreateSlots),
                               &HungService::create_cycle}),
    CaseName());

} // namespace
