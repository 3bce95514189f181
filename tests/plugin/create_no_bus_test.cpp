// Creation when the system bus cannot be reached. libdbus reads the bus
// address once per process and shares its connection, so this runs in a
// process of its own, whose system bus address leads nowhere.
#include <gtest/gtest.h>

#include <dbus/dbus-glib.h>

#include "platform/host/host_standin.h"
#include "platform/recording_index/recording_index_control.h"
#include "platform/storage_manager/storage_manager_control.h"
#include "plugin/instance.h"
#include "tests/support/interpose.h"
#include "tests/support/main_loop.h"
#include "tests/support/report_capture.h"
#include "tests/support/run_dir.h"

using namespace qv;
using namespace qv::test;

namespace sm = qv::standin::storage_manager;
namespace ri = qv::standin::recording_index;

namespace {

// The socket path lies under a directory that does not exist, so a connection attempt fails
// instead of finding a listener.
constexpr const char *kNoBus = "unix:path=/nonexistent/qv-create-no-bus/socket";

class NoBus : public ::testing::Test {
  protected:
    void SetUp() override
    {
        sm::reset();
        ri::reset();
        clear_timer_requests();
    }
    void TearDown() override
    {
        drain();
        sm::reset();
        ri::reset();
    }
};

TEST_F(NoBus, CreationFailsWithTheBusErrorAndLeavesNothing)
{
    // Every id combination: with a local storage or a share tracker, and without.
    const char *id_keys[] = {"storage_id", "share_id", "other"};
    // The key "other" is neither id, so that pass covers creation without a tracker.
    for (const char *id_key : id_keys) {
        SCOPED_TRACE(id_key);
        ConfigNode *config = host_config_new();
        host_config_add_tag(config, "plugin", "quorvale");
        host_config_add_tag(config, "sofile", "libquorvale_action.so");
        host_config_add_tag(config, "buffertype", "Storage");
        // Both tables free their keys and values with g_free, which is why every string put in is
        // a g_strdup copy.
        UniqueTable params(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
        g_hash_table_insert(params.get(), g_strdup(id_key), g_strdup("disk0"));
        g_hash_table_insert(params.get(), g_strdup("upload_path"), g_strdup("clips"));
        UniqueTable setup(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
        g_hash_table_insert(setup.get(), g_strdup("SETUP_PARAMETER_ACTION_TYPE"),
                            g_strdup("continuous"));
        ReportCapture reports;
        GError *error = nullptr;
        PluginInstance *inst = plugin_create(config, params.get(), setup.get(), nullptr, nullptr,
                                             ReportCapture::callback, &reports, &error);
        host_config_free(config);
        EXPECT_EQ(inst, nullptr);
        ASSERT_NE(error, nullptr);
        // The domain shows that creation failed at the bus and not over its parameters.
        EXPECT_EQ(error->domain, DBUS_GERROR);
        EXPECT_NE(std::string(error->message), "");
        g_clear_error(&error);

        // With either id the tracker has already opened the storage manager when the bus fails, so
        // that open must be undone: one Open call, yet a balance of 0.
        const bool tracker = g_strcmp0(id_key, "other") != 0;
        EXPECT_EQ(sm::calls(sm::Op::Open).size(), tracker ? 1u : 0u);
        drain();
        EXPECT_TRUE(sm::subscriptions().empty());
        EXPECT_EQ(sm::open_balance(), 0);
        // A timer may have been requested along the way, but its source must be gone from the
        // default main context.
        for (const TimerRequest &t : timer_requests())
            EXPECT_EQ(g_main_context_find_source_by_id(nullptr, t.id), nullptr);
        EXPECT_TRUE(reports.reports().empty());
        // Without this the Open count of the next pass would include this one.
        sm::clear_calls();
    }
}

} // namespace

int main(int argc, char **argv)
{
    qv::test::enter_run_dir();
    // Both addresses are set before any test runs, because libdbus would not notice a change after
    // its first look.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", kNoBus, TRUE);
    g_setenv("DBUS_SESSION_BUS_ADDRESS", kNoBus, TRUE);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
