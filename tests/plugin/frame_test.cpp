// The instance frame against the simulated buffer service: the ledger's
// broken-instance rule, the reconnect tick, crashes, the Error signal, the
// certificate path and release.
#include "tests/plugin/plugin_fixture.h"

#include "plugin/buffer_connection.h"
#include "tests/support/case_table.h"

using namespace qv;
using namespace qv::test;
using qv::test::PrintTo;

// The plugin asks for 1000 ms, and that figure is what gets recorded, but the fixture scales
// timers by 0.01, so the tick really comes after about 10 ms. Creation happens on the tick, and
// the timer has to be gone once the buffer exists.
TEST_F(PluginTest, ReconnectTickCreatesTheBufferWithTheTableAndStops)
{
    PluginInstance *inst = create("Storage", {{"upload_url", "file:///tmp"}, {"name_x", "v"}});
    plugin_initialize(inst);
    auto ticks = timer_requests_for(on_reconnect_timer);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].interval_ms, 1000u);
    ASSERT_TRUE(wait_connected(inst));
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_TRUE(inst->buffer.connected());

    auto creates = sim->calls("Create");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].signature, "sa{ss}");
    EXPECT_EQ(creates[0].buffer_type, "Storage");
    // Parameters given by the host must reach Create unchanged, next to entries such as ca_path
    // that the host did not give.
    EXPECT_EQ(creates[0].table.at("name_x"), "v");
    EXPECT_EQ(creates[0].table.at("ca_path"), ""); // no validation asked
    // Guards the loop against passing on nothing: had no Create been recorded, the time-out check
    // inside it would never run.
    bool create_timeout_seen = false;
    for (const auto &c : call_records())
        if (c.member == "Create") {
            EXPECT_EQ(c.timeout_ms, 30000);
            create_timeout_seen = true;
        }
    EXPECT_TRUE(create_timeout_seen);
    EXPECT_EQ(reports.reports().size(), 1u); // INIT
}

TEST_F(PluginTest, TickWhileConnectedOnlyLogsANotice)
{
    LogCapture log;
    PluginInstance *inst = connected();
    // connected() leaves the timer stopped, so it is started again by hand to get a tick while a
    // buffer exists.
    reconnect_timer_start(inst);
    ASSERT_TRUE(run_until([&] { return !inst->reconnect_timer.pending(); }));
    // The whole list is compared and the capture began before connected(), so any other message of
    // this level, even one logged while connecting, fails the test.
    EXPECT_EQ(log.messages(G_LOG_LEVEL_MESSAGE),
              std::vector<std::string>{"got timer request to reconnect but was already connected"});
    EXPECT_EQ(sim->calls("Create").size(), 1u);
}

TEST_F(PluginTest, NoCreateWhileTheStorageIsNotReady)
{
    LogCapture log;
    // Set before INIT, so that the very first tick already finds the storage unusable.
    ri::set_usable("disk0", false);
    PluginInstance *inst = create("Storage", {{"storage_id", "disk0"}});
    plugin_initialize(inst);
    // With a tick about every 10 ms this leaves room for roughly eight attempts, enough to show
    // that the timer goes on after a refused one.
    run_for(80); // several ticks
    EXPECT_TRUE(sim->calls("Create").empty());
    EXPECT_TRUE(inst->reconnect_timer.pending());
    EXPECT_TRUE(log.messages(G_LOG_LEVEL_WARNING).empty());
    ri::set_usable("disk0", true);
    // No second INIT is needed: the timer that stayed pending makes the connection once the
    // storage is usable.
    EXPECT_TRUE(wait_connected(inst));
}

TEST_F(PluginTest, BrokenTeardownAtAReportDoesNotReconnect)
{
    LogCapture log;
    PluginInstance *inst = connected();
    // Nothing is pending and mark_broken() was not called, so the failed report alone has to bring
    // the buffer down.
    command_report(inst, INIT, command_error("lost"), true);
    g_autofree char *line =
        g_strdup_printf("Instance %p: error from command INIT: lost", static_cast<void *>(inst));
    EXPECT_EQ(log.count(line), 1);
    EXPECT_TRUE(reports.reports().empty()); // INIT errors are only logged
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_EQ(inst->ledger.broken(), 0);
    // This is the difference from a teardown in command_end, tested below, which does arm the
    // timer.
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(sim->wait_for_calls("Destroy", 1).size(), 1u);

    // A success report on a broken idle instance tears down as well.
    PluginInstance *other = connected();
    // Here the flag is set by hand and the report carries no error, so the teardown can come from
    // the flag alone.
    other->ledger.mark_broken();
    command_report(other, STOP, nullptr, true);
    EXPECT_FALSE(other->buffer.connected());
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_FALSE(reports.reports()[0].failed);
}

TEST_F(PluginTest, BrokenTeardownAtTheLastCommandEndReconnects)
{
    LogCapture log;
    PluginInstance *inst = connected();
    // Traces the pending count: START makes it 1 and STOP makes it 2. Ending START leaves 1, so
    // the broken buffer stays; ending STOP reaches 0 and tears it down.
    command_begin(inst, START);
    inst->ledger.mark_broken();
    // A command begun on a broken buffer is logged but still counted, otherwise its command_end
    // would unbalance the ledger.
    command_begin(inst, STOP);
    EXPECT_EQ(log.count("buffer is damaged when increasing pending count"), 1);
    EXPECT_EQ(inst->ledger.pending_count(), 2);
    command_end(inst, START);
    EXPECT_TRUE(inst->buffer.connected());
    // Drops the request made by the first connection, so that the one found below can only come
    // from the teardown.
    clear_timer_requests();
    command_end(inst, STOP);
    EXPECT_FALSE(inst->buffer.connected());
    // The flag must not survive the teardown, or the next buffer would start out as broken.
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_TRUE(inst->reconnect_timer.pending());
    auto ticks = timer_requests_for(on_reconnect_timer);
    ASSERT_EQ(ticks.size(), 1u);
    EXPECT_EQ(ticks[0].interval_ms, 1000u);
    ASSERT_TRUE(wait_connected(inst));
    EXPECT_EQ(sim->calls("Create").size(), 2u);
    EXPECT_EQ(sim->calls("Destroy").size(), 1u);
}

TEST_F(PluginTest, LedgerCountsWithoutLookingAtTheFlags)
{
    PluginInstance *inst = create("Storage", {{"upload_url", "file:///tmp"}});
    // An end without a begin is neither refused nor clamped: the count goes to -1, and a negative
    // count does not pass for running.
    command_end(inst, STOP);
    EXPECT_EQ(inst->ledger.pending_count(), -1);
    EXPECT_FALSE(plugin_check_running(inst));
    ledger_reset(inst);
    command_begin(inst, START);
    command_begin(inst, START);
    command_end(inst, START);
    // The entry of a command is a flag and not a counter: two begins and one end leave it at 0
    // while the total is 2 - 1 = 1. plugin_check_running follows the total, so the instance still
    // counts as running.
    EXPECT_EQ(inst->ledger.pending(START), 0);
    EXPECT_EQ(inst->ledger.pending_count(), 1);
    EXPECT_TRUE(plugin_check_running(inst));
    EXPECT_EQ(inst->last_command, START);
    ledger_reset(inst);
    EXPECT_FALSE(plugin_check_running(inst));
    // A reset clears the counting but keeps the last command, which is what a later Error signal
    // is attributed to.
    EXPECT_EQ(inst->last_command, START);
}

TEST_F(PluginTest, CrashReportsPendingCommandsInOrderAndReconnects)
{
    PluginInstance *inst = connected();
    // ABORT is begun before START on purpose: the reports must come as START, then ABORT, whatever
    // the order in which the commands began.
    command_begin(inst, ABORT);
    command_begin(inst, START);
    sim->lose_buffer(buffer_path(inst));
    ASSERT_TRUE(wait_reports(2));
    const auto &r = reports.reports();
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].command, START);
    EXPECT_EQ(r[0].message, "Command START was aborted since the quorvale buffer crashed.");
    EXPECT_EQ(r[1].command, ABORT);
    EXPECT_EQ(r[1].message, "Command ABORT was aborted since the quorvale buffer crashed.");
    for (const auto &x : r) {
        EXPECT_EQ(x.domain, action_error_domain());
        EXPECT_EQ(x.code, 4);
    }
    // The crash settles the ledger by itself; no command_end follows for the two commands.
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_TRUE(inst->reconnect_timer.pending());
    EXPECT_TRUE(sim->calls("Destroy").empty()); // a crashed buffer is not destroyed
    EXPECT_TRUE(wait_connected(inst));
}

struct ErrorCase {
    const char *name;
    // Written straight into last_command by the test, without beginning a command.
    CommandId last;
    const char *message;
    const char *warning; // logged and ignored; nullptr: reported
};

class ErrorSignal : public PluginTest, public ::testing::WithParamInterface<ErrorCase> {};

TEST_P(ErrorSignal, IsReportedForTheLastCommandOrIgnored)
{
    const ErrorCase &c = GetParam();
    LogCapture log;
    PluginInstance *inst = connected();
    // Sets the command to blame without touching the ledger, so nothing is pending and the
    // teardown can follow at once.
    inst->last_command = c.last;
    sim->emit_error(buffer_path(inst), c.message);
    // An ignored error yields no report to wait for, so the log line is the sign that the signal
    // has been handled. Checking for no reports before that would prove nothing.
    if (c.warning) {
        ASSERT_TRUE(run_until([&] { return log.count(c.warning) > 0; }));
        EXPECT_TRUE(reports.reports().empty());
        EXPECT_TRUE(inst->buffer.connected());
        return;
    }
    ASSERT_TRUE(wait_reports(1));
    const Report &r = reports.reports()[0];
    EXPECT_EQ(r.command, c.last);
    EXPECT_EQ(r.domain, action_error_domain());
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.message, c.message);
    // Nothing pending: the buffer goes at once, without reconnecting.
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_FALSE(inst->reconnect_timer.pending());
}

// The first two cases send the same text and differ in the last command: a cancelled RESET is
// ignored after START but reported after STOP. The third shows that START alone does not hide an
// error. The fourth would come back altered if the message were ever used as a format string.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorSignal,
    ::testing::Values(ErrorCase{"start_reset_cancelled", START, "RESET cancelled.",
                                "Ignore error on retry"},
                      ErrorCase{"stop_reset_cancelled", STOP, "RESET cancelled.", nullptr},
                      ErrorCase{"start_other", START, "disk full", nullptr},
                      ErrorCase{"percent_taken_literally", ABORT, "100% %s %d full", nullptr}),
    [](const auto &p) { return std::string(p.param.name); });

TEST_F(PluginTest, ErrorWhileInitIsLastIsIgnored)
{
    LogCapture log;
    PluginInstance *inst = connected();
    // A precondition of the test: with any other last command this error would be reported instead
    // of ignored.
    ASSERT_EQ(inst->last_command, INIT);
    sim->emit_error(buffer_path(inst), "anything");
    g_autofree char *line = g_strdup_printf("Instance %p: Ignore error to avoid CORRUPTED state",
                                            static_cast<void *>(inst));
    ASSERT_TRUE(run_until([&] { return log.count(line) == 1; }));
    EXPECT_TRUE(reports.reports().empty());
}

TEST_F(PluginTest, ErrorFromAnotherConnectionIsIgnored)
{
    PluginInstance *inst = connected();
    // With INIT still last, every error would be ignored and the test would pass without checking
    // the sender.
    inst->last_command = STOP;
    // Unicast to the plugin's own connection, so that it arrives there.
    sim->spoof_error(buffer_path(inst), "spoofed", plugin_bus_name());
    sim->spoof_error(buffer_path(inst), "spoofed broadcast");
    sim->emit_error(buffer_path(inst), "real");
    ASSERT_TRUE(wait_reports(1));
    // Gives a late report of a spoofed signal time to show up before the count is checked.
    run_for(20);
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].message, "real");
}

struct CertCase {
    const char *buffer_type;
    const char *set;
    const char *protocol;
};

// Without this, GoogleTest would print the raw bytes of the struct, which are pointers here. It
// has to be in the namespace of CertCase to be found by argument-dependent lookup.
void PrintTo(const CertCase &c, std::ostream *os)
{
    *os << c.buffer_type;
}

class CertificateSet : public PluginTest, public ::testing::WithParamInterface<CertCase> {};

TEST_P(CertificateSet, IsChosenByBufferTypeAndGivesCaPath)
{
    const CertCase &c = GetParam();
    // A new root for each case means that the set does not exist yet, which is why exactly one
    // CreateSet is expected.
    g_autofree char *root = g_dir_make_tmp("qv-certs-XXXXXX", nullptr);
    cs::set_root_directory(root);
    // One table serves all four types. The host's own ca_path is there to be overridden: Create
    // must carry the directory of the set instead.
    PluginInstance *inst = create(c.buffer_type, {{"upload_url", "https://srv/x"},
                                                  {"host", "srv"},
                                                  {"validate_server_cert", "1"},
                                                  {"ca_path", "from the host"}});
    plugin_initialize(inst);
    ASSERT_TRUE(wait_connected(inst));
    auto created = cs::calls(cs::Op::CreateSet);
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].args, (std::vector<std::string>{c.set, "event", "client", c.protocol}));
    EXPECT_EQ(cs::calls(cs::Op::Write).size(), 1u);
    EXPECT_EQ(cs::calls(cs::Op::Open)[0].args, std::vector<std::string>{"1"});
    // Each successful open of the store must have been matched by a close.
    EXPECT_EQ(cs::open_balance(), 0);
    const std::string ca = sim->calls("Create")[0].table.at("ca_path");
    // Swaps the leading part of the set's directory for the root path. Together with the next
    // check this holds only if that directory really lies below the root.
    EXPECT_EQ(ca, cs::root_path() + std::string(cs::set_directory(c.set)).substr(cs::root_path().size()));
    EXPECT_EQ(ca, cs::set_directory(c.set));

    // An existing set is only read; a later reconnect does not ask again.
    sim->lose_buffer(buffer_path(inst));
    // Right after the loss the instance may still count as connected, and wait_connected() would
    // then return at once with the old buffer. The drop is therefore awaited first.
    ASSERT_TRUE(run_until([inst] { return !inst->buffer.connected(); }));
    ASSERT_TRUE(wait_connected(inst));
    EXPECT_EQ(cs::calls(cs::Op::Open).size(), 1u);
    EXPECT_EQ(sim->calls("Create")[1].table.at("ca_path"), ca);
    g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", root);
    EXPECT_EQ(system(cmd), 0);
}

// HTTP shares the set of HTTPS, and FTP that of SMTP. No name generator is given, so GoogleTest
// numbers the cases and PrintTo shows the type.
INSTANTIATE_TEST_SUITE_P(
    Types, CertificateSet,
    ::testing::Values(CertCase{"HTTPS", "cert_token_quorvale_plugin_http", "http"},
                      CertCase{"HTTP", "cert_token_quorvale_plugin_http", "http"},
                      CertCase{"SMTP", "cert_token_quorvale_plugin_smtp", "smtp"},
                      CertCase{"FTP", "cert_token_quorvale_plugin_smtp", "smtp"}));

TEST_F(PluginTest, CertificateStoreFailureKeepsTheInstanceConnecting)
{
    // Makes each open of the store fail until the default is set back below.
    cs::set_open_default(1);
    PluginInstance *inst = create("HTTPS", {{"upload_url", "https://srv/x"},
                                            {"validate_server_cert", "1"}});
    plugin_initialize(inst);
    // About six ticks fit in here; asking for three attempts leaves slack for a slow machine.
    run_for(60);
    EXPECT_GE(cs::calls(cs::Op::Open).size(), 3u);
    // An open that failed gave no handle, so there is nothing to close.
    EXPECT_TRUE(cs::calls(cs::Op::Close).empty());
    EXPECT_TRUE(sim->calls("Create").empty());
    EXPECT_EQ(inst->ca_path_set, 0);
    cs::set_open_default(0);
    cs::script_create_failure();
    run_for(30);
    // A tick may or may not have got past the scripted failure by now, so both outcomes are
    // accepted. What must not happen is a Create sent while the path is still unset.
    EXPECT_TRUE(sim->calls("Create").empty() || inst->ca_path_set);
    EXPECT_TRUE(wait_connected(inst));
}

TEST_F(PluginTest, InvalidUtf8NeverReachesTheBus)
{
    LogCapture log;
    PluginInstance *inst = create("Storage", {{"upload_url", "file:///tmp"}});
    // As if it had come from the storage manager after creation.
    g_hash_table_insert(inst->client_params.get(), g_strdup("upload_url"),
                        g_strdup("file:///mnt/\xff\xfe/clips/"));
    plugin_initialize(inst);
    g_autofree char *line = g_strdup_printf(
        "Instance %p: not sending Create: The value of parameter \"upload_url\" is not valid UTF-8",
        static_cast<void *>(inst));
    // Two lines show that the refusal is repeated on a later tick and does not end the connecting.
    ASSERT_TRUE(run_until([&] { return log.count(line) >= 2; }));
    EXPECT_TRUE(sim->calls("Create").empty());
    EXPECT_FALSE(inst->buffer.connected());

    // 0xC3 opens a two-byte UTF-8 sequence whose second byte is absent here. The log line must
    // show it escaped as \xC3.
    g_hash_table_insert(inst->client_params.get(), g_strdup("k\xc3"), g_strdup("v"));
    // Repairs the value so that the key is the only fault left. No main loop runs between the two
    // inserts, so no tick sees a half-changed table.
    g_hash_table_insert(inst->client_params.get(), g_strdup("upload_url"), g_strdup("file:///tmp"));
    g_autofree char *key_line = g_strdup_printf(
        "Instance %p: not sending Create: The parameter key \"k\\xC3\" is not valid UTF-8",
        static_cast<void *>(inst));
    ASSERT_TRUE(run_until([&] { return log.count(key_line) >= 1; }));
    EXPECT_TRUE(sim->calls("Create").empty());
}

TEST_F(PluginTest, UnusableBusNameFromCreateIsAFailedTick)
{
    LogCapture log;
    // Each scripted answer serves one call: the first has an invalid bus name, the second a
    // well-formed name but an object path without its leading slash. The third Create gets the
    // normal answer, hence three calls and two warnings.
    sim->script("Create", qv::sim::Answer::create_reply("not a bus name", "/x").times(1));
    sim->script("Create", qv::sim::Answer::create_reply(":1.99999", "no/path").times(1));
    PluginInstance *inst = create("Storage", {{"upload_url", "file:///tmp"}});
    plugin_initialize(inst);
    ASSERT_TRUE(wait_connected(inst));
    EXPECT_EQ(sim->calls("Create").size(), 3u);
    int warned = 0;
    // The comparison binds tighter than the addition, so each matching message adds 1.
    for (const auto &m : log.messages(G_LOG_LEVEL_WARNING))
        warned += m.find("Create answered an unusable buffer") != std::string::npos;
    EXPECT_EQ(warned, 2);
}

TEST_F(PluginTest, CreateReplyOfTheWrongShapeIsAFailedTick)
{
    // dbus-glib frees the outputs it filled in itself: freeing them again
    // would be a double free under the sanitizers.
    sim->script("Create", qv::sim::Answer::reply(g_variant_new("(s)", ":1.1")).times(1));
    // After the reply that is one value short come one with a value too many and one of the wrong
    // type. Three failed ticks and a good one make four Creates.
    sim->script("Create", qv::sim::Answer::reply(g_variant_new("(sss)", ":1.1", "/a", "x")).times(1));
    sim->script("Create", qv::sim::Answer::reply(g_variant_new("(u)", 7u)).times(1));
    PluginInstance *inst = create("Storage", {{"upload_url", "file:///tmp"}});
    plugin_initialize(inst);
    ASSERT_TRUE(wait_connected(inst));
    EXPECT_EQ(sim->calls("Create").size(), 4u);
}

TEST_F(PluginTest, FreeReleasesAnyState)
{
    // A zero-filled record, as creation abandons it.
    plugin_free(new PluginInstance());

    PluginInstance *inst = connected();
    command_begin(inst, START);
    // Goes through the fixture so that the instance also leaves its list; otherwise TearDown would
    // free it a second time.
    free_instance(inst);
    EXPECT_EQ(sim->wait_for_calls("Destroy", 1).size(), 1u);
    // Unlike a crash, a release says nothing about the START that was still pending.
    EXPECT_TRUE(reports.reports().empty());
    run_for(20);
    EXPECT_TRUE(reports.reports().empty());
}
