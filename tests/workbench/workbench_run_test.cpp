// The workbench binary run on action files: exit status, reports, failures
// and clips as its JSON lines give them, the prompt, masking, refusals
// without the embedded environment, bad files, and the shipped bus policy
// on the system bus's configuration with one of its rules taken out.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/case_table.h"
#include "tests/support/temp_dir.h"
#include "tests/workbench/json_value.h"
#include "tests/workbench/workbench_process.h"

namespace {

using qv::test::run_workbench;
using qv::test::RunResult;

using qv::test::JsonValue;

// Every line of standard output as JSON; a line that does not parse fails.
std::vector<JsonValue> json_events(const RunResult &run)
{
    std::vector<JsonValue> events;
    size_t pos = 0;
    while (pos < run.out.size()) {
        size_t end = run.out.find('\n', pos);
        if (end == std::string::npos)
            end = run.out.size();
        const std::string line = run.out.substr(pos, end - pos);
        std::string error;
        std::optional<JsonValue> v = qv::test::parse_json(line, &error);
        EXPECT_TRUE(v && v->is(JsonValue::Type::Object)) << error << ": " << line;
        if (v)
            events.push_back(std::move(*v));
        pos = end + 1;
    }
    return events;
}

bool has_string(const JsonValue &v, const char *key)
{
    return v.get(key) && v.get(key)->is(JsonValue::Type::String) && !v.get(key)->text.empty();
}

bool has_number(const JsonValue &v, const char *key)
{
    return v.get(key) && v.get(key)->is(JsonValue::Type::Number);
}

std::string event_of(const JsonValue &v)
{
    return has_string(v, "event") ? v.get("event")->text : "";
}

// docs/json-events.md as the tests read it: for each event (a "### `name`"
// section) its members (table rows "| `member` | type | presence | ..."),
// with the members every event has.
struct EventSchema {
    struct Member {
        std::string type; // string, integer, number, boolean, array
        bool always = false;
    };
    std::map<std::string, std::map<std::string, Member>> events;

    static EventSchema load()
    {
        EventSchema schema;
        g_autofree char *text = nullptr;
        EXPECT_TRUE(g_file_get_contents(QV_DOCS_DIR "/json-events.md", &text, nullptr, nullptr));
        std::map<std::string, Member> common;
        std::map<std::string, Member> *into = &common;
        std::istringstream lines(text ? text : "");
        const std::regex section("^### `([a-z_]+)`$");
        const std::regex row("^\\| `([a-z_]+)` \\| ([a-z]+) \\| ([^|]+) \\|.*");
        std::smatch m;
        for (std::string line; std::getline(lines, line);) {
            if (std::regex_match(line, m, section))
                into = &schema.events[m[1]];
            else if (std::regex_match(line, m, row))
                (*into)[m[1]] = {m[2], m[3] == "always "};
        }
        for (auto &[name, members] : schema.events)
            members.insert(common.begin(), common.end());
        return schema;
    }

    // What is wrong with the event, or nothing.
    std::string problem(const JsonValue &e) const
    {
        const JsonValue *name = e.get("event");
        if (!name)
            return "no event member";
        auto it = events.find(name->text);
        if (it == events.end())
            return "event '" + name->text + "' is not documented";
        for (const auto &[key, value] : e.members) {
            auto member = it->second.find(key);
            if (member == it->second.end())
                return name->text + ": member '" + key + "' is not documented";
            const std::string &type = member->second.type;
            const bool integral = value.is(JsonValue::Type::Number) &&
                                  value.number == static_cast<double>(static_cast<long long>(value.number));
            const bool fits = type == "string"    ? value.is(JsonValue::Type::String)
                              : type == "boolean" ? value.is(JsonValue::Type::Bool)
                              : type == "array"   ? value.is(JsonValue::Type::Array)
                              : type == "integer" ? integral
                                                  : value.is(JsonValue::Type::Number);
            if (!fits)
                return name->text + ": member '" + key + "' is not of type " + type;
        }
        for (const auto &[key, member] : it->second)
            if (member.always && !e.get(key))
                return name->text + ": member '" + key + "' is missing";
        return {};
    }
};

class WorkbenchRun : public ::testing::Test {
  protected:
    void SetUp() override
    {
        g_autofree char *d = g_dir_make_tmp("qv-wb-test-XXXXXX", nullptr);
        ASSERT_NE(d, nullptr);
        dir_ = d;
    }
    void TearDown() override
    {
        for (const std::string &f : files_)
            g_unlink(f.c_str());
        g_rmdir(dir_.c_str());
    }
    std::string file(const std::string &text)
    {
        const std::string path = dir_ + "/action" + std::to_string(files_.size()) + ".ini";
        EXPECT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
        files_.push_back(path);
        return path;
    }

  private:
    std::string dir_;
    std::vector<std::string> files_;
};

} // namespace

TEST_F(WorkbenchRun, ReadmeExampleReportsACompleteActionAndItsClip)
{
    const RunResult r = run_workbench({"--json", QV_EXAMPLES_DIR "/local-recording.ini"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char *command : {"VALIDATE", "INIT", "START", "STOP", "DESTROY"}) {
        const std::string piece = std::string("\"command\":\"") + command + "\",\"ok\":true";
        EXPECT_EQ(r.lines({"\"event\":\"report\"", piece.c_str()}).size(), 1u) << command;
    }
    const auto clips = r.lines({"\"event\":\"clip\"", "\"action\":\"recording\"",
                                "\"ending\":\"Reset\"", "/storage/SD_DISK/clip-1-"});
    EXPECT_EQ(clips.size(), 1u) << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"summary\"", "\"met\":5", "\"failures\":0", "\"clips\":1"})
                  .size(),
              1u)
        << r.out;
}

TEST_F(WorkbenchRun, UnmetExpectationAndMissedDeadlineFailTheRun)
{
    const std::string path = file("[action a]\nbuffertype = Storage\n"
                                  "script = validate => error 4; init => ok; report 200ms => ok\n"
                                  "[parameters a]\nstorage_id = SD\n");
    const RunResult r = run_workbench({"--json", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.lines({"\"event\":\"failure\"", "\"index\":1",
                       "expected VALIDATE error 4, got VALIDATE ok"})
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"failure\"", "\"index\":3",
                       "no report came within 200 ms (expected any report ok)"})
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"summary\"", "\"met\":1", "\"failures\":2"}).size(), 1u)
        << r.out;
}

TEST_F(WorkbenchRun, PromptRunsTypedStepsUntilQuit)
{
    const std::string path = file("[action a]\nbuffertype = Storage\n"
                                  "[parameters a]\nstorage_id = SD\n"
                                  "[action b]\nbuffertype = Storage\n"
                                  "[parameters b]\nstorage_id = SD\n");
    const RunResult r = run_workbench({"-i", "--json", path},
                                "a init => ok\nb validate => ok\ninit\nbogus\n"
                                "a wait 10ms\nquit\na init\n");
    // Read from a pipe, the lines that are no step fail the run.
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.lines({"\"event\":\"report\"", "\"action\":\"a\"", "\"INIT\""}).size(), 1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"report\"", "\"action\":\"b\"", "\"VALIDATE\""}).size(), 1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"failure\"", "\"source\":\"prompt\"",
                       "name the action first (a, b)"})
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"failure\"", "\"source\":\"prompt\"",
                       "'bogus' is neither an action"})
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"step\""}).size(), 3u) << r.out;
}

TEST_F(WorkbenchRun, SecretsAreMaskedInReportsLogsAndBusCalls)
{
    const std::string path = file(
        "[action up]\nbuffertype = FTP\nscript = validate => ok; error x => error\n"
        "[parameters up]\nhost = ftp.example.com\nusername = cam\npassword = hunter2\n"
        "ssh_private_key_passphrase = hunter2\nnote = see ftp://cam:hunter2@ftp.example.com/\n");
    const RunResult r = run_workbench({"--json", "--show-calls", path});
    EXPECT_EQ(r.out.find("hunter2"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("hunter2"), std::string::npos) << r.err;
    // The call is shown, with the secrets masked.
    EXPECT_EQ(r.lines({"\"kind\":\"call\"", "\"method\":\"Validate\"",
                       "\"password\":\"***\"", "ftp://***@ftp.example.com/"})
                  .size(),
              1u)
        << r.out;
    // No buffer to emit Error: the step fails, and says why.
    EXPECT_EQ(r.lines({"\"event\":\"failure\"", "the action has no buffer to emit Error"}).size(),
              1u)
        << r.out;
    EXPECT_EQ(r.status, 1);
}

TEST_F(WorkbenchRun, SystemBusRefusesFaultStepsBeforeTheRunNamingTheOption)
{
    // The system bus here is the test process's private bus, where no
    // buffer service runs.
    const std::string path = file("[action a]\nbuffertype = Storage\n"
                                  "script = init => ok; unplug; crash\n");
    const char *address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_NE(address, nullptr);
    for (const std::vector<std::string> &mode :
         {std::vector<std::string>{"--system-bus"},
          std::vector<std::string>{"--bus-address", address}}) {
        SCOPED_TRACE(mode.front());
        std::vector<std::string> args = {"--json"};
        args.insert(args.end(), mode.begin(), mode.end());
        args.push_back(path);
        const RunResult r = run_workbench(args);
        EXPECT_EQ(r.status, 2) << r.out << r.err;
        // Nothing ran: every refused step is an error event, naming the option.
        EXPECT_TRUE(r.lines({"\"event\":\"report\""}).empty()) << r.out;
        EXPECT_EQ(r.lines({"\"event\":\"error\"", "step 2 'unplug'", "need the device stand-ins",
                           ("not used with " + mode.front()).c_str(), "\"line\":3",
                           "\"key\":\"script\"", ("\"option\":\"" + mode.front() + "\"").c_str()})
                      .size(),
                  1u)
            << r.out;
        EXPECT_EQ(r.lines({"\"event\":\"error\"", "step 3 'crash'",
                           "need the buffer service simulator"})
                      .size(),
                  1u)
            << r.out;
    }
}

TEST_F(WorkbenchRun, SystemBusRunsTheHostCommands)
{
    const std::string path = file("[action a]\nbuffertype = Storage\n"
                                  "script = init => ok; validate => error\n");
    const RunResult r = run_workbench({"--json", "--system-bus", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.lines({"\"event\":\"report\"", "\"INIT\"", "\"ok\":true"}).size(), 1u) << r.out;
    // Nothing owns the service's name on this bus.
    EXPECT_EQ(r.lines({"\"event\":\"report\"", "\"VALIDATE\"", "\"ok\":false",
                       "com.vexa.Streamer"})
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"summary\"", "\"met\":2", "\"failures\":0",
                       "\"exit_status\":0"})
                  .size(),
              1u)
        << r.out;
}

TEST_F(WorkbenchRun, UnderBusAddressWaitsAreSaidAsTheyAre)
{
    // The test's private bus, where nothing owns the service's name: a
    // network action's START waits for the service, and the plugin sends
    // nothing meanwhile; a storage action's waits for a storage the
    // stand-in the plugin loaded does not know, which is said at the start.
    const char *address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    ASSERT_NE(address, nullptr);
    const std::string path = file("[workbench]\ndeadline = 1s\n"
                                  "[action up]\nbuffertype = FTP\nscript = init => ok; start => ok\n"
                                  "[parameters up]\nhost = ftp.example.com\n"
                                  "[action rec]\nbuffertype = Storage\n"
                                  "script = init => ok; start => ok\n"
                                  "[parameters rec]\nstorage_id = SD\n");
    const RunResult r = run_workbench({"--json", "-c", "--bus-address", address, path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.lines({"\"event\":\"waiting\"", "\"action\":\"up\"",
                       "START waits for a buffer: com.vexa.Streamer has no owner on the bus, and "
                       "the plugin sends nothing until the service appears"})
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"note\"", "\"action\":\"rec\"",
                       "the storage 'SD' is not known to the storage manager stand-in",
                       "with --bus-address the workbench adds no storage"})
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"waiting\"", "\"action\":\"rec\"",
                       "START waits for a buffer, and the plugin asks for none while the storage "
                       "'SD' is not known to the storage manager stand-in"})
                  .size(),
              1u)
        << r.out;
    // True to the letter: no call reached the service.
    EXPECT_TRUE(r.lines({"\"event\":\"bus\"", "\"kind\":\"call\""}).empty()) << r.out;
}

TEST_F(WorkbenchRun, TheSummaryNamesCallsNeverAnsweredAndReportsNoCommandAskedFor)
{
    // Reset is held past the end of the run: the buffer leaves the bus with
    // it unanswered, and its clip never comes. The unplug makes the plugin
    // report a START failure of its own, while no command is pending.
    const std::string path = file("[action rec]\nbuffertype = Storage\n"
                                  "script = init => ok; start => ok; delay Reset 30s; stop; "
                                  "wait 200ms; unplug; report 2s => START error 4\n"
                                  "[parameters rec]\nstorage_id = SD\n");
    const RunResult r = run_workbench({"--json", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.lines({"\"event\":\"report\"", "\"command\":\"START\",\"ok\":false",
                       "\"unsolicited\":true"})
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"summary\"", "\"unsolicited\":1",
                       "\"unanswered\":[\"rec: Reset #", "to buffer 1, sent at ",
                       "the bus gave up on it (NoReply)\"]"})
                  .size(),
              1u)
        << r.out;
    // Text says the same.
    const RunResult text = run_workbench({path});
    EXPECT_EQ(text.lines({"never answered: rec: Reset #"}).size(), 1u) << text.out;
    EXPECT_EQ(text.lines({"START", "(unsolicited: no command was pending)"}).size(), 1u) << text.out;
}

TEST_F(WorkbenchRun, CheckShowsEverythingTheFileHoldsAndTheRunTakesWhatTheCheckPasses)
{
    // A storage id outside ASCII is a plain name for the check and for the
    // run alike: the run gets a storage, records and delivers.
    const std::string path =
        file("[workbench]\ndeadline = 5\n"
             "[action rec]\nbuffertype = Storage\n"
             "conditions = UserAlarm, Recurring, Interval\nevent = UserAlarm, Recurring, Pulse\n"
             "script = init => ok; start => ok; wait 200ms; stop => ok\n"
             "[parameters rec]\nstorage_id = SDÃ¼\n"
             "[start rec]\nSTART_PARAMETER_ACTION_START_TIMESTAMP = 2026-01-31T12:00:00Z\n"
             "[action shot]\nbuffertype = FTP\n[parameters shot]\nhost = h\npre_duration = 4000\n"
             "[setup shot]\nSETUP_PARAMETER_ACTION_TYPE = one_shot\n");
    const RunResult check = run_workbench({"--json", "--check", "--strict", path});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    for (const char *said :
         {"deadline of an expected report: 5 s",
          "start parameter START_PARAMETER_ACTION_START_TIMESTAMP=2026-01-31T12:00:00Z",
          "condition 1: UserAlarm, Recurring, Interval", "event: UserAlarm, Recurring, Pulse",
          "buffer on demand: made by each START, dropped after each STOP",
          "one-shot: start times from 5 s before now to now",
          "no script (steps at the prompt, -i)"})
        EXPECT_EQ(check.lines({"\"event\":\"note\"", said}).size(), 1u) << said << "\n"
                                                                          << check.out;
    EXPECT_EQ(check.lines({"\"action\":\"shot\"", "buffer made at INIT and kept"}).size(), 1u)
        << check.out;
    EXPECT_EQ(check.lines({"\"event\":\"step\""}).size(), 4u) << check.out;

    const RunResult run = run_workbench({"--json", path});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.lines({"\"event\":\"clip\"", "\"action\":\"rec\"", "/storage/SDÃ¼/"}).size(),
              1u)
        << run.out;
}

TEST_F(WorkbenchRun, BadFileIsRefusedNamingFileAndLine)
{
    const std::string path = file("[action a]\nbuffertype = Storage\nscript = init; strat\n");
    const RunResult r = run_workbench({path});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "quorvale-workbench: " + path +
                         ":3: [action a] script: step 2 'strat': unknown command 'strat'; the "
                         "commands are validate, init, start, stop, abort, destroy, wait, report, "
                         "unplug, eject, unwritable, replug, crash, error, retry, delay\n");
}

TEST_F(WorkbenchRun, MissingPluginIsRefused)
{
    const std::string path = file("[action a]\nbuffertype = Storage\n");
    const RunResult r = run_workbench({"--plugin", "/nonexistent/libquorvale_action.so", path});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("cannot load the plugin: /nonexistent/libquorvale_action.so"),
              std::string::npos)
        << r.err;
}

namespace {

// The shipped policy without its rule that holds marker, or whole for "".
struct PolicyCase {
    const char *name;
    const char *removed_rule; // an attribute of the rule taken out
    int status;               // the workbench's
    // What the run says: lines of standard output, each with all its
    // pieces, and a piece of standard error.
    std::vector<std::vector<const char *>> out_lines;
    const char *err_piece;
};

using qv::test::PrintTo;

class SystemBusPolicy : public WorkbenchRun, public ::testing::WithParamInterface<PolicyCase> {};

} // namespace

TEST_P(SystemBusPolicy, EachRuleIsNeededByTheActions)
{
    const PolicyCase &c = GetParam();
    g_autofree char *shipped = nullptr;
    ASSERT_TRUE(g_file_get_contents(QV_TEST_BUS_POLICY, &shipped, nullptr, nullptr));
    std::string policy = shipped;
    if (*c.removed_rule) {
        const std::regex rule(std::string("<allow[^>]*") + c.removed_rule + "[^>]*/>");
        policy = std::regex_replace(policy, rule, "");
        ASSERT_NE(policy, shipped) << "the policy has no rule with " << c.removed_rule;
    }
    const qv::test::TempDir dir("qv-policy-XXXXXX");
    ASSERT_TRUE(g_file_set_contents(dir.sub("com.vexa.Streamer.conf").c_str(), policy.c_str(), -1,
                                    nullptr));
    const std::string path = file("[action a]\nbuffertype = Storage\n"
                                  "script = validate => ok; init => ok; start => ok; "
                                  "stop => ok; destroy => ok\n"
                                  "[parameters a]\nstorage_id = SD\n");
    const RunResult r = run_workbench({"--json", "--bus-policy", dir.path(), path});

    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    for (const auto &pieces : c.out_lines)
        EXPECT_EQ(r.lines(pieces).size(), 1u) << pieces[0] << "\n" << r.out;
    if (*c.err_piece) {
        EXPECT_NE(r.err.find(c.err_piece), std::string::npos) << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Rules, SystemBusPolicy,
    ::testing::Values(
        PolicyCase{"whole", "", 0,
                   {{"\"event\":\"summary\",\"reports\":5,\"met\":5,\"failures\":0,\"clips\":1"}},
                   ""},
        // The simulator says why it cannot serve, in the bus's words.
        PolicyCase{"without_own", "own=\"com.vexa.Streamer\"", 2, {},
                   "cannot own com.vexa.Streamer: org.freedesktop.DBus.Error.AccessDenied: "
                   "Connection \":1."},
        PolicyCase{"without_factory_send", "send_interface=\"com.vexa.Streamer.BufferFactory\"", 1,
                   {{"\"event\":\"report\",\"action\":\"a\",\"command\":\"VALIDATE\",\"ok\":false"
                     ",\"domain\":\"dbus-glib-error-quark\",\"code\":9,\"message\":\"Rejected send message",
                     "member=\\\"Validate\\\""}},
                   ""},
        // Buffers on connections of their own are reached by their unique
        // names only: without the buffer rule PlayAt and Destroy are refused.
        PolicyCase{"without_buffer_send", "send_interface=\"com.vexa.Streamer.Buffer\"", 1,
                   {{"\"event\":\"report\"", "\"command\":\"START\",\"ok\":false,"
                     "\"domain\":\"dbus-glib-error-quark\",\"code\":9", "member=\\\"PlayAt\\\""},
                    // The bus's words cut short, as every peer's text in a log line.
                    {"\"event\":\"log\"", "error when destroying: Rejected send message",
                     "interface=\\\"com.vexa.Streamer.Buffer\\\"", " bytes)"}},
                   ""}),
    qv::test::CaseName());
TEST_F(WorkbenchRun, EveryExampleGivesJsonWithStructuredBusEvents)
{
    // Every event as docs/json-events.md describes it.
    const EventSchema schema = EventSchema::load();
    for (const char *event : {"start", "note", "warning", "error", "step", "report", "waiting",
                              "failure", "log", "bus", "clip", "ended", "summary"})
        ASSERT_EQ(schema.events.count(event), 1u) << event;
    ASSERT_TRUE(schema.events.at("bus").at("duration_us").type == "integer");
    g_autoptr(GDir) dir = g_dir_open(QV_EXAMPLES_DIR, 0, nullptr);
    ASSERT_NE(dir, nullptr);
    int examples = 0;
    int owner_changes = 0;
    while (const char *name = g_dir_read_name(dir)) {
        if (!g_str_has_suffix(name, ".ini"))
            continue;
        ++examples;
        SCOPED_TRACE(name);
        const RunResult r =
            run_workbench({"--json", "-c", std::string(QV_EXAMPLES_DIR "/") + name});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const std::vector<JsonValue> events = json_events(r);
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(event_of(events.front()), "start");
        EXPECT_TRUE(has_string(events.front(), "started"));
        int calls = 0, answers = 0;
        for (const JsonValue &e : events) {
            EXPECT_EQ(schema.problem(e), "");
            EXPECT_TRUE(has_number(e, "time"));
            const std::string event = event_of(e);
            if (event == "log") {
                // The plugin names instances by address: never shown raw.
                EXPECT_FALSE(g_regex_match_simple("0x[0-9a-f]{4,}", e.get("message")->text.c_str(),
                                                  G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
                    << e.get("message")->text;
                EXPECT_TRUE(has_string(e, "source") || has_string(e, "action"));
            }
            if (event != "bus")
                continue;
            EXPECT_TRUE(has_string(e, "method"));
            EXPECT_TRUE(has_string(e, "path"));
            EXPECT_TRUE(has_number(e, "serial") && e.get("serial")->number > 0);
            ASSERT_NE(e.get("arguments"), nullptr);
            EXPECT_TRUE(e.get("arguments")->is(JsonValue::Type::Array));
            const std::string kind = has_string(e, "kind") ? e.get("kind")->text : "";
            if (kind == "call") {
                ++calls;
                EXPECT_TRUE(has_string(e, "action"));
            } else if (kind == "reply" || kind == "error") {
                ++answers;
                EXPECT_TRUE(has_number(e, "reply_serial") && e.get("reply_serial")->number > 0);
                EXPECT_TRUE(has_number(e, "duration_us") && e.get("duration_us")->number >= 0);
            } else {
                EXPECT_EQ(kind, "signal");
                if (e.get("method")->text == "NameOwnerChanged") {
                    // The bus daemon's signal, about a buffer: never with the buffer's path.
                    ++owner_changes;
                    EXPECT_EQ(e.get("path")->text, "/org/freedesktop/DBus");
                    EXPECT_EQ(e.get("interface")->text, "org.freedesktop.DBus");
                    EXPECT_EQ(e.get("signature")->text, "sss");
                    EXPECT_TRUE(has_number(e, "buffer"));
                } else {
                    EXPECT_EQ(e.get("interface")->text, "com.vexa.Streamer.Buffer");
                }
            }
        }
        EXPECT_GT(calls, 0);
        EXPECT_GT(answers, 0);
    }
    EXPECT_GE(examples, 10);
    // The crashes of buffer-faults.ini and the buffers destroyed at the end.
    EXPECT_GT(owner_changes, 0);
}

TEST_F(WorkbenchRun, SmtpWithWrongKeysSaysWhyStartWaits)
{
    // Guessed keys: the plugin finds no "host" to make the mail server's URL
    // from, and the buffer service refuses every Create.
    const std::string path = file("[workbench]\ndeadline = 2500ms\n"
                                  "[action mail]\nbuffertype = SMTP\n"
                                  "script = init => ok; start => ok\n"
                                  "[parameters mail]\nserver = mail.example.com\n"
                                  "smtp_port = 465\nencryption = ssl\n"
                                  "email_to = guard@example.com\npassword = s3cret\n");
    const RunResult r = run_workbench({path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.lines({" mail ", "waiting: START waits for a buffer: none yet"}).size(), 1u)
        << r.out;
    EXPECT_EQ(r.lines({" mail ",
                       "waiting: START waits for a buffer: Create is refused: "
                       "com.vexa.Streamer.BufferFactory.Error.MissingUploadUrl: an upload_url is "
                       "needed for buffer type 'SMTP'; for SMTP the plugin makes upload_url from "
                       "the parameters host, port and encryption, and this action gives no host "
                       "(its parameters: server, smtp_port, encryption, email_to, password)"})
                  .size(),
              1u)
        << r.out;
    // Without -c no call is shown; not on a terminal, no live line.
    EXPECT_TRUE(r.lines({"-> Create"}).empty()) << r.out;
    EXPECT_EQ(r.out.find('\r'), std::string::npos);
    EXPECT_EQ(r.out.find("s3cret"), std::string::npos);
}

TEST_F(WorkbenchRun, WaitsSayWhenACallIsHeldOrTheStorageIsGone)
{
    const std::string path = file("[workbench]\ndeadline = 1500ms\n"
                                  "[action held]\nbuffertype = Storage\n"
                                  "script = init => ok; wait 1200ms; "
                                  "delay PlayAt 900ms; start => ok\n"
                                  "[parameters held]\nstorage_id = SD\n"
                                  "[action gone]\nbuffertype = Storage\n"
                                  "script = unplug => START error; init; start => ok\n"
                                  "[parameters gone]\nstorage_id = CF\n");
    const RunResult r = run_workbench({"--json", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    std::vector<std::string> held, gone;
    for (const JsonValue &e : json_events(r)) {
        if (event_of(e) != "waiting")
            continue;
        (e.get("action")->text == "held" ? held : gone).push_back(e.get("reason")->text);
    }
    // On a slow machine START may first wait for the buffer too.
    int not_answered = 0;
    for (const std::string &reason : held)
        not_answered += g_regex_match_simple("^PlayAt #[0-9]+ to buffer [0-9]+ is not answered yet$",
                                             reason.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT);
    EXPECT_EQ(not_answered, 1) << r.out;
    EXPECT_EQ(gone, std::vector<std::string>{"START waits for a buffer, and the plugin asks for "
                                             "none while the storage CF is unavailable (unplug)"})
        << r.out;
}

TEST_F(WorkbenchRun, RefusedFileOrRunIsAnErrorEventInJson)
{
    const std::string bad = file("[action a]\nbuffertype = Storage\nscript = strat\n");
    const RunResult refused = run_workbench({"--json", bad});
    EXPECT_EQ(refused.status, 2);
    std::vector<JsonValue> events = json_events(refused);
    ASSERT_EQ(events.size(), 1u) << refused.out;
    EXPECT_EQ(event_of(events[0]), "error");
    EXPECT_EQ(events[0].get("why")->text.rfind(bad + ":3: [action a] script:", 0), 0u)
        << refused.out;
    // The place as fields, for a tool to point at.
    ASSERT_TRUE(has_string(events[0], "file") && has_number(events[0], "line")) << refused.out;
    EXPECT_EQ(events[0].get("file")->text, bad);
    EXPECT_EQ(events[0].get("line")->number, 3);
    EXPECT_EQ(events[0].get("group")->text, "action a");
    EXPECT_EQ(events[0].get("key")->text, "script");
    EXPECT_NE(refused.err.find(bad + ":3:"), std::string::npos);

    // An option the workbench does not know, --json given after it.
    const RunResult unknown = run_workbench({"--colour", "--json", bad});
    EXPECT_EQ(unknown.status, 2);
    events = json_events(unknown);
    ASSERT_EQ(events.size(), 1u) << unknown.out;
    EXPECT_EQ(event_of(events[0]), "error");
    ASSERT_TRUE(has_string(events[0], "option")) << unknown.out;
    EXPECT_EQ(events[0].get("option")->text, "--colour");

    // A value an option cannot take names the option.
    const RunResult deadline = run_workbench({"--json", "-d", "soon", bad});
    EXPECT_EQ(deadline.status, 2);
    events = json_events(deadline);
    ASSERT_EQ(events.size(), 1u) << deadline.out;
    ASSERT_TRUE(has_string(events[0], "option")) << deadline.out;
    EXPECT_EQ(events[0].get("option")->text, "--deadline");

    // Two buses at once cannot be.
    const RunResult both = run_workbench({"--json", "--system-bus", "--bus-address", "unix:x", bad});
    EXPECT_EQ(both.status, 2);
    events = json_events(both);
    ASSERT_EQ(events.size(), 1u) << both.out;
    EXPECT_NE(events[0].get("why")->text.find("--system-bus and --bus-address exclude each other"),
              std::string::npos)
        << both.out;
    ASSERT_TRUE(has_string(events[0], "option")) << both.out;
    EXPECT_EQ(events[0].get("option")->text, "--bus-address");

    const std::string good = file("[action a]\nbuffertype = Storage\n");
    const RunResult no_plugin =
        run_workbench({"--json", "--plugin", "/nonexistent/libquorvale_action.so", good});
    EXPECT_EQ(no_plugin.status, 2);
    events = json_events(no_plugin);
    bool said = false;
    for (const JsonValue &e : events)
        said = said || (event_of(e) == "error" &&
                        e.get("why")->text.find("/nonexistent/libquorvale_action.so") !=
                            std::string::npos);
    EXPECT_TRUE(said) << no_plugin.out;

    const std::string guessed =
        file("[action a]\nbuffertype = Storage\n[parameters a]\nstorage = SD\n");
    const RunResult strict = run_workbench({"--json", "--strict", guessed});
    EXPECT_EQ(strict.status, 2);
    events = json_events(strict);
    // The run's start, the warning itself, then the refusal.
    ASSERT_EQ(events.size(), 3u) << strict.out;
    EXPECT_EQ(event_of(events[0]), "start");
    events.erase(events.begin());
    EXPECT_EQ(event_of(events[0]), "warning");
    const std::vector<std::pair<const char *, const char *>> fields = {
        {"file", guessed.c_str()}, {"group", "parameters a"}, {"key", "storage"},
        {"value", "SD"},           {"hint", "storage_id"}};
    for (const auto &[key, value] : fields) {
        ASSERT_TRUE(has_string(events[0], key)) << key << ": " << strict.out;
        EXPECT_EQ(events[0].get(key)->text, value) << key;
    }
    ASSERT_TRUE(has_number(events[0], "line"));
    EXPECT_EQ(events[0].get("line")->number, 4);
    EXPECT_EQ(event_of(events[1]), "error");
    EXPECT_EQ(events[1].get("why")->text, guessed + ": refused: 1 warning (--strict)")
        << strict.out;
    // In JSON the warning is an event, not text on standard error.
    EXPECT_EQ(strict.err.find("warning:"), std::string::npos) << strict.err;

    // These events too are as docs/json-events.md describes them, and so is
    // everything --check says.
    const EventSchema schema = EventSchema::load();
    const RunResult check = run_workbench({"--json", "--check", guessed});
    EXPECT_EQ(check.status, 0) << check.out << check.err;
    for (const RunResult *run : {&refused, &unknown, &deadline, &both, &no_plugin, &strict, &check})
        for (const JsonValue &e : json_events(*run))
            EXPECT_EQ(schema.problem(e), "");
}

TEST_F(WorkbenchRun, OnATerminalALiveLineCountsTheDeadlineDown)
{
    const std::string path = file("[workbench]\ndeadline = 700ms\n"
                                  "[action a]\nbuffertype = Storage\n"
                                  "script = start => ok\n[parameters a]\nstorage_id = SD\n");
    int master = -1, slave = -1;
    winsize narrow{};
    narrow.ws_row = 24;
    narrow.ws_col = 20;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, &narrow), 0);
    termios raw{};
    ASSERT_EQ(tcgetattr(slave, &raw), 0);
    cfmakeraw(&raw); // bytes as written: no \r added to line ends
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &raw), 0);
    g_autoptr(GSubprocessLauncher) launcher =
        g_subprocess_launcher_new(G_SUBPROCESS_FLAGS_STDERR_SILENCE);
    g_subprocess_launcher_take_stdout_fd(launcher, slave);
    const char *argv[] = {QV_WORKBENCH_BINARY, path.c_str(), nullptr};
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) process = g_subprocess_launcher_spawnv(launcher, argv, &error);
    ASSERT_NE(process, nullptr) << error->message;
    g_clear_object(&launcher); // closes this process's copy of the slave

    std::string out;
    const gint64 give_up = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            char buffer[4096];
            const ssize_t n = read(master, buffer, sizeof buffer);
            if (n <= 0)
                break; // EIO: every writer has gone
            out.append(buffer, static_cast<size_t>(n));
        }
        if (g_get_monotonic_time() > give_up) {
            ADD_FAILURE() << "no end of output";
            g_subprocess_force_exit(process);
            break;
        }
    }
    close(master);
    ASSERT_TRUE(g_subprocess_wait(process, nullptr, &error));
    EXPECT_EQ(g_subprocess_get_exit_status(process), 1) << out;
    // The countdown, redrawn in place, cut to one row of the terminal, and
    // cleared before the next line: what precedes each clearing after the
    // last line end is the countdown.
    int countdowns = 0;
    size_t from = 0;
    for (size_t clear; (clear = out.find("\r\033[K", from)) != std::string::npos;
         from = clear + 4) {
        const size_t line_end = out.rfind('\n', clear);
        const size_t start = line_end == std::string::npos || line_end < from ? from : line_end + 1;
        const std::string shown = out.substr(start, clear - start);
        if (shown.empty())
            continue;
        ++countdowns;
        EXPECT_EQ(shown, "a: start => ok: STA") << out;
    }
    EXPECT_GE(countdowns, 2) << out;
    const size_t failed = out.find("FAILED step 1");
    ASSERT_NE(failed, std::string::npos) << out;
    // The line of the failure starts right after the countdown was cleared.
    const size_t cleared = out.rfind("\r\033[K", failed);
    ASSERT_NE(cleared, std::string::npos) << out;
    EXPECT_EQ(out.substr(cleared, failed - cleared).find('\n'), std::string::npos) << out;
    EXPECT_EQ(out.find("within", failed), out.find("within 700 ms", failed)) << out;
}

TEST_F(WorkbenchRun, ASynchronousCallIsStampedWhenSentAndWhenAnswered)
{
    // Validate blocks the host's thread until its late answer; the monitor
    // still sees the call when it is sent.
    const std::string path = file("[action rec]\nbuffertype = Storage\n"
                                  "script = delay Validate 1s; validate => ok\n"
                                  "[parameters rec]\nstorage_id = SD\n");
    const RunResult r = run_workbench({"--json", "-c", path});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    const JsonValue *call = nullptr, *reply = nullptr, *report = nullptr;
    const std::vector<JsonValue> events = json_events(r);
    for (const JsonValue &e : events) {
        if (event_of(e) == "report")
            report = &e;
        if (event_of(e) != "bus" || e.get("method")->text != "Validate")
            continue;
        (e.get("kind")->text == "call" ? call : reply) = &e;
    }
    ASSERT_TRUE(call && reply && report) << r.out;
    EXPECT_EQ(call->get("action")->text, "rec");
    EXPECT_EQ(reply->get("reply_serial")->number, call->get("serial")->number);
    EXPECT_GE(reply->get("duration_us")->number, 900 * 1000);
    EXPECT_GE(reply->get("time")->number - call->get("time")->number, 0.9) << r.out;
    // The answer is printed before the report it led to. Its stamp is the
    // monitor's copy's, which the bus sends after the plugin's: to the
    // microsecond it may be later than the report's.
    EXPECT_LT(reply, report) << r.out;
    EXPECT_LT(call->get("time")->number, report->get("time")->number);
}
