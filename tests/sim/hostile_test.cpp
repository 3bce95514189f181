// The simulator's faults and its hostile mode, seen through dbus-glib as the
// plugin meets them: a crash or a lost connection with a call in flight, a
// killed process, floods of signals from owners and spoofers, and the
// hostile mode's Create answers and signals.
#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus.h>
#include <gtest/gtest.h>

#include <csignal>

#include "sim/client/sim_client.h"
#include "sim/hostile.h"
#include "tests/sim/glib_client.h"
#include "tests/support/main_loop.h"

using namespace qv::sim;
using namespace qv::simtest;
using qv::test::run_until;

namespace {

Options options_with(const TempDir &dir, bool hostile = false)
{
    Options options;
    options.storage_root = dir.path() + "/storage";
    options.quiet = true;
    options.hostile = hostile;
    return options;
}

// Counts every buffer-interface signal that reaches the process's bus
// connection, broadcasts included, before dbus-glib routes it.
class SignalCounter {
  public:
    SignalCounter()
    {
        dbus_bus_add_match(connection(), kRule, nullptr);
        dbus_connection_add_filter(connection(), filter, this, nullptr);
    }
    ~SignalCounter()
    {
        dbus_connection_remove_filter(connection(), filter, this);
        dbus_bus_remove_match(connection(), kRule, nullptr);
    }
    SignalCounter(const SignalCounter &) = delete;
    SignalCounter &operator=(const SignalCounter &) = delete;

    int count() const { return count_; }

  private:
    static constexpr const char *kRule = "type='signal',interface='com.vexa.Streamer.Buffer'";
    static DBusConnection *connection() { return dbus_g_connection_get_connection(system_bus()); }
    static DBusHandlerResult filter(DBusConnection *, DBusMessage *message, void *data)
    {
        if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL &&
            g_strcmp0(dbus_message_get_interface(message), kBufferInterface) == 0)
            static_cast<SignalCounter *>(data)->count_ += 1;
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }
    int count_ = 0;
};

std::string my_name()
{
    return dbus_bus_get_unique_name(dbus_g_connection_get_connection(system_bus()));
}

TEST(SimFaults, CrashAnswerKillsTheProcessWithTheCallInFlight)
{
    TempDir dir;
    {
        Simulator sim(options_with(dir));
        auto buffer = create_buffer("Storage", {{"upload_url", dir.file_url()}});
        ASSERT_TRUE(buffer);
        sim.script("PlayAt", Answer::crash());
        const AsyncReply &reply = buffer->begin_play_at(1);
        EXPECT_EQ(sim.wait_for_crash(), -SIGKILL);
        EXPECT_FALSE(sim.running());
        // A name-owner proxy: its call is cancelled, "destroy" instead.
        ASSERT_TRUE(run_until([&] { return buffer->destroyed(); }));
        qv::test::run_for(10);
        EXPECT_FALSE(reply.done);
    }
    {
        // A synchronous call of the factory in flight: the bus answers it.
        Simulator sim(options_with(dir));
        sim.script("Validate", Answer::crash());
        ErrorPtr error = factory_validate("Storage", {{"upload_url", dir.file_url()}});
        ASSERT_TRUE(error);
        EXPECT_EQ(error->domain, DBUS_GERROR);
        EXPECT_EQ(error->code, DBUS_GERROR_NO_REPLY) << error->message;
        EXPECT_EQ(sim.wait_for_crash(), -SIGKILL);
    }
}

TEST(SimFaults, LoseAnswerClosesTheConnectionThatGotTheCall)
{
    TempDir dir;
    Simulator sim(options_with(dir));
    auto buffer = create_buffer("Storage", {{"upload_url", dir.file_url()}});
    auto other = create_buffer("Storage", {{"upload_url", dir.file_url()}});
    ASSERT_TRUE(buffer && other);
    sim.script("Halt", Answer::lose(), buffer->path());
    ErrorPtr halted = buffer->call("Halt");
    ASSERT_TRUE(halted);
    EXPECT_EQ(halted->code, DBUS_GERROR_NO_REPLY) << halted->message;
    ASSERT_TRUE(run_until([&] { return buffer->destroyed(); }));
    EXPECT_EQ(sim.calls("Halt").at(0).outcome, "dropped");
    ASSERT_EQ(sim.buffers().size(), 1u);
    EXPECT_FALSE(other->destroyed());

    // The factory's connection: the simulator leaves the bus, cleanly.
    sim.script("Create", Answer::lose());
    std::string name, path;
    ErrorPtr created = factory_create("Storage", {{"upload_url", dir.file_url()}}, &name, &path);
    ASSERT_TRUE(created);
    EXPECT_EQ(created->code, DBUS_GERROR_NO_REPLY) << created->message;
    ASSERT_TRUE(run_until([&] { return other->destroyed(); }));
    ASSERT_TRUE(Simulator::poll_until([&] { return !sim.running(); })); // it exits by itself
    EXPECT_EQ(sim.stop(), 0);
}

TEST(SimFaults, KillEndsTheProcessAndEveryBuffer)
{
    TempDir dir;
    Simulator sim(options_with(dir));
    auto buffer = create_buffer("Storage", {{"upload_url", dir.file_url()}});
    ASSERT_TRUE(buffer);
    sim.script("PlayAt", Answer::held());
    const AsyncReply &reply = buffer->begin_play_at(1);
    sim.wait_for_calls("PlayAt", 1);
    sim.kill();
    EXPECT_FALSE(sim.running());
    EXPECT_EQ(sim.stop(), -SIGKILL);
    ASSERT_TRUE(run_until([&] { return buffer->destroyed(); }));
    EXPECT_FALSE(reply.done);
    // A new simulator serves at once.
    Simulator next(options_with(dir));
    EXPECT_TRUE(create_buffer("Storage", {{"upload_url", dir.file_url()}}));
}

TEST(SimFaults, FloodsFromTheOwnerAndFromASpoofer)
{
    TempDir dir;
    Simulator sim(options_with(dir));
    auto buffer = create_buffer("Storage", {{"upload_url", dir.file_url()}});
    ASSERT_TRUE(buffer);
    SignalCounter counter;
    sim.flood(buffer->path(), "Error", g_variant_new("(s)", "owner"), 300);
    sim.flood(buffer->path(), "Error", g_variant_new("(s)", "spoofed"), 300, true);
    sim.flood(buffer->path(), "Error", g_variant_new("(s)", "spoofed to me"), 300, true, my_name());
    sim.flood(buffer->path(), "Error", g_variant_new("(u)", 7u), 300);
    sim.flood(buffer->path(), "Other", g_variant_new("(s)", "unknown member"), 300);
    ASSERT_TRUE(run_until([&] { return counter.count() == 1500; })) << counter.count();
    qv::test::drain();
    // Only the owner's signals of the right type reach the proxy's handler.
    ASSERT_EQ(buffer->errors().size(), 300u);
    EXPECT_EQ(buffer->errors().front(), "owner");
    EXPECT_EQ(buffer->errors().back(), "owner");

    EXPECT_THROW(sim.flood("/no/such/buffer", "Error", g_variant_new("(s)", "x"), 1),
                 qv::sim::Error);
    EXPECT_THROW(sim.flood(buffer->path(), "not a member", g_variant_new("(s)", "x"), 1),
                 qv::sim::Error);
    EXPECT_THROW(sim.flood(buffer->path(), "Error", g_variant_new_string("no tuple"), 1),
                 qv::sim::Error);
}

TEST(SimHostile, CreateAnswersWhatMustBeRefusedThenAGenuineBuffer)
{
    TempDir dir;
    Simulator sim(options_with(dir, true));
    const Table table = {{"upload_url", dir.file_url()}};
    const auto hostile = hostile_create_answers();
    for (const Variant &answer : hostile) {
        std::string name, path;
        ErrorPtr error = factory_create("Storage", table, &name, &path);
        if (g_variant_is_of_type(answer.get(), G_VARIANT_TYPE("(ss)"))) {
            ASSERT_FALSE(error) << error->message;
            const char *want_name = nullptr, *want_path = nullptr;
            g_variant_get(answer.get(), "(&s&s)", &want_name, &want_path);
            EXPECT_EQ(name, want_name);
            EXPECT_EQ(path, want_path);
            // Not valid, or owned by nobody: no proxy can be made for it.
            ErrorPtr no_owner;
            const bool usable = dbus_validate_bus_name(name.c_str(), nullptr) &&
                                dbus_validate_path(path.c_str(), nullptr) &&
                                BufferProxy::make(name, path, &no_owner) != nullptr;
            EXPECT_FALSE(usable) << name.substr(0, 40) << " " << path.substr(0, 40);
        } else {
            ASSERT_TRUE(error);
            EXPECT_EQ(error->code, DBUS_GERROR_INVALID_ARGS) << error->message;
        }
    }
    EXPECT_TRUE(sim.buffers().empty());
    auto buffer = create_buffer("Storage", table);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(sim.buffers().size(), 1u);
    EXPECT_EQ(sim.calls("Create").size(), hostile.size() + 1);
    // Scripts still come first.
    sim.script("Create", Answer::error("com.vexa.Streamer.BufferFactory.Error.Busy").times(1));
    std::string name, path;
    ErrorPtr busy = factory_create("Storage", table, &name, &path);
    ASSERT_TRUE(busy);
    EXPECT_EQ(remote_name(busy.get()), "com.vexa.Streamer.BufferFactory.Error.Busy");
}

TEST(SimHostile, EveryBufferAnswerIsFollowedBySignalsToDrop)
{
    TempDir dir;
    Simulator sim(options_with(dir, true));
    const Table table = {{"upload_url", dir.file_url()}};
    for (size_t i = 0; i < hostile_create_answers().size(); ++i) {
        std::string name, path;
        factory_create("Storage", table, &name, &path);
    }
    auto buffer = create_buffer("Storage", table);
    ASSERT_TRUE(buffer);
    SignalCounter counter;
    const AsyncReply &reply = buffer->begin_play_at(1);
    // Two spoofed "Error"s (one to this connection, one to everyone), then
    // the owner's ill-typed ones.
    const int expected =
        2 + static_cast<int>(hostile_signals().size() * kHostileSignalRepeats);
    ASSERT_TRUE(run_until([&] { return reply.done && counter.count() == expected; }))
        << counter.count() << " of " << expected;
    qv::test::drain();
    EXPECT_EQ(reply.error, nullptr);
    EXPECT_TRUE(buffer->errors().empty());
    EXPECT_FALSE(buffer->destroyed());
    EXPECT_EQ(sim.buffers().at(0).state, "recording");
}

} // namespace
