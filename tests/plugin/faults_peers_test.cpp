// What another connection or the service sends that must not be taken at
// its word: replies from a connection the call did not go to, Create
// answers that name the bus itself or the host's own connection, text of
// any length in the service's errors, and an owner whose leaving the host's
// connection never heard of.
#include "tests/plugin/faults_support.h"

#include "buffer/bus.h"
#include "base/utf8_text.h"
#include "tests/plugin/reply_headroom.h"

using namespace qv;
using namespace qv::test;

namespace {

using qv::test::PrintTo;

// The serial of the last call of member the plugin sent.
guint32 serial_of(const std::string &member)
{
    guint32 serial = 0;
    for (const auto &c : call_records())
        if (c.member == member)
            serial = c.serial;
    return serial;
}

// A connection of the test's own: it answers the plugin's calls in the
// service's place, by serial, as a permissive bus lets any connection do.
class Forger {
  public:
    Forger()
    {
        DBusError error;
        dbus_error_init(&error);
        connection_ = dbus_connection_open_private(g_getenv("DBUS_SYSTEM_BUS_ADDRESS"), &error);
        if (connection_ && dbus_bus_register(connection_, &error))
            name_ = dbus_bus_get_unique_name(connection_);
        dbus_error_free(&error);
        if (connection_)
            dbus_connection_set_exit_on_disconnect(connection_, FALSE);
    }
    ~Forger()
    {
        if (connection_) {
            dbus_connection_close(connection_);
            dbus_connection_unref(connection_);
        }
    }
    Forger(const Forger &) = delete;
    Forger &operator=(const Forger &) = delete;

    const std::string &name() const { return name_; }

    // A method return with args ("s" strings), or an error when error_name
    // is set, to the plugin's call with that serial; flushed.
    void answer(guint32 serial, const char *error_name, std::vector<const char *> args = {})
    {
        DBusMessage *m = dbus_message_new(error_name ? DBUS_MESSAGE_TYPE_ERROR
                                                     : DBUS_MESSAGE_TYPE_METHOD_RETURN);
        dbus_message_set_reply_serial(m, serial);
        dbus_message_set_destination(m, plugin_bus_name().c_str());
        dbus_message_set_no_reply(m, TRUE);
        if (error_name) {
            dbus_message_set_error_name(m, error_name);
            const char *text = "forged";
            dbus_message_append_args(m, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
        }
        for (const char *&a : args)
            dbus_message_append_args(m, DBUS_TYPE_STRING, &a, DBUS_TYPE_INVALID);
        dbus_connection_send(connection_, m, nullptr);
        dbus_connection_flush(connection_);
        dbus_message_unref(m);
    }

  private:
    DBusConnection *connection_ = nullptr;
    std::string name_;
};

// ---- Replies from a connection the call did not go to

struct ForgedCase {
    const char *name;
    const char *method;      // held by the service; the forger answers it
    const char *error_name;  // the forged answer: an error, or a return
    std::vector<const char *> args;
};

class ForgedReply : public FaultTest, public ::testing::WithParamInterface<ForgedCase> {};

TEST_P(ForgedReply, IsDroppedAndTheCallWaitsForItsCallee)
{
    const ForgedCase &c = GetParam();
    LogCapture log;
    Forger forger;
    ASSERT_FALSE(forger.name().empty());
    sim->script(c.method, qv::sim::Answer::held().times(1));
    const bool create = std::string(c.method) == "Create";
    const std::string url = qv::test::run_dir_url();
    PluginInstance *inst =
        create ? this->create("Storage", {{"upload_url", url.c_str()}}) : connected();
    ASSERT_NE(inst, nullptr);
    clear_call_records();
    UniqueTable params = host_table({});
    if (create)
        plugin_initialize(inst);
    else
        plugin_start(inst, params.get());
    const auto held = sim->wait_for_calls(c.method, 1);

    forger.answer(serial_of(c.method), c.error_name, c.args);
    ASSERT_TRUE(run_until([&] { return warnings_with(log, "Dropped a reply from ") == 1; }));
    EXPECT_NE(log.messages(G_LOG_LEVEL_WARNING).back().find(forger.name()), std::string::npos);
    // Nothing came of it: START is still pending, no buffer was taken, and
    // the call's slot is still the plugin's.
    run_for(30);
    if (create) {
        EXPECT_FALSE(inst->buffer.connected());
        expect_reports(reports.reports(), {succeeded(INIT)});
    } else {
        EXPECT_TRUE(plugin_check_running(inst));
        expect_reports(reports.reports(), {});
    }
    EXPECT_EQ(inst->buffer.bus()->budget().in_flight(), 1u);

    // The service's own answer ends the call as usual.
    sim->release(held[0].seq);
    if (create) {
        ASSERT_TRUE(wait_connected(inst));
        EXPECT_EQ(buffer_path(inst), sim->buffers().back().path);
    } else {
        ASSERT_TRUE(wait_reports(1));
        expect_reports(reports.reports(), {succeeded(START)});
    }
    EXPECT_EQ(inst->buffer.bus()->budget().in_flight(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ForgedReply,
    ::testing::Values(ForgedCase{"play_at_return", "PlayAt", nullptr, {}},
                      ForgedCase{"play_at_error", "PlayAt", "com.vexa.Streamer.Buffer.Error.Retry",
                                 {}},
                      ForgedCase{"play_at_bus_error_name", "PlayAt",
                                 "org.freedesktop.DBus.Error.NoReply", {}},
                      ForgedCase{"create_return", "Create", nullptr,
                                 {":1.1", "/com/vexa/Streamer/Buffer/1"}},
                      ForgedCase{"create_error", "Create",
                                 "com.vexa.Streamer.BufferFactory.Error.UnknownType", {}}),
    CaseName());

// A reply the plugin gave up on (its call timed out) keeps its slot: a
// forged one does not end it, the service's own late one does.
TEST_F(FaultTest, ForgedLateReplyLeavesTheSlotTakenUntilTheCalleesOwn)
{
    LogCapture log;
    Forger forger;
    PluginInstance *inst = connected();
    sim->script("PlayAt", qv::sim::Answer::held().times(1));
    // The failed START's teardown leaves the buffer, and its owner, there.
    sim->script("Destroy", qv::sim::Answer::error("com.vexa.Streamer.Buffer.Error.Failed"));
    set_call_timeout_scale(0.001);
    clear_call_records();
    UniqueTable params = host_table({});
    plugin_start(inst, params.get());
    const auto held = sim->wait_for_calls("PlayAt", 1);
    ASSERT_TRUE(wait_reports(1));
    expect_reports(reports.reports(), {bus_error(START, DBUS_GERROR_NO_REPLY)});
    const auto &bus = inst->buffer.bus();
    EXPECT_EQ(bus->budget().given_up(), 1u);

    forger.answer(serial_of("PlayAt"), nullptr);
    run_for(30);
    EXPECT_EQ(bus->budget().given_up(), 1u);
    EXPECT_EQ(bus->budget().in_flight(), 1u);

    sim->release(held[0].seq);
    ASSERT_TRUE(run_until([&] { return bus->budget().given_up() == 0; }));
    EXPECT_EQ(bus->budget().in_flight(), 0u);
    expect_reports(reports.reports(), {bus_error(START, DBUS_GERROR_NO_REPLY)});
}

// ---- Create answers that name a connection no buffer lives on

struct CreateNameCase {
    const char *name;
    std::string (*bus_name)(); // what Create answers
    const char *refusal;       // in the warning
};

class HostileCreateName : public FaultTest,
                          public ::testing::WithParamInterface<CreateNameCase> {};

constexpr const char *kHostName = "org.quorvale.Test.Host";

TEST_P(HostileCreateName, IsRefusedAndTheNextTickConnects)
{
    const CreateNameCase &c = GetParam();
    LogCapture log;
    ASSERT_EQ(dbus_bus_request_name(host_connection(), kHostName, DBUS_NAME_FLAG_DO_NOT_QUEUE,
                                    nullptr),
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER);
    const auto answer = qv::sim::Answer::create_reply(c.bus_name(), "/com/vexa/Streamer/Buffer/1");
    sim->script("Create", qv::sim::Answer(answer).times(1));
    clear_call_records();
    const std::string url = qv::test::run_dir_url();
    PluginInstance *inst = create("Storage", {{"upload_url", url.c_str()}});
    plugin_initialize(inst);
    ASSERT_TRUE(wait_connected(inst));
    dbus_bus_release_name(host_connection(), kHostName, nullptr);

    EXPECT_EQ(sim->calls("Create").size(), 2u);
    EXPECT_EQ(warnings_with(log, std::string("Create answered an unusable buffer: bus name \"") +
                                     c.bus_name() + "\" is " + c.refusal),
              1);
    EXPECT_EQ(inst->buffer.bus_name(), sim->buffers().back().bus_name);
    // Nothing was sent to the named connection.
    for (const auto &call : call_records())
        EXPECT_TRUE(call.path != "/com/vexa/Streamer/Buffer/1" ||
                    call.destination == sim->buffers().back().bus_name)
            << call.member << " to " << call.destination;
    expect_start_works(inst);
    plugin_destroy(inst);
    EXPECT_EQ(warnings_with(log, "error when destroying"), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileCreateName,
    ::testing::Values(
        CreateNameCase{"host_unique_name", [] { return plugin_bus_name(); }, "this connection"},
        CreateNameCase{"host_well_known_name", [] { return std::string(kHostName); },
                       "this connection"},
        CreateNameCase{"bus_driver", [] { return std::string(DBUS_SERVICE_DBUS); },
                       "the bus itself"}),
    CaseName());

// ---- Text of any length in the service's answers

// 1 MiB; 64 KiB under valgrind (QV_TEST_UNDER_VALGRIND=1), far past the
// cut still, where 101 answers of 1 MiB take too long.
size_t long_text()
{
    return g_strcmp0(g_getenv("QV_TEST_UNDER_VALGRIND"), "1") == 0 ? 1 << 16 : 1 << 20;
}

struct LogLengthCase {
    const char *name;
    const char *method; // answered with an error carrying long_text() bytes
    int answers;        // how many times
    const char *line;   // the warning that quotes it
    void (*command)(PluginInstance *inst);
    Expected report; // what the host gets, its text in full when it carries it
};

class LogLength : public FaultTest, public ::testing::WithParamInterface<LogLengthCase> {};

TEST_P(LogLength, LogLinesCutThePeersTextReportsKeepIt)
{
    const LogLengthCase &c = GetParam();
    const std::string text(long_text(), 'e');
    const std::string mark = "... (" + std::to_string(text.size()) + " bytes)";
    PluginInstance *inst = connected();
    LogCapture log;
    sim->script(c.method,
                qv::sim::Answer::error(c.method == std::string("PlayAt")
                                           ? "com.vexa.Streamer.Buffer.Error.Retry"
                                           : "com.vexa.Streamer.Buffer.Error.Failed",
                                       text)
                    .times(static_cast<guint>(c.answers)));
    c.command(inst);
    ASSERT_TRUE(wait_reports(1, 30000));
    expect_reports(reports.reports(), {c.report});
    if (c.report.domain != Domain::None) {
        EXPECT_EQ(reports.reports()[0].message, text);
    }

    size_t quoting = 0, bytes = 0;
    for (const auto &line : log.messages(G_LOG_LEVEL_WARNING)) {
        bytes += line.size();
        EXPECT_LE(line.size(), kLogTextBytes + 100) << line.substr(0, 100);
        if (line.find(c.line) == std::string::npos)
            continue;
        ++quoting;
        EXPECT_NE(line.find(mark), std::string::npos) << line.substr(0, 100);
    }
    EXPECT_EQ(quoting, static_cast<size_t>(c.answers));
    EXPECT_LE(bytes, static_cast<size_t>(c.answers) * (kLogTextBytes + 100));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LogLength,
    ::testing::Values(
        LogLengthCase{"retry", "PlayAt", 101, "0x",
                      [](PluginInstance *inst) {
                          UniqueTable params = host_table({});
                          plugin_start(inst, params.get());
                      },
                      remote_error(START, "com.vexa.Streamer.Buffer.Error.Retry")},
        LogLengthCase{"destroy_request", "Halt", 1, "Failed to invoke Halt - ",
                      [](PluginInstance *inst) { plugin_destroy(inst); }, succeeded(DESTROY)},
        LogLengthCase{"destroy", "Destroy", 1, "error when destroying: ",
                      [](PluginInstance *inst) { plugin_abort(inst); }, succeeded(ABORT)}),
    CaseName());

// ---- An owner whose leaving was not heard of

struct Dropped {
    std::string owner;
};

// The bus's word that owner left, as a bus with the host's queue full
// drops it: its NameOwnerChanged, and its NoReply to a call in flight.
bool owner_news(DBusMessage *m, void *data)
{
    const auto *d = static_cast<Dropped *>(data);
    if (g_strcmp0(dbus_message_get_sender(m), DBUS_SERVICE_DBUS) != 0)
        return false;
    if (dbus_message_is_error(m, DBUS_ERROR_NO_REPLY))
        return true;
    const char *name = nullptr;
    return dbus_message_is_signal(m, DBUS_INTERFACE_DBUS, "NameOwnerChanged") &&
           dbus_message_get_args(m, nullptr, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) &&
           d->owner == name;
}

TEST_F(FaultTest, AbortWhoseOwnerLeftUnheardIsReportedOnceTheOwnerIsFoundGone)
{
    PluginInstance *inst = connected_with_storage();
    sim->script("Halt", qv::sim::Answer::held());
    plugin_abort(inst);
    sim->wait_for_calls("Halt", 1);
    Dropped dropped{inst->buffer.bus_name()};
    drop_incoming(owner_news, &dropped);
    sim->lose_buffer(buffer_path(inst));
    // A round trip: whatever the bus said of it has come, and was dropped.
    EXPECT_TRUE(dbus_bus_name_has_owner(host_connection(), "com.vexa.Streamer", nullptr));
    run_for(20);
    EXPECT_TRUE(plugin_check_running(inst));
    expect_reports(reports.reports(), {});

    // The owner check asks the bus, which says the owner is gone: a crash.
    ASSERT_TRUE(wait_reports(1, 5000));
    clear_incoming_drop();
    expect_reports(reports.reports(), {crashed(ABORT)});
    EXPECT_FALSE(plugin_check_running(inst));
    EXPECT_GE(timeouts_of("GetNameOwner").size(), 1u);
    ASSERT_TRUE(wait_connected(inst));
}

} // namespace
