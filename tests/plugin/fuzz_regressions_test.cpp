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

} // namespace
