// The plugin against a hostile service (the simulator's hostile mode):
// Create answers names and paths that are not valid, very long ones, a name
// nobody owns and bodies of the wrong types before a genuine buffer; every
// buffer answer is followed by spoofed "Error"s and signals of the wrong
// types; and floods of signals. The plugin stays up, logs what it refused,
// and its reports stay right.
#include "tests/plugin/faults_support.h"

#include "sim/hostile.h"

using namespace qv;
using namespace qv::test;

namespace {

class HostileService : public FaultTest {
  public:
    qv::sim::Options sim_options() override
    {
        qv::sim::Options o = FaultTest::sim_options();
        o.hostile = true;
        return o;
    }
};

// The warnings of refused Create answers, in order.
std::vector<std::string> refusals(const LogCapture &log)
{
    std::vector<std::string> out;
    for (const auto &m : log.messages(G_LOG_LEVEL_WARNING))
        if (m.find("Create answered an unusable buffer: ") != std::string::npos)
            out.push_back(m);
    return out;
}

TEST_F(HostileService, RefusesWhatCreateAnswersUntilAGenuineBuffer)
{
    LogCapture log;
    PluginInstance *inst = create("Storage", {{"upload_url", "file:///tmp"}});
    plugin_initialize(inst);
    const size_t hostile = qv::sim::hostile_create_answers().size();
    ASSERT_TRUE(wait_connected(inst, 10000));
    EXPECT_EQ(sim->calls("Create").size(), hostile + 1);
    EXPECT_EQ(buffer_path(inst), qv::sim::Simulator::buffer_path(1));
    expect_reports(reports.reports(), {succeeded(INIT)});

    // Each name or path that is not valid is logged, the very long ones
    // cut short; a valid name nobody owns and the ill-typed bodies are
    // failed ticks, as a failed Create is.
    const std::vector<std::string> refused = refusals(log);
    ASSERT_EQ(refused.size(), 6u);
    const char *const reasons[] = {"invalid bus name \"not a bus name\"",
                                   "invalid object path \"no/path\"",
                                   "invalid bus name \"\"",
                                   "invalid bus name \":1111",
                                   "invalid object path \"/pppp",
                                   "invalid bus name \"xxxx"};
    for (size_t i = 0; i < refused.size(); ++i)
        EXPECT_NE(refused[i].find(reasons[i]), std::string::npos) << refused[i].substr(0, 120);
    for (size_t i : {3u, 4u, 5u}) {
        EXPECT_LT(refused[i].size(), 600u) << i;
        EXPECT_NE(refused[i].find("... (6553"), std::string::npos) << refused[i];
    }
    EXPECT_EQ(log.messages(G_LOG_LEVEL_WARNING).size(), refused.size());
}

TEST_F(HostileService, CommandsReportRightThroughSpoofsAndFloods)
{
    LogCapture log;
    PluginInstance *inst = connected_with_storage();
    ASSERT_NE(inst, nullptr);
    log.clear();
    UniqueTable params = host_table({{"camera", "1"}});

    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(1));
    plugin_stop(inst);
    ASSERT_TRUE(run_until([&] { return sim->deliveries().size() == 1; }));
    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(3));
    plugin_abort(inst);
    ASSERT_TRUE(wait_reports(4));
    plugin_start(inst, params.get()); // deferred: a new buffer first
    ASSERT_TRUE(wait_reports(5));
    plugin_destroy(inst);
    ASSERT_TRUE(wait_reports(6));
    run_for(30);

    expect_reports(reports.reports(), {succeeded(START), succeeded(STOP), succeeded(START),
                                       succeeded(ABORT), succeeded(START), succeeded(DESTROY)});
    EXPECT_TRUE(log.messages(G_LOG_LEVEL_WARNING).empty());
    EXPECT_EQ(sim->calls("Create").size(), qv::sim::hostile_create_answers().size() + 2);
}

TEST_F(HostileService, FloodsOfSignalsReportOnlyTheOwnersFirstError)
{
    LogCapture log; // the refused Create answers
    PluginInstance *inst = connected_with_storage();
    UniqueTable params = host_table({});
    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(1));
    reports.clear();
    const std::string path = buffer_path(inst);
    const std::string me = plugin_bus_name();

    // Nothing here may reach a handler: spoofed, ill-typed, or unknown.
    sim->flood(path, "Error", g_variant_new("(s)", "spoofed"), 500, true, me);
    sim->flood(path, "Error", g_variant_new("(s)", "spoofed broadcast"), 500, true);
    sim->flood(path, "Error", g_variant_new("(u)", 7u), 500);
    sim->flood(path, "Error", g_variant_new("(ss)", "a", "b"), 500);
    sim->flood(path, "Unknown", g_variant_new("(s)", "x"), 500);
    // A round trip through the buffer orders this after all of them.
    plugin_stop(inst);
    ASSERT_TRUE(run_until([&] { return sim->calls("Reset").size() == 1; }));
    run_for(30);
    expect_reports(reports.reports(), {succeeded(STOP)});
    ASSERT_TRUE(inst->buffer.connected());

    // The owner's own: the first is reported for the last command, and
    // tears the idle instance down; the rest find no buffer.
    reports.clear();
    sim->flood(path, "Error", g_variant_new("(s)", "disk full"), 500);
    ASSERT_TRUE(wait_reports(1));
    run_for(30);
    expect_reports(reports.reports(), {{START, Domain::Action, 4, "disk full"}});
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(inst->ledger.broken(), 0);
}

// A Create answer that names a connection that is not a buffer: the proxy
// is made, and the first call on it fails as the bus says.
TEST_F(HostileService, CreateNamingAnotherConnectionFailsTheFirstStart)
{
    LogCapture log;
    sim->script("Create", qv::sim::Answer::create_reply(sim->unique_name(),
                                                        "/com/vexa/Streamer/Buffer/77")
                              .times(1));
    PluginInstance *inst = connected_with_storage();
    ASSERT_EQ(inst->buffer.bus_name(), sim->unique_name());
    UniqueTable params = host_table({});
    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(1));
    expect_reports(reports.reports(), {bus_error(START, DBUS_GERROR_UNKNOWN_METHOD)});
    // Fatal: torn down without reconnecting; its Destroy fails the same way.
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(warnings_with(log, "error when destroying: "), 1);
    // The factory's connection is still the service's.
    EXPECT_TRUE(sim->running());
    expect_start_works(inst);
}

// The owner's "Error" does not ask whether its command is still pending:
// while START waits for PlayAt, each one of a flood reports START failed.
// The broken instance is torn down, reconnecting, when PlayAt's answer ends
// the last pending command, and that answer reports START once more.
TEST_F(HostileService, OwnersErrorsWhileStartIsPendingEachReportStart)
{
    LogCapture log; // the refused Create answers
    PluginInstance *inst = connected_with_storage();
    sim->script("PlayAt", qv::sim::Answer::held().times(1));
    UniqueTable params = host_table({});
    plugin_start(inst, params.get());
    auto held = sim->wait_for_calls("PlayAt", 1);
    constexpr size_t kFlood = 50;
    sim->flood(buffer_path(inst), "Error", g_variant_new("(s)", "disk full"), kFlood);
    ASSERT_TRUE(wait_reports(kFlood));
    EXPECT_TRUE(inst->buffer.connected()); // START is still pending
    EXPECT_EQ(inst->ledger.broken(), 1);

    sim->release(held[0].seq);
    ASSERT_TRUE(wait_reports(kFlood + 1));
    Reports want(kFlood, {START, Domain::Action, 4, "disk full"});
    want.push_back(succeeded(START));
    expect_reports(reports.reports(), want);
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_EQ(sim->calls("Destroy").size(), 1u);
    const size_t creates = qv::sim::hostile_create_answers().size() + 2;
    ASSERT_TRUE(qv::sim::Simulator::poll_until(
        [&] { return inst->buffer && sim->calls("Create").size() == creates; }));
}

} // namespace
