// Inputs with which the fuzz targets of fuzz/ broke an invariant, replayed
// against the simulated buffer service. Each input is also kept in the
// target's seed corpus.
#include "tests/plugin/plugin_fixture.h"

using namespace qv;
using namespace qv::test;

namespace {

constexpr const char *kStamp = "START_PARAMETER_ACTION_START_TIMESTAMP";

// fuzz_start_table: a start table holding the timestamp key with a NULL
// value sent the key on with PlayAt.
TEST_F(PluginTest, StartTimestampKeyWithoutValueIsNotSent)
{
    LogCapture log;
    PluginInstance *inst = connected();
    UniqueTable params = host_table({{"camera", "1"}});
    g_hash_table_insert(params.get(), g_strdup(kStamp), nullptr);
    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(1));
    EXPECT_FALSE(reports.reports()[0].failed);
    auto plays = sim->calls("PlayAt");
    ASSERT_EQ(plays.size(), 1u);
    EXPECT_EQ(plays[0].table, (qv::sim::Table{{"camera", "1"}}));
    EXPECT_FALSE(g_hash_table_contains(params.get(), kStamp));
}

// fuzz_lifecycle: a Retry answering PlayAt after an "Error" broke the
// instance. command_end tears the buffer down (START's ledger entry was the
// last) and reconnects; the reply handler then still armed the retry timer,
// whose tick sent PlayAt without a start table (a GLib critical, then a
// crash on the table's iterator) when it came after the reconnect tick.
// START ends at the answer instead, reported as having no connection.
TEST_F(PluginTest, RetryAnswerAfterTheTeardownRetriesNothing)
{
    LogCapture log;
    PluginInstance *inst = connected();
    sim->script("PlayAt", qv::sim::Answer::error(qv::sim::kRetryError).hold());
    UniqueTable params = host_table({{"camera", "1"}});
    plugin_start(inst, params.get());
    sim->wait_for_calls("PlayAt", 1);
    sim->emit_error(buffer_path(inst), "Buffer overrun");
    ASSERT_TRUE(wait_reports(1));
    EXPECT_TRUE(reports.reports()[0].failed);
    sim->release();
    ASSERT_TRUE(run_until([inst] { return inst->buffer.connected(); }));
    run_for(100);
    EXPECT_EQ(sim->calls("PlayAt").size(), 1u);
    ASSERT_EQ(reports.reports().size(), 2u) << reports.reports().back().message;
    EXPECT_EQ(reports.reports()[1].command, START);
    EXPECT_EQ(reports.reports()[1].message,
              "Cannot perform command START because there is no connection to the quorvale.");
    EXPECT_FALSE(inst->retry_timer.pending());
}

} // namespace
