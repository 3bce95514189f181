// The storage side of creation: which tracker is made for which ids, what
// the table keeps of them, and the instance's storage callback.
#include <glib/gstdio.h>

#include "storage/tracker_record.h"
#include "tests/plugin/create_support.h"
#include "tests/support/case_table.h"

using namespace qv;
using namespace qv::test;

namespace {

using qv::test::PrintTo;

// The three id strings are compared only where tracker is true, because the test returns before
// them otherwise. Cases without a tracker leave them nullptr.
struct TrackerCase {
    const char *name;
    const char *buffer_type;
    Pairs params;
    bool tracker;
    // The tracker's own copies (nullptr: none).
    const char *share_id;
    const char *storage_id;
    const char *upload_path;
};

class Tracker : public CreateTest, public ::testing::WithParamInterface<TrackerCase> {};

// Both sides of creation are compared. The client table loses share_id and upload_path whether or
// not a tracker was made; of the three keys only storage_id stays, with the value the case gave or
// none.
TEST_P(Tracker, IsMadeForExactlyOneIdAndTheShareKeysGo)
{
    const TrackerCase &c = GetParam();
    LogCapture log; // an unknown share is a warning of the tracker
    Created made = make(c.buffer_type, c.params);
    ASSERT_NE(made.inst, nullptr) << made.error->message;
    PluginInstance *inst = made.inst.get();
    EXPECT_EQ(client_param(inst, "share_id"), nullptr);
    EXPECT_EQ(client_param(inst, "upload_path"), nullptr);
    const char *given_storage_id = nullptr;
    for (const auto &[k, v] : c.params)
        if (g_strcmp0(k, "storage_id") == 0)
            given_storage_id = v;
    EXPECT_STREQ(client_param(inst, "storage_id"), given_storage_id);

    StorageTracker *t = inst->storage.get();
    ASSERT_EQ(t != nullptr, c.tracker);
    if (!t) {
        // Both ids, no id and an empty share_id all end here, and none of them may have subscribed
        // to storage events by the time creation returns.
        EXPECT_TRUE(sm::calls(sm::Op::Subscribe).empty());
        return;
    }
    EXPECT_STREQ(t->share_id.get(), c.share_id);
    EXPECT_STREQ(t->storage_id.get(), c.storage_id);
    EXPECT_STREQ(t->upload_path.get(), c.upload_path);
    // Its events go to this instance.
    ASSERT_NE(t->event_callback, nullptr);
    EXPECT_EQ(t->event_callback->user_data, inst);
}

// Giving s1 and disk0 together makes no tracker, just as giving neither does, and an empty
// share_id counts as no id. SMTP does not put the directory into its URL, so there "clips" still
// reaches the tracker.
INSTANTIATE_TEST_SUITE_P(
    Cases, Tracker,
    ::testing::Values(
        TrackerCase{"share", "Storage", {{"share_id", "s1"}, {"upload_path", "clips"}}, true, "s1",
                    nullptr, "clips"},
        TrackerCase{"share_without_directory", "Storage", {{"share_id", "s1"}}, true, "s1", nullptr,
                    nullptr},
        TrackerCase{"local_storage", "Storage", {{"storage_id", "disk0"}, {"upload_path", "clips"}},
                    true, nullptr, "disk0", "clips"},
        TrackerCase{"both_ids", "Storage",
                    {{"share_id", "s1"}, {"storage_id", "disk0"}, {"upload_path", "clips"}}, false,
                    nullptr, nullptr, nullptr},
        TrackerCase{"neither", "Storage", {{"upload_url", "file:///tmp"}, {"upload_path", "clips"}},
                    false, nullptr, nullptr, nullptr},
        TrackerCase{"empty_share_id_is_not_copied", "Storage",
                    {{"share_id", ""}, {"upload_path", "clips"}}, false, nullptr, nullptr, nullptr},
        // The FTP translation took the directory for the server URL.
        TrackerCase{"ftp_share", "FTP", {{"share_id", "s1"}, {"host", "srv"}, {"upload_path", "clips"}},
                    true, "s1", nullptr, nullptr},
        TrackerCase{"smtp_share", "SMTP", {{"share_id", "s1"}, {"host", "srv"}, {"upload_path", "clips"}},
                    true, "s1", nullptr, "clips"}),
    CaseName());

// A directory for the test, removed with what it holds.
class TempDir {
  public:
    TempDir() : path_(g_dir_make_tmp("qv-create-XXXXXX", nullptr)) {}
    ~TempDir()
    {
        g_autofree char *cmd = g_strdup_printf("rm -rf '%s'", path_.get());
        EXPECT_EQ(system(cmd), 0);
    }
    std::string path() const { return path_.get(); }
    // Makes one level only: make("clips") returns path() + "/clips", without a trailing slash.
    // Using a name twice fails the test, as mkdir does not accept an existing directory.
    std::string make(const char *name) const
    {
        std::string p = path() + "/" + name;
        EXPECT_EQ(g_mkdir(p.c_str(), 0700), 0);
        return p;
    }

  private:
    UniqueStr path_;
};

// The share's directory reaches the buffer service as the tracker's upload
// URL below the share's mount.
TEST_F(CreateTest, ShareUploadUrlReachesCreate)
{
    // Declared before made, so the instance is freed before its directory is removed.
    TempDir mount;
    mount.make("clips");
    // The share and its announcement are set up before make, because the tracker comes into being
    // during creation.
    sm::add_share("share1", "disk1", mount.path());
    sm::set_announce_on_subscribe(true);
    Created made = make("Storage", {{"share_id", "share1"}, {"upload_path", "clips"}});
    ASSERT_NE(made.inst, nullptr);
    // created_table also initializes the instance and waits for its buffer, so it has to run
    // before the reservations are read. Whole tables are compared: a leftover share_id or
    // upload_path would fail the test.
    EXPECT_EQ(created_table(made.inst.get()),
              (qv::sim::Table{{"upload_url", "file://" + mount.path() + "/clips/"},
                              {"latency", "1000"},
                              {"as_long_as_active", "1"}}));
    ASSERT_EQ(sm::reservations().size(), 1u);
    EXPECT_EQ(sm::reservations()[0].storage_id, "disk1");
}

TEST_F(CreateTest, StorageCallbackWithAUrlOnlyReplacesItForTheNextCreate)
{
    TempDir dirs;
    const std::string first = "file://" + dirs.make("first");
    std::string second = "file://" + dirs.make("second");
    PluginInstance *inst = connected("Storage", {{"upload_url", first.c_str()}});
    ASSERT_NE(inst, nullptr);

    plugin_storage_callback(inst, FALSE, second.c_str());
    // The expected text is saved before second is overwritten. The overwrite keeps the length, so
    // the characters change in place and a table that had only borrowed the pointer would now show
    // x's.
    const std::string expected = second;
    second.assign(second.size(), 'x'); // the table holds its own copy
    EXPECT_STREQ(client_param(inst, "upload_url"), expected.c_str());
    // Gives a wrong report time to arrive, since its absence is what is checked: a new URL alone
    // must neither fail a command nor cost the instance its buffer.
    run_for(20);
    EXPECT_TRUE(reports.reports().empty());
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_TRUE(inst->buffer.connected());

    // Losing the buffer forces a second Create. The loss has to be seen first; otherwise
    // wait_connected could succeed on the old buffer and the calls would be counted too early.
    sim->lose_buffer(buffer_path(inst));
    ASSERT_TRUE(run_until([inst] { return !inst->buffer.connected(); }));
    ASSERT_TRUE(wait_connected(inst));
    auto creates = sim->calls("Create");
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].table.at("upload_url"), first);
    EXPECT_EQ(creates[1].table.at("upload_url"), expected);
}

// What the instance looked like when the host heard of the problem.
struct ProblemReport {
    CommandId command;
    GQuark domain;
    int code;
    std::string message;
    std::string upload_url;
    gint32 broken;
    bool buffer;
};

// Takes a snapshot inside the callback, because the order of the steps shows only there: once
// plugin_storage_callback has returned, all of them are done.
struct ProblemWitness {
    PluginInstance *inst = nullptr;
    std::vector<ProblemReport> reports;

    static void callback(gpointer data, CommandId command, GError *error)
    {
        auto *self = static_cast<ProblemWitness *>(data);
        // The callback owns the error. Taking it before the early return frees it on that path
        // too.
        UniqueError owned(error);
        // inst stays null until the test has connected, which keeps the reports of creation and
        // initialization out of the count.
        if (!self->inst)
            return;
        const char *url = client_param(self->inst, "upload_url");
        self->reports.push_back({command, error ? error->domain : 0, error ? error->code : -1,
                                 error ? error->message : "", url ? url : "(none)",
                                 self->inst->ledger.broken(), self->inst->buffer.connected()});
    }
};

struct ProblemCase {
    const char *name;
    const char *url; // nullptr: no new URL
    const char *upload_url_after;
};

class StorageProblem : public CreateTest, public ::testing::WithParamInterface<ProblemCase> {};

// The URL is replaced first, then START is reported failed, and only then is
// the instance marked broken: the teardown waits for the next report.
TEST_P(StorageProblem, ReportsStartFailedThenMarksBroken)
{
    const ProblemCase &c = GetParam();
    UniqueConfig config = config_node("Storage");
    UniqueTable params = host_table({{"upload_url", "file:///tmp"}});
    UniqueTable setup = host_table({{"SETUP_PARAMETER_ACTION_TYPE", "continuous"}});
    // Declared before inst and so destroyed after it: a report sent while the instance is being
    // freed still finds its witness.
    ProblemWitness witness;
    UniqueInstance inst(plugin_create(config.get(), params.get(), setup.get(), nullptr, nullptr,
                                      ProblemWitness::callback, &witness, nullptr));
    ASSERT_NE(inst, nullptr);
    plugin_initialize(inst.get());
    ASSERT_TRUE(wait_connected(inst.get()));
    witness.inst = inst.get();

    // The report comes from within this call, so it is counted without running the main loop.
    plugin_storage_callback(inst.get(), TRUE, c.url);
    ASSERT_EQ(witness.reports.size(), 1u);
    const ProblemReport &r = witness.reports[0];
    EXPECT_EQ(r.command, START);
    EXPECT_EQ(r.domain, action_error_domain());
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.message, "Storage is not writeable");
    EXPECT_EQ(r.upload_url, c.upload_url_after);
    // The broken count is still 0 inside the report and 1 once the call is back, which proves that
    // marking comes second. The buffer outlives both steps.
    EXPECT_EQ(r.broken, 0);
    EXPECT_TRUE(r.buffer);
    EXPECT_EQ(inst->ledger.broken(), 1);
    EXPECT_TRUE(inst->buffer.connected());
    EXPECT_STREQ(client_param(inst.get(), "upload_url"), c.upload_url_after);

    // The next report that finds nothing pending tears the buffer down.
    command_report(inst.get(), STOP, nullptr, false);
    // The buffer is dropped within command_report, while its Destroy reaches the simulated service
    // later and has to be waited for.
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_EQ(sim->wait_for_calls("Destroy", 1).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StorageProblem,
                         ::testing::Values(ProblemCase{"with_url", "file:///mnt/new/", "file:///mnt/new/"},
                                           ProblemCase{"without_url", nullptr, "file:///tmp"}),
                         CaseName());

// The tracker made at creation tells the instance when its storage can no
// longer be written.
TEST_F(CreateTest, TrackerProblemReachesTheHostAsStartFailed)
{
    Created made = make("Storage", {{"storage_id", "disk0"}});
    ASSERT_NE(made.inst, nullptr);
    sm::StatusFlags flags;
    flags.storage_id = "disk0";
    flags.not_writable = true;
    sm::emit_status(flags);
    // Unlike a direct call of the callback, an emitted status may need the main loop to get here,
    // so the report is awaited.
    ASSERT_TRUE(wait_reports(1));
    const Report &r = reports.reports()[0];
    EXPECT_EQ(r.command, START);
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.domain, action_error_domain());
    EXPECT_EQ(r.code, 4);
    EXPECT_EQ(r.message, "Storage is not writeable");
    EXPECT_EQ(made.inst->ledger.broken(), 1);
}

TEST_F(CreateTest, StorageCallbackWithoutInstanceIsACritical)
{
    LogCapture log;
    log.expect_critical("assertion");
    plugin_storage_callback(nullptr, TRUE, "file:///x/");
    // The guard logs once and returns before the instance is used, so no report follows even
    // though the call announces a problem.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, G_LOG_LEVEL_CRITICAL);
    EXPECT_EQ(log.lines()[0].message, "plugin_storage_callback: assertion 'inst != NULL' failed");
    EXPECT_TRUE(reports.reports().empty());
}

} // namespace
