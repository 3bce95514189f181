// A buffer whose owner leaves the bus as Create is answered, before the
// plugin has read the answer: the plugin watches every unique name's leave
// from before it sends Create, so the leave is never missed. Gone before
// the buffer is watched, it is a failed tick and the next Create makes a new
// buffer; gone after, it is the buffer's crash.
#include "tests/plugin/faults_support.h"

using namespace qv;
using namespace qv::test;

namespace {

class OwnerRaceTest : public FaultTest {
  public:
    void SetUp() override
    {
        FaultTest::SetUp();
        observer_ = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SYSTEM_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(observer_, nullptr);
    }

    void TearDown() override
    {
        g_dbus_connection_close_sync(observer_, nullptr, nullptr);
        g_clear_object(&observer_);
        FaultTest::TearDown();
    }

    // Asked apart from libdbus and the main loop.
    bool has_owner(const std::string &name) const
    {
        g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
            observer_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        gboolean owned = TRUE;
        if (reply)
            g_variant_get(reply, "(b)", &owned);
        return owned;
    }

    // INIT, then the first buffer lost once Create has answered, the main
    // loop held from before the answer until the bus has seen the leave.
    PluginInstance *initialized_with_first_buffer_lost(std::string &lost)
    {
        PluginInstance *inst = prepare(Call::Create);
        sim->script("Create", qv::sim::Answer::delayed(100).times(1));
        issue(Call::Create, inst);
        EXPECT_TRUE(run_until([&] { return sim->calls("Create").size() == 1; }));
        // The answer goes out meanwhile; the plugin has not read it.
        g_usleep(300 * 1000);
        lost = sim->lose_buffer(qv::sim::Simulator::buffer_path(1));
        const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
        while (has_owner(lost) && g_get_monotonic_time() < deadline)
            g_usleep(1000);
        EXPECT_FALSE(has_owner(lost));
        return inst;
    }

  private:
    GDBusConnection *observer_ = nullptr;
};

TEST_F(OwnerRaceTest, OwnerGoneBeforeTheBufferIsWatchedIsAFailedTick)
{
    LogCapture log;
    std::string lost;
    PluginInstance *inst = initialized_with_first_buffer_lost(lost);
    ASSERT_TRUE(wait_connected(inst));
    EXPECT_NE(inst->buffer.bus_name(), lost);
    EXPECT_EQ(buffer_path(inst), qv::sim::Simulator::buffer_path(2));
    EXPECT_EQ(sim->calls("Create").size(), 2u);
    expect_reports(reports.reports(), {succeeded(INIT)});
    EXPECT_TRUE(log.messages(G_LOG_LEVEL_WARNING).empty());
    reports.clear();
    expect_start_works(inst);
}

TEST_F(OwnerRaceTest, OwnerGoneAfterTheBufferIsWatchedIsACrash)
{
    PluginInstance *inst = connected();
    UniqueTable params = host_table({{"camera", "1"}});
    sim->script("PlayAt", qv::sim::Answer::held().times(1));
    plugin_start(inst, params.get());
    sim->wait_for_calls("PlayAt", 1);
    sim->lose_buffer(buffer_path(inst));
    ASSERT_TRUE(wait_reports(1));
    expect_reports(reports.reports(), {crashed(START)});
    // Reconnected: the next tick makes a new buffer.
    ASSERT_TRUE(wait_connected(inst));
    EXPECT_EQ(buffer_path(inst), qv::sim::Simulator::buffer_path(2));
}

} // namespace
