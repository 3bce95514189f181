// The reconnect tick's Create is sent without holding the main loop: while
// it is in flight the tick's timer waits and the loop runs on. A Create
// answered once nothing waits for its buffer any more (STOP, ABORT or
// DESTROY ended the wait, or the instance was freed) has the buffer it made
// destroyed; one answered after a START came again is used.
#include "tests/plugin/faults_support.h"

#include "plugin/buffer_connection.h"

using namespace qv;
using namespace qv::test;

namespace {

using qv::test::PrintTo; // cases print by name

enum class End { Stop, Abort, Destroy, Free, StopThenStart };

struct LateCreateCase {
    const char *name;
    End end;
    Reports reports; // after INIT's
};

class LateCreate : public FaultTest, public ::testing::WithParamInterface<LateCreateCase> {};

gboolean count_tick(gpointer data)
{
    *static_cast<int *>(data) += 1;
    return TRUE;
}

TEST_P(LateCreate, BufferIsDestroyedUnlessStillWanted)
{
    const LateCreateCase &c = GetParam();
    PluginInstance *inst = create("Storage", {{"upload_url", "file:///tmp"}});
    sim->script("Create", qv::sim::Answer::held().times(1));
    plugin_initialize(inst);
    auto held = sim->wait_for_calls("Create", 1);
    ASSERT_EQ(held[0].outcome, "held");

    // The loop runs on meanwhile, and the tick waits for the answer.
    int ticks = 0;
    const guint unrelated = unscaled_timeout_add(10, count_tick, &ticks);
    run_for(200);
    g_source_remove(unrelated);
    EXPECT_GE(ticks, 10);
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_TRUE(inst->buffer.create_pending());
    EXPECT_EQ(sim->calls("Create").size(), 1u);

    UniqueTable params = host_table({{"camera", "1"}});
    switch (c.end) {
    case End::Stop: plugin_stop(inst); break;
    case End::Abort: plugin_abort(inst); break;
    case End::Destroy: plugin_destroy(inst); break;
    case End::Free: free_instance(inst); break;
    case End::StopThenStart:
        plugin_stop(inst);
        plugin_start(inst, params.get());
        break;
    }
    if (c.end != End::Free) {
        EXPECT_FALSE(inst->reconnect_timer.pending());
    }
    sim->release(held[0].seq);

    if (c.end == End::StopThenStart) {
        ASSERT_TRUE(wait_reports(c.reports.size() + 1));
        EXPECT_EQ(buffer_path(inst), qv::sim::Simulator::buffer_path(1));
        EXPECT_TRUE(sim->calls("Destroy").empty());
    } else {
        ASSERT_TRUE(run_until([&] { return sim->calls("Destroy").size() == 1; }));
        EXPECT_EQ(sim->calls("Destroy")[0].path, qv::sim::Simulator::buffer_path(1));
        run_for(30);
        EXPECT_TRUE(sim->buffers().empty());
        if (c.end != End::Free) {
            EXPECT_FALSE(inst->buffer.connected());
        }
    }
    Reports want{succeeded(INIT)};
    want.insert(want.end(), c.reports.begin(), c.reports.end());
    expect_reports(reports.reports(), want);
    EXPECT_EQ(sim->calls("Create").size(), 1u);
}

const char *const kNoConnection = "because there is no connection to the quorvale.";

INSTANTIATE_TEST_SUITE_P(
    Cases, LateCreate,
    ::testing::Values(
        LateCreateCase{"stop", End::Stop, {{STOP, Domain::Action, 4, kNoConnection}}},
        LateCreateCase{"abort", End::Abort, {succeeded(ABORT)}},
        LateCreateCase{"destroy", End::Destroy, {succeeded(DESTROY)}},
        LateCreateCase{"free", End::Free, {}},
        LateCreateCase{"stop_then_start", End::StopThenStart,
                       {{STOP, Domain::Action, 4, kNoConnection}, succeeded(START)}}),
    CaseName());

} // namespace
