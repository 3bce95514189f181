// A buffer whose owner leaves the bus between the proxy's name lookup and
// its match rules: dbus-glib never learns of the leave, so no "destroy"
// comes, and every call on the proxy fails with SERVICE_UNKNOWN. The race is
// made certain here: the test process takes dbus-glib's dbus_bus_add_match
// and, for the buffer's first rule, has the simulator drop the buffer's
// connection, waits until the bus has seen it go, and only then adds the
// rule.
#include "tests/plugin/faults_support.h"

#include <dlfcn.h>

#include <cstring>
#include <utility>

using namespace qv;
using namespace qv::test;

namespace {

using qv::test::PrintTo; // cases print by name

// The buffer whose owner is to leave before its proxy is watched.
struct OwnerRace {
    qv::sim::Simulator *sim = nullptr;
    std::string path;
    GDBusConnection *observer = nullptr; // asks the bus, apart from libdbus
    std::string lost_name;
};

OwnerRace &race()
{
    static OwnerRace r;
    return r;
}

bool has_owner(GDBusConnection *observer, const std::string &name)
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        observer, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "NameHasOwner", g_variant_new("(s)", name.c_str()), G_VARIANT_TYPE("(b)"),
        G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
    gboolean owned = TRUE;
    if (reply)
        g_variant_get(reply, "(b)", &owned);
    return owned;
}

// Inside the plugin's reconnect tick, as dbus-glib registers the proxy.
void lose_before_watched(OwnerRace &r)
{
    qv::sim::Simulator *sim = std::exchange(r.sim, nullptr);
    r.lost_name = sim->lose_buffer(r.path);
    const gint64 deadline = g_get_monotonic_time() + 2 * G_USEC_PER_SEC;
    while (has_owner(r.observer, r.lost_name) && g_get_monotonic_time() < deadline)
        g_usleep(1000);
}

} // namespace

extern "C" void dbus_bus_add_match(DBusConnection *connection, const char *rule, DBusError *error)
{
    using Fn = void (*)(DBusConnection *, const char *, DBusError *);
    static Fn next = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "dbus_bus_add_match"));
    OwnerRace &r = race();
    if (r.sim && strstr(rule, ("path='" + r.path + "'").c_str()))
        lose_before_watched(r);
    next(connection, rule, error);
}

namespace {

class OwnerRaceTest : public FaultTest {
  public:
    void SetUp() override
    {
        FaultTest::SetUp();
        race().observer = g_dbus_connection_new_for_address_sync(
            g_getenv("DBUS_SYSTEM_BUS_ADDRESS"),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, nullptr);
        ASSERT_NE(race().observer, nullptr);
    }

    void TearDown() override
    {
        race().sim = nullptr;
        g_dbus_connection_close_sync(race().observer, nullptr, nullptr);
        g_clear_object(&race().observer);
        FaultTest::TearDown();
    }

    // The next buffer made is lost as its proxy is being made.
    void arm(guint buffer_number)
    {
        race().path = qv::sim::Simulator::buffer_path(buffer_number);
        race().lost_name.clear();
        race().sim = sim.get();
    }

    // Connected to a buffer whose owner has already gone, and never told.
    PluginInstance *connected_unwatched(Call call)
    {
        arm(1);
        PluginInstance *inst = prepare(call);
        EXPECT_EQ(race().sim, nullptr) << "the race was not run";
        EXPECT_FALSE(race().lost_name.empty());
        EXPECT_FALSE(has_owner(race().observer, race().lost_name));
        run_for(30);
        EXPECT_NE(inst->buffer, nullptr);
        EXPECT_TRUE(reports.reports().empty()); // no crash: "destroy" never came
        return inst;
    }
};

TEST_F(OwnerRaceTest, IdleInstanceIsNeverToldAndStaysConnected)
{
    LogCapture log;
    PluginInstance *inst = connected_unwatched(Call::PlayAt);
    EXPECT_EQ(dbus_g_proxy_get_bus_name(inst->buffer), race().lost_name);
    run_for(50);
    EXPECT_NE(inst->buffer, nullptr);
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_TRUE(reports.reports().empty());
    EXPECT_TRUE(log.messages(G_LOG_LEVEL_WARNING).empty());
    EXPECT_EQ(sim->calls("Create").size(), 1u);
}

struct RaceCase {
    const char *name;
    Call call;
    Reports reports;
    std::vector<const char *> warnings; // each logged once
};

class UnwatchedBuffer : public OwnerRaceTest, public ::testing::WithParamInterface<RaceCase> {};

TEST_P(UnwatchedBuffer, CallsFailWithServiceUnknown)
{
    const RaceCase &c = GetParam();
    LogCapture log;
    PluginInstance *inst = connected_unwatched(c.call);
    ASSERT_NE(inst, nullptr);
    issue(c.call, inst);
    ASSERT_TRUE(wait_reports(c.reports.size()));
    run_for(20);
    expect_reports(reports.reports(), c.reports);
    for (const char *w : c.warnings)
        EXPECT_EQ(warnings_with(log, w), 1) << w;
    // The dead buffer is dropped without reconnecting; the call never
    // reached the service.
    EXPECT_EQ(inst->buffer, nullptr);
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_EQ(inst->broken, 0);
    EXPECT_EQ(inst->pending_count, 0);
    EXPECT_EQ(sim->calls(member_of(c.call)).size(), 0u);
    if (c.call != Call::DestroyRequest)
        expect_start_works(inst); // a deferred START makes a new buffer
}

const char *const kUnknown = "The name ";
const char *const kDestroyFailed = "error when destroying: The name ";

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwatchedBuffer,
    ::testing::Values(
        RaceCase{"play_at", Call::PlayAt, {bus_error(START, DBUS_GERROR_SERVICE_UNKNOWN, kUnknown)},
                 {kDestroyFailed}},
        RaceCase{"reset", Call::Reset,
                 {succeeded(STOP), bus_error(STOP, DBUS_GERROR_SERVICE_UNKNOWN, kUnknown)},
                 {kDestroyFailed}},
        RaceCase{"abort_request", Call::AbortRequest,
                 {bus_error(ABORT, DBUS_GERROR_SERVICE_UNKNOWN, kUnknown)}, {kDestroyFailed}},
        RaceCase{"destroy_request", Call::DestroyRequest, {succeeded(DESTROY)},
                 {"Failed to invoke Halt - The name ", kDestroyFailed}},
        RaceCase{"destroy", Call::Destroy, {succeeded(ABORT)}, {kDestroyFailed}}),
    CaseName());

} // namespace
