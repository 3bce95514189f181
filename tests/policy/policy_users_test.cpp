// The shipped bus policy between three users, on the system bus's own
// configuration: the action engine's (this process), the buffer service's
// and a third user's, whose peers run as those users (policy_peer). What the
// engine may call, who may receive it, who may send the buffers' "Error"; and
// each rule of the policy taken out in turn (the bus reloads it) lets through
// what it stops or stops what it lets through.
//
// The bus is dbus-daemon, or what QV_SYSTEM_BUS_DAEMON names (dbus-broker).
// Running peers as other users needs root: elsewhere the tests are skipped.
#include <dbus/dbus.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/case_table.h"
#include "tests/support/private_bus.h"
#include "tests/support/run_dir.h"

namespace {

constexpr const char *kService = "com.vexa.Streamer";
constexpr const char *kFactoryPath = "/com/vexa/Streamer/BufferFactory";
constexpr const char *kFactory = "com.vexa.Streamer.BufferFactory";
constexpr const char *kBuffer = "com.vexa.Streamer.Buffer";
constexpr const char *kBufferPath = "/com/vexa/Streamer/Buffer/1";
constexpr const char *kAccessDenied = "org.freedesktop.DBus.Error.AccessDenied";
constexpr const char *kBufferMembers[] = {"PlayAt", "Reset", "Halt", "Abort", "Destroy"};

std::string policy_path()
{
    return qv::test::run_dir() + "/policy/com.vexa.Streamer.conf";
}

// A peer process running as user.
class Peer {
  public:
    Peer(const char *user, const char *name = nullptr)
    {
        const passwd *pw = getpwnam(user);
        if (!pw)
            g_error("no user %s", user);
        ids_ = {pw->pw_uid, pw->pw_gid};
        std::vector<const char *> argv = {QV_POLICY_PEER,
                                          qv::test::PrivateBus::ensure().address().c_str()};
        if (name)
            argv.push_back(name);
        argv.push_back(nullptr);
        int in = -1, out = -1;
        g_autoptr(GError) error = nullptr;
        // The peer is this process's own child, with no intermediate process
        // that exits at once: its death signal (set in become) follows this
        // process, not GLib's short-lived helper, and the destructor reaps it.
        if (!g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv.data()), nullptr,
                                      G_SPAWN_DO_NOT_REAP_CHILD, become, &ids_, &pid_, &in,
                                      &out, nullptr, &error))
            g_error("cannot start the policy peer: %s", error->message);
        in_ = fdopen(in, "w");
        out_ = fdopen(out, "r");
        const std::string first = line();
        if (first.rfind("ready ", 0) == 0)
            unique_name_ = first.substr(6);
        else
            refusal_ = first.rfind("refused ", 0) == 0 ? first.substr(8) : first;
    }
    ~Peer()
    {
        fclose(in_); // the peer ends at the end of its input
        fclose(out_);
        int status = 0;
        waitpid(pid_, &status, 0);
        g_spawn_close_pid(pid_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    const std::string &unique_name() const { return unique_name_; }
    // The error name the bus refused the connection or the name with.
    const std::string &refusal() const { return refusal_; }

    // Sends the signal and the marker after it; returns once the bus has
    // dealt with both.
    void emit(const char *interface, const char *member, const std::string &destination = "")
    {
        fprintf(in_, "emit %s %s %s\n", interface, member, destination.c_str());
        fflush(in_);
        EXPECT_EQ(line(), "done");
    }

  private:
    struct Ids {
        uid_t uid;
        gid_t gid;
    };
    static void become(gpointer data)
    {
        const Ids *ids = static_cast<const Ids *>(data);
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (setgroups(0, nullptr) != 0 || setgid(ids->gid) != 0 || setuid(ids->uid) != 0)
            _exit(3);
    }
    std::string line()
    {
        char buffer[512];
        if (!fgets(buffer, sizeof buffer, out_))
            return "(the peer ended)";
        std::string text = buffer;
        if (!text.empty() && text.back() == '\n')
            text.pop_back();
        return text;
    }

    Ids ids_{};
    GPid pid_ = 0;
    FILE *in_ = nullptr;
    FILE *out_ = nullptr;
    std::string unique_name_;
    std::string refusal_;
};

// The engine's side: a connection of this process's user.
class Engine {
  public:
    Engine()
    {
        DBusError error = DBUS_ERROR_INIT;
        connection_ = dbus_connection_open_private(
            qv::test::PrivateBus::ensure().address().c_str(), &error);
        if (!connection_ || !dbus_bus_register(connection_, &error))
            g_error("the engine cannot connect: %s", error.message);
        dbus_bus_add_match(connection_, "type='signal'", &error);
        if (dbus_error_is_set(&error))
            g_error("the engine's match rule: %s", error.message);
    }
    ~Engine()
    {
        dbus_connection_close(connection_);
        dbus_connection_unref(connection_);
    }
    Engine(const Engine &) = delete;
    Engine &operator=(const Engine &) = delete;

    const char *unique_name() const { return dbus_bus_get_unique_name(connection_); }

    // "" for a reply, else the error's name.
    std::string call(const std::string &destination, const char *path, const char *interface,
                     const char *member)
    {
        DBusMessage *call =
            dbus_message_new_method_call(destination.c_str(), path, interface, member);
        DBusError error = DBUS_ERROR_INIT;
        DBusMessage *reply =
            dbus_connection_send_with_reply_and_block(connection_, call, 30000, &error);
        dbus_message_unref(call);
        if (reply) {
            dbus_message_unref(reply);
            return "";
        }
        std::string name = error.name;
        dbus_error_free(&error);
        return name;
    }

    // The members of the signals sender sent up to its marker, in order.
    std::vector<std::string> signals_until_marker(const std::string &sender)
    {
        std::vector<std::string> seen;
        const gint64 give_up = g_get_monotonic_time() + 30 * G_TIME_SPAN_SECOND;
        while (g_get_monotonic_time() < give_up) {
            DBusMessage *message = dbus_connection_pop_message(connection_);
            if (!message) {
                dbus_connection_read_write(connection_, 1000);
                continue;
            }
            const bool marker = dbus_message_is_signal(message, "org.quorvale.PolicyTest", "Marker");
            if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_SIGNAL &&
                sender == dbus_message_get_sender(message) && !marker)
                seen.push_back(std::string(dbus_message_get_interface(message)) + "." +
                               dbus_message_get_member(message));
            dbus_message_unref(message);
            if (marker)
                return seen;
        }
        ADD_FAILURE() << "no marker from " << sender;
        return seen;
    }

  private:
    DBusConnection *connection_ = nullptr;
};

// The bus reads the policy file again.
void reload_policy(const std::string &text)
{
    ASSERT_TRUE(g_file_set_contents(policy_path().c_str(), text.c_str(), -1, nullptr));
    Engine engine;
    ASSERT_EQ(engine.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                          "ReloadConfig"),
              "");
}

class PolicyUsers : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "running peers as " << QV_SERVICE_USER << " and " << QV_THIRD_USER
                         << " needs root";
        ASSERT_TRUE(g_file_get_contents(policy_path().c_str(), &shipped_, nullptr, nullptr));
    }
    void TearDown() override
    {
        if (shipped_)
            reload_policy(shipped_);
        g_free(shipped_);
    }
    char *shipped_ = nullptr;
};

TEST_F(PolicyUsers, EngineCallsExactlyThePluginsMembersOfTheServicesUser)
{
    Engine engine;
    Peer service(QV_SERVICE_USER, kService);
    ASSERT_NE(service.unique_name(), "") << service.refusal();
    for (const char *member : {"Create", "Validate"})
        EXPECT_EQ(engine.call(kService, kFactoryPath, kFactory, member), "") << member;
    for (const char *member : kBufferMembers)
        EXPECT_EQ(engine.call(service.unique_name(), kBufferPath, kBuffer, member), "") << member;
    // Members the plugin never calls.
    EXPECT_EQ(engine.call(kService, kFactoryPath, kFactory, "Reboot"), kAccessDenied);
    EXPECT_EQ(engine.call(service.unique_name(), kBufferPath, kBuffer, "Reboot"), kAccessDenied);
    EXPECT_EQ(engine.call(service.unique_name(), kBufferPath, "org.quorvale.Other", "PlayAt"),
              kAccessDenied);
}

TEST_F(PolicyUsers, ThirdUserReceivesNoBufferCallAndCannotPoseAsTheService)
{
    Engine engine;
    Peer third(QV_THIRD_USER);
    ASSERT_NE(third.unique_name(), "") << third.refusal();
    for (const char *member : kBufferMembers)
        EXPECT_EQ(engine.call(third.unique_name(), kBufferPath, kBuffer, member), kAccessDenied)
            << member;
    // The factory's calls go to the service's name only.
    for (const char *member : {"Create", "Validate"})
        EXPECT_EQ(engine.call(third.unique_name(), kFactoryPath, kFactory, member), kAccessDenied)
            << member;
    Peer owner(QV_THIRD_USER, kService);
    EXPECT_EQ(owner.refusal(), kAccessDenied);
}

TEST_F(PolicyUsers, OnlyTheServicesUserSendsTheBuffersError)
{
    Engine engine;
    Peer service(QV_SERVICE_USER);
    Peer third(QV_THIRD_USER);
    ASSERT_NE(service.unique_name(), "") << service.refusal();
    ASSERT_NE(third.unique_name(), "") << third.refusal();

    third.emit(kBuffer, "Error");
    EXPECT_EQ(engine.signals_until_marker(third.unique_name()), std::vector<std::string>{});
    third.emit(kBuffer, "Error", engine.unique_name());
    EXPECT_EQ(engine.signals_until_marker(third.unique_name()), std::vector<std::string>{});
    // Nor in the bus's name.
    third.emit("org.freedesktop.DBus", "NameOwnerChanged", engine.unique_name());
    EXPECT_EQ(engine.signals_until_marker(third.unique_name()), std::vector<std::string>{});

    service.emit(kBuffer, "Error");
    EXPECT_EQ(engine.signals_until_marker(service.unique_name()),
              std::vector<std::string>{"com.vexa.Streamer.Buffer.Error"});
}

// Each rule of the policy, taken out, and what then goes through or stops.
struct RuleCase {
    const char *name;
    // The rule taken out: a regular expression for it from its element's name.
    const char *rule;
    // 'what' against the users: true when it goes through.
    enum What { EngineCallsService, EngineCallsThird, ServiceOwns, ServiceSendsError,
                ThirdSendsError, ThirdSendsOwnerChanged } what;
    const char *member; // the member called, for the calls
    bool goes_through;  // without the rule
};

using qv::test::PrintTo;

class PolicyRules : public PolicyUsers, public ::testing::WithParamInterface<RuleCase> {};

TEST_P(PolicyRules, EachRuleIsNeeded)
{
    const RuleCase &c = GetParam();
    const std::string shipped = shipped_;
    const std::string without = std::regex_replace(
        shipped, std::regex(std::string("<") + c.rule + "[^>]*/>"), "");
    ASSERT_NE(without, shipped) << "the policy has no rule with " << c.rule;
    reload_policy(without);

    Engine engine;
    switch (c.what) {
    case RuleCase::EngineCallsService: {
        Peer service(QV_SERVICE_USER, kService);
        ASSERT_NE(service.unique_name(), "") << service.refusal();
        const bool factory = std::string(c.member) == "Create" || std::string(c.member) == "Validate";
        const std::string result =
            factory ? engine.call(kService, kFactoryPath, kFactory, c.member)
                    : engine.call(service.unique_name(), kBufferPath, kBuffer, c.member);
        EXPECT_EQ(result, c.goes_through ? "" : kAccessDenied);
        break;
    }
    case RuleCase::EngineCallsThird: {
        Peer third(QV_THIRD_USER);
        EXPECT_EQ(engine.call(third.unique_name(), kBufferPath, kBuffer, c.member),
                  c.goes_through ? "" : kAccessDenied);
        break;
    }
    case RuleCase::ServiceOwns: {
        Peer service(QV_SERVICE_USER, kService);
        EXPECT_EQ(service.refusal(), c.goes_through ? "" : kAccessDenied);
        break;
    }
    case RuleCase::ServiceSendsError:
    case RuleCase::ThirdSendsError:
    case RuleCase::ThirdSendsOwnerChanged: {
        Peer peer(c.what == RuleCase::ServiceSendsError ? QV_SERVICE_USER : QV_THIRD_USER);
        const bool owner_changed = c.what == RuleCase::ThirdSendsOwnerChanged;
        peer.emit(owner_changed ? "org.freedesktop.DBus" : kBuffer,
                  owner_changed ? "NameOwnerChanged" : "Error", engine.unique_name());
        const std::vector<std::string> signal = {
            owner_changed ? "org.freedesktop.DBus.NameOwnerChanged" : "com.vexa.Streamer.Buffer.Error"};
        EXPECT_EQ(engine.signals_until_marker(peer.unique_name()),
                  c.goes_through ? signal : std::vector<std::string>{});
        break;
    }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, PolicyRules,
    ::testing::Values(
        RuleCase{"own", "allow own=\"com.vexa.Streamer\"", RuleCase::ServiceOwns, "", false},
        RuleCase{"create", "allow[^>]*send_member=\"Create\"", RuleCase::EngineCallsService, "Create", false},
        RuleCase{"validate", "allow[^>]*send_member=\"Validate\"", RuleCase::EngineCallsService, "Validate",
                 false},
        RuleCase{"playat", "allow[^>]*send_member=\"PlayAt\"", RuleCase::EngineCallsService, "PlayAt", false},
        RuleCase{"reset", "allow[^>]*send_member=\"Reset\"", RuleCase::EngineCallsService, "Reset", false},
        RuleCase{"halt", "allow[^>]*send_member=\"Halt\"", RuleCase::EngineCallsService, "Halt", false},
        RuleCase{"abort", "allow[^>]*send_member=\"Abort\"", RuleCase::EngineCallsService, "Abort", false},
        RuleCase{"destroy", "allow[^>]*send_member=\"Destroy\"", RuleCase::EngineCallsService, "Destroy",
                 false},
        RuleCase{"service_receives", "allow receive_type=\"method_call\"",
                 RuleCase::EngineCallsService, "PlayAt", false},
        RuleCase{"service_sends_error", "allow[^>]*send_member=\"Error\"", RuleCase::ServiceSendsError, "",
                 false},
        // The default policy's: without them the third user is let through.
        RuleCase{"default_receive", "deny receive_type=\"method_call\"",
                 RuleCase::EngineCallsThird, "PlayAt", true},
        RuleCase{"default_error", "deny[^>]*send_interface=\"com.vexa",
                 RuleCase::ThirdSendsError, "", true},
        RuleCase{"default_bus_signals", "deny[^>]*send_interface=\"org.freedesktop",
                 RuleCase::ThirdSendsOwnerChanged, "", true}),
    qv::test::CaseName());

} // namespace

int main(int argc, char **argv)
{
    // The run folder and the bus socket's folder open to the peers' users;
    // the shipped policy (its users the engine's and the service's) in a
    // folder of the run's own, which the tests rewrite.
    qv::test::enter_run_dir();
    const std::string policy_dir = qv::test::run_dir() + "/policy";
    g_mkdir(policy_dir.c_str(), 0755);
    g_autofree char *policy = nullptr;
    if (!g_file_get_contents(QV_USERS_POLICY, &policy, nullptr, nullptr) ||
        !g_file_set_contents(policy_path().c_str(), policy, -1, nullptr))
        g_error("cannot copy %s", QV_USERS_POLICY);
    g_setenv("QV_TEST_BUS_POLICY_DIR", policy_dir.c_str(), TRUE);
    qv::test::PrivateBus::ensure(qv::test::BusLimits::SystemConfig);
    g_chmod(qv::test::run_dir().c_str(), 0711);
    g_chmod((qv::test::run_dir() + "/bus").c_str(), 0711);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
