// The simulator as the plugin meets it, through dbus-glib proxies bound to
// name owners: scripted answers, signals from owners and from spoofers,
// deliveries, refusals, masking, connection modes, and leaving the bus.
#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>

#include "sim/client/sim_client.h"
#include "tests/sim/glib_client.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_loop.h"
#include "kit/bus_daemon.h"

using namespace qv::sim;
using namespace qv::simtest;
using qv::test::run_until;

namespace {

// The error of an asynchronous reply, once it has come.
const GError *wait_for_reply(const AsyncReply &reply)
{
    EXPECT_TRUE(run_until([&] { return reply.done; })) << "no reply";
    return reply.error.get();
}

// One simulator per test, with a directory for deliveries and a storage root
// inside it.
class SimTest : public ::testing::Test {
  protected:
    static Options options_with(const TempDir &dir, guint per_connection = 1)
    {
        Options options;
        options.storage_root = dir.path() + "/storage";
        options.buffers_per_connection = per_connection;
        return options;
    }

    std::unique_ptr<BufferProxy> file_buffer(const std::string &url = "")
    {
        return create_buffer("Storage", {{"upload_url", url.empty() ? dir_.file_url() : url}});
    }

    TempDir dir_;
    Simulator sim_{options_with(dir_)};
};

// ---- Held, delayed and error answers ---------------------------------------------

TEST_F(SimTest, HeldReplyWaitsForItsRelease)
{
    auto buffer = file_buffer();
    ASSERT_TRUE(buffer);
    sim_.script("PlayAt", Answer::held());
    const AsyncReply &reply = buffer->begin_play_at(1);
    auto plays = sim_.wait_for_calls("PlayAt", 1);
    EXPECT_EQ(plays[0].outcome, "held");
    qv::test::run_for(20);
    EXPECT_FALSE(reply.done);

    EXPECT_EQ(sim_.release(plays[0].seq), 1u);
    EXPECT_EQ(wait_for_reply(reply), nullptr);
    EXPECT_EQ(sim_.calls("PlayAt")[0].outcome, "replied");
    EXPECT_EQ(sim_.buffers().at(0).state, "recording");
    // Released calls are no longer held.
    EXPECT_THROW(sim_.release(plays[0].seq), qv::sim::Error);
}

TEST_F(SimTest, ReleaseOfZeroReleasesEveryHeldCall)
{
    auto first = file_buffer();
    auto second = file_buffer();
    ASSERT_TRUE(first && second);
    sim_.script("PlayAt", Answer::held());
    const AsyncReply &a = first->begin_play_at(1);
    const AsyncReply &b = second->begin_play_at(2);
    sim_.wait_for_calls("PlayAt", 2);
    EXPECT_EQ(sim_.release(), 2u);
    EXPECT_EQ(wait_for_reply(a), nullptr);
    EXPECT_EQ(wait_for_reply(b), nullptr);
    EXPECT_EQ(sim_.release(), 0u);
}

TEST_F(SimTest, DelayedReplyComesAfterItsDelay)
{
    auto buffer = file_buffer();
    ASSERT_TRUE(buffer);
    sim_.script("PlayAt", Answer::delayed(30));
    const gint64 start = g_get_monotonic_time();
    const AsyncReply &reply = buffer->begin_play_at(1);
    EXPECT_EQ(wait_for_reply(reply), nullptr);
    EXPECT_GE(g_get_monotonic_time() - start, 30000);
    EXPECT_EQ(sim_.calls("PlayAt")[0].outcome, "replied");
}

TEST_F(SimTest, HeldAndDelayedReplyWaitsForReleaseThenDelay)
{
    auto buffer = file_buffer();
    ASSERT_TRUE(buffer);
    sim_.script("Halt", Answer::held().after(20));
    const AsyncReply &reply = buffer->begin("Halt");
    auto halts = sim_.wait_for_calls("Halt", 1);
    EXPECT_EQ(halts[0].outcome, "held");
    const gint64 released = g_get_monotonic_time();
    sim_.release(halts[0].seq);
    EXPECT_EQ(sim_.calls("Halt")[0].outcome, "delayed");
    EXPECT_EQ(wait_for_reply(reply), nullptr);
    EXPECT_GE(g_get_monotonic_time() - released, 20000);
}

TEST_F(SimTest, ErrorAnswersAsDbusGlibSeesThem)
{
    struct Case {
        const char *method;
        const char *error;
        int code;                // what dbus-glib makes of it
        const char *remote_name; // kept only for names outside org.freedesktop.DBus.Error
    };
    const Case cases[] = {
        {"PlayAt", "org.example.Error.Boom", DBUS_GERROR_REMOTE_EXCEPTION,
         "org.example.Error.Boom"},
        {"Reset", kCancelledError, DBUS_GERROR_REMOTE_EXCEPTION, kCancelledError},
        {"Halt", "org.freedesktop.DBus.Error.Failed", DBUS_GERROR_FAILED, ""},
        {"Abort", "org.freedesktop.DBus.Error.AccessDenied", DBUS_GERROR_ACCESS_DENIED, ""},
        {"Destroy", "com.vexa.Streamer.Buffer.Error.Busy", DBUS_GERROR_REMOTE_EXCEPTION,
         "com.vexa.Streamer.Buffer.Error.Busy"},
    };
    auto buffer = file_buffer();
    ASSERT_TRUE(buffer);
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.error);
        sim_.reset_scripts();
        sim_.script(c.method, Answer::error(c.error, "it went wrong"));
        const AsyncReply &reply =
            std::string(c.method) == "PlayAt" ? buffer->begin_play_at(1) : buffer->begin(c.method);
        const GError *error = wait_for_reply(reply);
        ASSERT_NE(error, nullptr);
        EXPECT_EQ(error->domain, DBUS_GERROR);
        EXPECT_EQ(error->code, c.code);
        EXPECT_EQ(remote_name(error), c.remote_name);
        EXPECT_STREQ(error->message, "it went wrong");
        EXPECT_EQ(sim_.calls(c.method).back().outcome, std::string("error ") + c.error);
    }
    // A scripted error does no work: the buffer is still there.
    EXPECT_EQ(sim_.buffers().size(), 1u);

    sim_.script("Create", Answer::error("org.example.Error.Full", "no room"));
    std::string name, path;
    ErrorPtr error = factory_create("Storage", {{"upload_url", dir_.file_url()}}, &name, &path);
    ASSERT_TRUE(error);
    EXPECT_EQ(remote_name(error.get()), "org.example.Error.Full");
}

TEST_F(SimTest, RetryTimesThenTheUsualAnswer)
{
    auto buffer = file_buffer();
    ASSERT_TRUE(buffer);
    sim_.script("PlayAt", Answer::retry(3));
    for (int i = 0; i < 4; ++i) {
        const GError *error = wait_for_reply(buffer->begin_play_at(5));
        if (i < 3) {
            ASSERT_NE(error, nullptr);
            EXPECT_TRUE(dbus_g_error_has_name(const_cast<GError *>(error), kRetryError));
        } else {
            EXPECT_EQ(error, nullptr);
        }
    }
    const auto plays = sim_.calls("PlayAt");
    ASSERT_EQ(plays.size(), 4u);
    EXPECT_EQ(plays[2].outcome, std::string("error ") + kRetryError);
    EXPECT_EQ(plays[3].outcome, "replied");
}

TEST_F(SimTest, ScriptsQueueInOrderAndABuffersOwnComeFirst)
{
    auto first = file_buffer();
    auto second = file_buffer();
    ASSERT_TRUE(first && second);
    sim_.script("PlayAt", Answer::error("org.example.Error.First").times(1));
    sim_.script("PlayAt", Answer::error("org.example.Error.Then"));
    sim_.script("PlayAt", Answer(), first->path()); // first: as unscripted

    EXPECT_EQ(wait_for_reply(first->begin_play_at(1)), nullptr);
    EXPECT_EQ(remote_name(wait_for_reply(second->begin_play_at(1))), "org.example.Error.First");
    EXPECT_EQ(remote_name(wait_for_reply(second->begin_play_at(1))), "org.example.Error.Then");
    EXPECT_EQ(remote_name(wait_for_reply(second->begin_play_at(1))), "org.example.Error.Then");

    sim_.reset_scripts();
    EXPECT_EQ(wait_for_reply(second->begin_play_at(1)), nullptr);
}

TEST_F(SimTest, ScriptsForBuffersNotYetCreated)
{
    sim_.script("PlayAt", Answer::retry(1), Simulator::buffer_path(2));
    auto first = file_buffer();
    auto second = file_buffer();
    ASSERT_TRUE(first && second);
    ASSERT_EQ(second->path(), Simulator::buffer_path(2));
    EXPECT_EQ(wait_for_reply(first->begin_play_at(1)), nullptr);
    EXPECT_EQ(remote_name(wait_for_reply(second->begin_play_at(1))), kRetryError);
}

TEST_F(SimTest, ControlCallsThatMakeNoSenseThrow)
{
    EXPECT_THROW(sim_.script("Frobnicate", Answer()), qv::sim::Error);
    EXPECT_THROW(sim_.script("Create", Answer(), "/com/vexa/Streamer/Buffer/1"), qv::sim::Error);
    EXPECT_THROW(sim_.script("PlayAt", Answer(), "not a path"), qv::sim::Error);
    EXPECT_THROW(sim_.script("PlayAt", Answer::error("not an error name")), qv::sim::Error);
    EXPECT_THROW(sim_.release(99), qv::sim::Error);
    EXPECT_THROW(sim_.emit_error("/com/vexa/Streamer/Buffer/9", "x"), qv::sim::Error);
    EXPECT_THROW(sim_.lose_buffer("/com/vexa/Streamer/Buffer/9"), qv::sim::Error);
    EXPECT_THROW(sim_.wait_for_calls("PlayAt", 1, 10), qv::sim::Error);
}

// ---- Replies of the wrong shape --------------------------------------------------

TEST_F(SimTest, ReplyOfTheWrongSignature)
{
    struct Case {
        const char *method;
        GVariant *body;
        const char *message; // dbus-glib's: DBUS_GERROR_INVALID_ARGS each time
    };
    const Case cases[] = {
        {"PlayAt", g_variant_new("(u)", 7), "Too many arguments in reply; expected 0, got 1"},
        {"Create", g_variant_new("(u)", 7), "Expected type gchararray, got type code 'u'"},
        {"Create", g_variant_new("(s)", ":1.1"), "Too few arguments in reply"},
        {"Create", g_variant_new("(sss)", "a", "b", "c"),
         "Too many arguments in reply; expected 2, got 1"},
    };
    auto buffer = file_buffer();
    ASSERT_TRUE(buffer);
    for (const auto &c : cases) {
        sim_.reset_scripts();
        sim_.script(c.method, Answer::reply(c.body));
        ErrorPtr created;
        const GError *error = nullptr;
        if (std::string(c.method) == "PlayAt") {
            error = wait_for_reply(buffer->begin_play_at(1));
        } else {
            std::string name, path;
            created = factory_create("Storage", {{"upload_url", dir_.file_url()}}, &name, &path);
            error = created.get();
        }
        ASSERT_NE(error, nullptr) << c.message;
        EXPECT_EQ(error->domain, DBUS_GERROR);
        EXPECT_EQ(error->code, DBUS_GERROR_INVALID_ARGS);
        EXPECT_STREQ(error->message, c.message);
    }
    // A scripted reply does none of the method's work.
    EXPECT_EQ(sim_.buffers().size(), 1u);
    EXPECT_EQ(sim_.buffers()[0].state, "idle");
}

TEST_F(SimTest, CreateAnswersWithNamesThatAreNotTheBuffers)
{
    // Not a bus name, or not an object path: dbus-glib refuses the proxy with
    // a critical and no error, so a client must check the strings first.
    struct Case {
        std::string name;
        std::string path;
        const char *critical;
    };
    const Case cases[] = {
        {"not a bus name", "/com/vexa/Streamer/Buffer/1", "g_dbus_is_name (name)"},
        {":1.1", "no/path", "g_variant_is_object_path (path)"},
    };
    for (const auto &c : cases) {
        sim_.reset_scripts();
        sim_.script("Create", Answer::create_reply(c.name, c.path));
        std::string name, path;
        ASSERT_FALSE(factory_create("FTP", {{"upload_url", "ftp://srv/"}}, &name, &path));
        EXPECT_EQ(name, c.name);
        EXPECT_EQ(path, c.path);
        qv::test::LogCapture log;
        log.expect_critical(c.critical);
        ErrorPtr error;
        EXPECT_FALSE(BufferProxy::make(name, path, &error));
        EXPECT_FALSE(error);
        EXPECT_EQ(log.lines().size(), 1u);
    }

    // Another connection's name: the proxy is made, but its calls reach an
    // owner without that buffer.
    sim_.reset_scripts();
    sim_.script("Create", Answer::create_reply(sim_.unique_name(), Simulator::buffer_path(1)));
    std::string name, path;
    ASSERT_FALSE(factory_create("FTP", {{"upload_url", "ftp://srv/"}}, &name, &path));
    auto buffer = BufferProxy::make(name, path);
    ASSERT_TRUE(buffer);
    const GError *error = wait_for_reply(buffer->begin_play_at(1));
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->code, DBUS_GERROR_UNKNOWN_METHOD) << error->message;
    EXPECT_TRUE(sim_.buffers().empty());
}

// ---- Signals: the owner's and a spoofer's ----------------------------------------

namespace {

DBusHandlerResult count_error_signals(DBusConnection *, DBusMessage *message, void *count)
{
    if (dbus_message_is_signal(message, kBufferInterface, kErrorSignal))
        ++*static_cast<int *>(count);
    return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
}

} // namespace

TEST_F(SimTest, SpoofedErrorReachesTheConnectionButNotTheNameOwnerProxy)
{
    auto buffer = file_buffer();
    ASSERT_TRUE(buffer);
    // Let every buffer "Error" reach this connection, spoofed broadcasts
    // too, and count what arrives before dbus-glib routes it.
    DBusConnection *connection = dbus_g_connection_get_connection(system_bus());
    const char *rule = "type='signal',interface='com.vexa.Streamer.Buffer',member='Error'";
    dbus_bus_add_match(connection, rule, nullptr);
    int arrived = 0;
    dbus_connection_add_filter(connection, count_error_signals, &arrived, nullptr);

    const std::string me = dbus_bus_get_unique_name(connection);
    const std::string spoofer = sim_.spoof_error(buffer->path(), "spoofed to everyone");
    EXPECT_NE(spoofer, buffer->bus_name());
    EXPECT_EQ(sim_.spoof_error(buffer->path(), "spoofed to me", me), spoofer);
    sim_.emit_error(buffer->path(), "real");
    EXPECT_TRUE(run_until([&] { return !buffer->errors().empty(); }));
    qv::test::drain();

    EXPECT_EQ(arrived, 3);
    EXPECT_EQ(buffer->errors(), std::vector<std::string>{"real"});
    dbus_connection_remove_filter(connection, count_error_signals, &arrived);
    dbus_bus_remove_match(connection, rule, nullptr);
}

// ---- Deliveries ------------------------------------------------------------------

TEST_F(SimTest, ClipsAreDeliveredOnResetAndHaltAndNotOnAbort)
{
    struct Case {
        const char *ending;
        bool delivered;
    };
    const Case cases[] = {{"Reset", true}, {"Halt", true}, {"Abort", false}};
    guint64 start_us = G_GUINT64_CONSTANT(1700000000000000);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.ending);
        TempDir into;
        auto buffer = file_buffer(into.file_url());
        ASSERT_TRUE(buffer);
        ++start_us;
        ASSERT_EQ(wait_for_reply(
                      buffer->begin_play_at(start_us, {{"event", "motion"}, {"password", "pw"}})),
                  nullptr);
        ASSERT_FALSE(buffer->call(c.ending));
        const guint number = sim_.buffers().back().number;
        const std::string file =
            "clip-" + std::to_string(number) + "-" + std::to_string(start_us) + ".txt";
        if (!c.delivered) {
            EXPECT_TRUE(into.files().empty());
            continue;
        }
        ASSERT_EQ(into.files(), std::vector<std::string>{file});
        const std::string text = read_file(into.path() + "/" + file);
        EXPECT_NE(text.find(std::string("ending: ") + c.ending + "\n"), std::string::npos) << text;
        EXPECT_NE(text.find("start_us: " + std::to_string(start_us) + "\n"), std::string::npos);
        EXPECT_NE(text.find("start_parameter: event=motion\n"), std::string::npos);
        EXPECT_NE(text.find("start_parameter: password=***\n"), std::string::npos);
        const Delivery d = sim_.deliveries().back();
        EXPECT_EQ(d.buffer, number);
        EXPECT_EQ(d.ending, c.ending);
        EXPECT_EQ(d.start_us, start_us);
        EXPECT_EQ(d.file, into.path() + "/" + file);
        EXPECT_EQ(d.error, "");
        EXPECT_EQ(sim_.buffers().back().state, "idle");
    }
    EXPECT_EQ(sim_.deliveries().size(), 2u);
}

TEST_F(SimTest, ResetWithoutAClipIsCancelled)
{
    auto buffer = file_buffer();
    ASSERT_TRUE(buffer);
    const GError *error = wait_for_reply(buffer->begin("Reset"));
    EXPECT_EQ(remote_name(error), kCancelledError);
    EXPECT_FALSE(buffer->call("Halt"));
    EXPECT_TRUE(sim_.deliveries().empty());
}

TEST_F(SimTest, StorageIdDeliversIntoTheStorageRoot)
{
    auto buffer = create_buffer("Storage", {{"storage_id", "disk1"}});
    ASSERT_TRUE(buffer);
    ASSERT_EQ(wait_for_reply(buffer->begin_play_at(42)), nullptr);
    ASSERT_FALSE(buffer->call("Halt"));
    EXPECT_EQ(dir_.files("storage/disk1"), std::vector<std::string>{"clip-1-42.txt"});
}

TEST_F(SimTest, NetworkDeliveriesAreOnlyRecorded)
{
    auto buffer = create_buffer("SFTP", {{"upload_url", "sftp://cam:pw@srv/~/clips/"}});
    ASSERT_TRUE(buffer);
    ASSERT_EQ(wait_for_reply(buffer->begin_play_at(42)), nullptr);
    ASSERT_FALSE(buffer->call("Reset"));
    const auto deliveries = sim_.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].target, "sftp://***@srv/~/clips/");
    EXPECT_EQ(deliveries[0].file, "");
    EXPECT_EQ(deliveries[0].error, "");
}

TEST_F(SimTest, FailedDeliveryEmitsError)
{
    auto buffer = file_buffer(dir_.file_url() + "missing/");
    ASSERT_TRUE(buffer);
    ASSERT_EQ(wait_for_reply(buffer->begin_play_at(42)), nullptr);
    ASSERT_FALSE(buffer->call("Reset"));
    ASSERT_TRUE(run_until([&] { return !buffer->errors().empty(); }));
    const std::string message = buffer->errors()[0];
    EXPECT_NE(message.find("delivery of clip-1-42.txt into " + dir_.path() + "/missing/"),
              std::string::npos)
        << message;
    const auto deliveries = sim_.deliveries();
    ASSERT_EQ(deliveries.size(), 1u);
    EXPECT_EQ(deliveries[0].error, message);
    EXPECT_EQ(deliveries[0].file, "");
}

// ---- Refusals and masking --------------------------------------------------------

TEST_F(SimTest, UnscriptedRefusalsOfValidateAndCreate)
{
    struct Case {
        const char *type;
        Table table;
        const char *error; // "" when served
    };
    const Case cases[] = {
        {"Storage", {{"storage_id", "disk1"}}, ""},
        {"Storage", {{"upload_url", "file:///tmp/"}}, ""},
        {"Storage", {}, kMissingUploadUrlError},
        {"Storage", {{"storage_id", "a/b"}}, kBadStorageIdError},
        {"storage", {{"storage_id", "disk1"}}, kUnknownTypeError},
        {"Bogus", {}, kUnknownTypeError},
        {"FTP", {}, kMissingUploadUrlError},
        {"FTP", {{"upload_url", "ftp://srv:21/clips/"}}, ""},
        {"FTP", {{"upload_url", "ftp://:21/x/"}}, kBadUploadUrlError},
        {"FTP", {{"upload_url", "http://srv/"}}, kBadUploadUrlError},
        {"SFTP", {{"upload_url", "sftp://srv/~/"}}, ""},
        {"SFTP", {{"upload_url", "ftp://srv/"}}, kBadUploadUrlError},
        {"SMTP", {{"upload_url", "smtps://srv:465/cam1"}}, ""},
        {"SMTP", {{"upload_url", ""}}, kMissingUploadUrlError},
        {"HTTPS", {{"upload_url", "https://srv/upload"}}, ""},
        {"HTTP", {{"upload_url", "ftp://srv/"}}, kBadUploadUrlError},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(
            std::string(c.type) + " " +
            (c.table.empty() ? "{}" : c.table.begin()->first + "=" + c.table.begin()->second));
        ErrorPtr validated = factory_validate(c.type, c.table);
        std::string name, path;
        ErrorPtr created = factory_create(c.type, c.table, &name, &path);
        EXPECT_EQ(remote_name(validated.get()), c.error);
        EXPECT_EQ(remote_name(created.get()), c.error);
        EXPECT_EQ(path.empty(), *c.error != '\0');
    }
}

TEST_F(SimTest, SecretsAndUrlUserInfoAreMaskedInCallRecords)
{
    const Table table = {
        {"upload_url", "ftp://cam:hunter2@srv/clips/"},
        {"password", "hunter2"},
        {"Password", "hunter2"},
        {"ssh_private_key_passphrase", "hunter2"},
        {"ssh_private_key", "hunter2"},
        {"ssh_public_key", "ssh-ed25519 AAAA"},
        {"client_secret", "hunter2"},
        {"pop_url", "pop3://cam:hunter2@pop:110"},
        {"user", "cam"},
    };
    ASSERT_FALSE(factory_validate("FTP", table));
    const CallRecord call = sim_.calls("Validate").at(0);
    EXPECT_EQ(call.table.at("upload_url"), "ftp://***@srv/clips/");
    EXPECT_EQ(call.table.at("pop_url"), "pop3://***@pop:110");
    EXPECT_EQ(call.table.at("user"), "cam");
    for (const char *key : {"password", "Password", "ssh_private_key_passphrase", "ssh_private_key",
                            "ssh_public_key", "client_secret"})
        EXPECT_EQ(call.table.at(key), "***") << key;
    g_autofree char *printed = g_variant_print(call.args.get(), FALSE);
    EXPECT_EQ(std::string(printed).find("hunter2"), std::string::npos) << printed;
}

// ---- Losing buffers, connection modes, leaving -----------------------------------

TEST_F(SimTest, LosingABufferDropsItsHeldCallAndDestroysItsProxy)
{
    auto buffer = file_buffer();
    auto other = file_buffer();
    ASSERT_TRUE(buffer && other);
    sim_.script("PlayAt", Answer::held());
    const AsyncReply &reply = buffer->begin_play_at(1);
    sim_.wait_for_calls("PlayAt", 1);
    EXPECT_EQ(sim_.lose_buffer(buffer->path()), buffer->bus_name());
    ASSERT_TRUE(run_until([&] { return buffer->destroyed(); }));
    // The call in flight is cancelled by the proxy's end, not answered.
    qv::test::run_for(10);
    EXPECT_FALSE(reply.done);
    EXPECT_EQ(sim_.calls("PlayAt")[0].outcome, "dropped");
    EXPECT_FALSE(other->destroyed());
    ASSERT_EQ(sim_.buffers().size(), 1u);
    EXPECT_EQ(sim_.buffers()[0].path, other->path());
}

TEST_F(SimTest, DestroyRemovesTheBufferAndItsConnection)
{
    auto buffer = file_buffer();
    ASSERT_TRUE(buffer);
    ASSERT_FALSE(buffer->call("Destroy"));
    // One buffer per connection: its name owner leaves with it.
    ASSERT_TRUE(run_until([&] { return buffer->destroyed(); }));
    EXPECT_TRUE(sim_.buffers().empty());
}

TEST(SimManyBuffers, ShareConnectionsInGroups)
{
    TempDir dir;
    Options options;
    options.buffers_per_connection = 50;
    options.quiet = true;
    Simulator sim(options);
    constexpr int kBuffers = 120;
    std::set<std::string> names;
    std::string first_path, first_name;
    for (int i = 0; i < kBuffers; ++i) {
        std::string name, path;
        ASSERT_FALSE(factory_create("Storage", {{"upload_url", dir.file_url()}}, &name, &path));
        names.insert(name);
        if (i == 0) {
            first_name = name;
            first_path = path;
        }
    }
    EXPECT_EQ(names.size(), 3u); // 50 + 50 + 20
    const auto buffers = sim.buffers();
    ASSERT_EQ(buffers.size(), static_cast<size_t>(kBuffers));
    EXPECT_EQ(std::count_if(buffers.begin(), buffers.end(),
                            [&](const BufferInfo &b) { return b.bus_name == first_name; }),
              50);

    // Destroying one buffer keeps its connection for the others; losing
    // one loses every buffer on its connection.
    auto first = BufferProxy::make(first_name, first_path);
    auto second = BufferProxy::make(first_name, buffers[1].path);
    ASSERT_TRUE(first && second);
    ASSERT_FALSE(first->call("Destroy"));
    qv::test::run_for(10);
    EXPECT_FALSE(second->destroyed());
    EXPECT_EQ(sim.lose_buffer(second->path()), first_name);
    ASSERT_TRUE(run_until([&] { return second->destroyed(); }));
    EXPECT_EQ(sim.buffers().size(), static_cast<size_t>(kBuffers - 50));
}

TEST_F(SimTest, LeavingTheBusEndsEveryBufferAndTheService)
{
    auto buffer = file_buffer();
    ASSERT_TRUE(buffer);
    sim_.leave_bus();
    EXPECT_FALSE(sim_.running());
    EXPECT_EQ(sim_.stop(), 0);
    ASSERT_TRUE(run_until([&] { return buffer->destroyed(); }));
    std::string name, path;
    ErrorPtr error = factory_create("Storage", {{"upload_url", dir_.file_url()}}, &name, &path);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain, DBUS_GERROR);
    EXPECT_EQ(error->code, DBUS_GERROR_NAME_HAS_NO_OWNER);
    EXPECT_THROW(sim_.calls(), qv::sim::Error);
}

TEST(SimProcess, LogLinesAreMaskedOnePerCallAndQuietMeansNone)
{
    TempDir dir;
    for (bool quiet : {false, true}) {
        SCOPED_TRACE(quiet ? "quiet" : "logging");
        const std::string log = dir.path() + (quiet ? "/quiet.log" : "/sim.log");
        {
            Options options;
            options.log_file = log;
            options.quiet = quiet;
            Simulator sim(options);
            const Table table = {{"upload_url", "ftp://cam:hunter2@srv/"}, {"password", "hunter2"}};
            ASSERT_FALSE(factory_validate("FTP", table));
            auto buffer = create_buffer("FTP", table);
            ASSERT_TRUE(buffer);
            ASSERT_EQ(wait_for_reply(buffer->begin_play_at(7, {{"secret", "hunter2"}})), nullptr);
            ASSERT_FALSE(buffer->call("Reset"));
        }
        const std::string text = read_file(log);
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        if (quiet) {
            EXPECT_EQ(text, "");
            continue;
        }
        // One line per call: Validate, Create, PlayAt, Reset.
        g_auto(GStrv) lines = g_strsplit(text.c_str(), "\n", -1);
        int calls = 0;
        for (char **line = lines; *line; ++line)
            calls += g_regex_match_simple("^quorvale-buffer-sim: #[0-9]+ :", *line,
                                          static_cast<GRegexCompileFlags>(0),
                                          static_cast<GRegexMatchFlags>(0));
        EXPECT_EQ(calls, 4) << text;
        EXPECT_NE(text.find("'upload_url': 'ftp://***@srv/'"), std::string::npos) << text;
        EXPECT_NE(text.find("'password': '***'"), std::string::npos) << text;
        EXPECT_NE(text.find("'secret': '***'"), std::string::npos) << text;
    }
}

TEST(SimProcess, AnUncleanExitFailsTheRunningTest)
{
    EXPECT_NONFATAL_FAILURE(
        {
            Options options;
            options.quiet = true;
            Simulator sim(options);
            kill(sim.pid(), SIGKILL);
        },
        "quorvale-buffer-sim did not exit cleanly: killed by signal 9");
}

TEST(SimProcess, SigintStopsItCleanly)
{
    Simulator sim;
    kill(sim.pid(), SIGINT);
    EXPECT_TRUE(Simulator::poll_until([&] { return !sim.running(); }));
    EXPECT_EQ(sim.stop(), 0);
}

TEST(SimProcess, ExitsCleanlyWhenItsBusGoesAway)
{
    // A bus of its own: the test process's bus must outlive the process.
    // Its socket stays in a folder of the test's, whatever becomes of it.
    const TempDir dir;
    qv::kit::BusOptions bus_options;
    bus_options.directory = dir.path();
    bus_options.log_path = "/dev/null";
    std::string error;
    std::unique_ptr<qv::kit::BusDaemon> bus = qv::kit::BusDaemon::start(bus_options, &error);
    ASSERT_TRUE(bus) << error;

    Options options;
    options.address = bus->address();
    Simulator sim(options);
    bus->stop();
    EXPECT_TRUE(Simulator::poll_until([&] { return !sim.running(); }));
    EXPECT_EQ(sim.stop(), 0);
}

TEST(SimProcess, ASecondSimulatorCannotOwnTheNameAndTheFirstStopsCleanly)
{
    Simulator first;
    Options options;
    options.quiet = true;
    EXPECT_THROW(Simulator second(options), qv::sim::Error);
    EXPECT_TRUE(first.running());
    EXPECT_EQ(first.stop(), 0);
    EXPECT_FALSE(first.running());
    // The name is free again at once.
    Simulator third(options);
    EXPECT_TRUE(third.running());
}

} // namespace
