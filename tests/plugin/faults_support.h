// Shared pieces of the fault-injection tests: the expected reports of a
// fault as a table, a fixture that can restart the simulator, and a count
// of replies that reach the plugin's connection after their call is gone.
#pragma once

#include "tests/plugin/plugin_fixture.h"
#include "tests/plugin/stray_replies.h"

#include <dbus/dbus.h>

#include <csignal>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/case_table.h"

namespace qv::test {

// The domain a report's error is in; None for a success.
enum class Domain { None, Action, DBus };

// One report the host is to receive. For a failure, text is a fragment of
// the message, or, for a remote error, its D-Bus error name.
struct Expected {
    CommandId command;
    Domain domain = Domain::None;
    int code = 0;
    const char *text = "";
};

inline Expected succeeded(CommandId cmd)
{
    return {cmd};
}

// "Command %s was aborted since the quorvale buffer crashed."
inline Expected crashed(CommandId cmd)
{
    return {cmd, Domain::Action, 4, "was aborted since the quorvale buffer crashed."};
}

// "Cannot perform command %s because there is no connection to the quorvale."
inline Expected no_connection(CommandId cmd)
{
    return {cmd, Domain::Action, 4, "because there is no connection to the quorvale."};
}

// A failure in the action error domain whose message holds fragment.
inline Expected action_error(CommandId cmd, const char *fragment)
{
    return {cmd, Domain::Action, 4, fragment};
}

// An error of the bus library, unchanged.
inline Expected bus_error(CommandId cmd, int code, const char *fragment = "")
{
    return {cmd, Domain::DBus, code, fragment};
}

inline Expected remote_error(CommandId cmd, const char *name)
{
    return {cmd, Domain::DBus, DBUS_GERROR_REMOTE_EXCEPTION, name};
}

using Reports = std::vector<Expected>;

inline std::string describe(const Report &r)
{
    std::string text = std::string(command_name(r.command)) + (r.failed ? " failed: " : " ok");
    if (r.failed)
        text += std::string(g_quark_to_string(r.domain)) + " " + std::to_string(r.code) + " " +
                (r.remote_name.empty() ? "" : r.remote_name + " ") + r.message;
    return text;
}

// Every report, in order, as the table says.
inline void expect_reports(const std::vector<Report> &got, const Reports &want)
{
    std::string all;
    for (const auto &r : got)
        all += "\n  " + describe(r);
    ASSERT_EQ(got.size(), want.size()) << "reports:" << all;
    for (size_t i = 0; i < want.size(); ++i) {
        const Report &r = got[i];
        const Expected &w = want[i];
        EXPECT_EQ(r.command, w.command) << i << all;
        EXPECT_EQ(r.failed, w.domain != Domain::None) << i << all;
        if (w.domain == Domain::None)
            continue;
        EXPECT_EQ(r.domain, w.domain == Domain::Action ? action_error_domain() : DBUS_GERROR)
            << i << all;
        EXPECT_EQ(r.code, w.code) << i << all;
        if (w.code == DBUS_GERROR_REMOTE_EXCEPTION && w.domain == Domain::DBus) {
            EXPECT_EQ(r.remote_name, w.text) << i << all;
        } else {
            EXPECT_NE(r.message.find(w.text), std::string::npos) << i << all;
        }
    }
}

// Warnings that contain fragment.
inline int warnings_with(const LogCapture &log, const std::string &fragment)
{
    int n = 0;
    for (const auto &m : log.messages(G_LOG_LEVEL_WARNING))
        n += m.find(fragment) != std::string::npos;
    return n;
}

constexpr int kCallTimeout = 30000;

enum class Call {
    Create,         // the reconnect tick's, synchronous
    Validate,       // VALIDATE's, synchronous
    PlayAt,         // START's
    Reset,          // STOP's
    AbortRequest,   // ABORT's "Halt", asynchronous
    DestroyRequest, // DESTROY's "Halt", synchronous
    Destroy,        // "Destroy", synchronous, from an ABORT without a tracker
};

// The member the simulator receives.
inline const char *member_of(Call call)
{
    switch (call) {
    case Call::Create: return "Create";
    case Call::Validate: return "Validate";
    case Call::PlayAt: return "PlayAt";
    case Call::Reset: return "Reset";
    case Call::AbortRequest:
    case Call::DestroyRequest: return "Halt";
    case Call::Destroy: return "Destroy";
    }
    return "";
}

inline bool is_factory_call(Call call)
{
    return call == Call::Create || call == Call::Validate;
}

class FaultTest : public PluginTest {
  public:
    void SetUp() override
    {
        PluginTest::SetUp();
        ri::set_usable("disk0", true);
    }

    void TearDown() override
    {
        set_call_timeout_scale(1.0);
        PluginTest::TearDown();
    }

    // An instance ready for the call: connected, with a storage tracker
    // for ABORT's request, not yet initialized for Create and Validate.
    PluginInstance *prepare(Call call)
    {
        switch (call) {
        case Call::Create:
        case Call::Validate: return create("Storage", {{"upload_url", qv::test::run_dir_url().c_str()}});
        case Call::AbortRequest: return connected_with_storage();
        default: return connected();
        }
    }

    // The command that makes the call.
    static void issue(Call call, PluginInstance *inst)
    {
        switch (call) {
        case Call::Create: plugin_initialize(inst); break;
        case Call::Validate: plugin_validate(inst); break;
        case Call::PlayAt: {
            UniqueTable params = host_table({{"camera", "1"}});
            plugin_start(inst, params.get());
            break;
        }
        case Call::Reset: plugin_stop(inst); break;
        case Call::AbortRequest:
        case Call::Destroy: plugin_abort(inst); break;
        case Call::DestroyRequest: plugin_destroy(inst); break;
        }
    }

    // A connected instance with a storage tracker (local storage "disk0"),
    // so that ABORT sends the storage's request.
    PluginInstance *connected_with_storage()
    {
        return connected("Storage", {{"storage_id", "disk0"}});
    }

    // Once the simulator has crashed (Answer::crash()) or left the bus:
    // waits for its end, checks how it ended, and starts a new one, the main
    // loop running meanwhile. The test's bus stays.
    void restart_simulator(bool crashed)
    {
        ASSERT_TRUE(qv::sim::Simulator::poll_until([this] { return !sim->running(); }));
        if (crashed) {
            EXPECT_EQ(sim->wait_for_crash(), -SIGKILL);
        } else {
            EXPECT_EQ(sim->stop(), 0);
        }
        sim.reset();
        sim = std::make_unique<qv::sim::Simulator>(sim_options());
    }

    // A START that has ended with its report: the instance works.
    void expect_start_works(PluginInstance *inst)
    {
        const size_t before = reports.reports().size();
        UniqueTable params = host_table({{"after", "fault"}});
        plugin_start(inst, params.get());
        ASSERT_TRUE(wait_reports(before + 1));
        const Report &r = reports.reports().back();
        EXPECT_EQ(r.command, START);
        EXPECT_FALSE(r.failed) << describe(r);
    }
};

} // namespace qv::test
