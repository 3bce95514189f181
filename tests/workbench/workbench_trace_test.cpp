// The timeline of a run as --trace and --plot write it, for every example:
// the trace is JSON whose every begin has its end and every bus call its
// answer, with a track per action, and it holds every call and command the
// run's own JSON lines show; the plot is well-formed SVG with a lane per
// action. A text account per action ends a run printed as text.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/workbench/json_value.h"
#include "tests/workbench/workbench_process.h"

namespace {

using qv::test::JsonValue;
using qv::test::run_workbench;
using qv::test::RunResult;

// A missing member and a member of another type both give "", so a caller tests for emptiness and
// never meets a null pointer. A member that really is an empty string looks the same.
std::string text_of(const JsonValue &v, const char *key)
{
    const JsonValue *m = v.get(key);
    return m && m->is(JsonValue::Type::String) ? m->text : "";
}

// Gives -1 for an absent or non-numeric member. The range checks in check_trace rely on this: an
// event without a pid or ts fails "pid >= 1" or "ts >= 0" instead of passing as zero.
double number_of(const JsonValue &v, const char *key)
{
    const JsonValue *m = v.get(key);
    return m && m->is(JsonValue::Type::Number) ? m->number : -1;
}

// What the run's JSON lines say: the actions' names, each action's host
// command steps, and the serials of the bus calls.
struct RunEvents {
    // Holds only actions with at least one command step; an absent action means zero.
    std::map<std::string, int> command_steps; // per action
    // Kept as decimal text because the trace's ids are JSON strings, so the two sets compare
    // directly.
    std::set<std::string> call_serials;
};

// Reads the output line by line, each non-empty line being one JSON object. A line that does not
// parse is recorded as a failure and skipped, so the later lines still count.
RunEvents run_events(const std::string &out)
{
    RunEvents r;
    g_auto(GStrv) lines = g_strsplit(out.c_str(), "\n", -1);
    for (char **line = lines; *line; ++line) {
        // Output that ends in a newline leaves an empty last piece after the split.
        if (!**line)
            continue;
        std::string error;
        const std::optional<JsonValue> e = qv::test::parse_json(*line, &error);
        if (!e) {
            ADD_FAILURE() << error << ": " << *line;
            continue;
        }
        const std::string event = text_of(*e, "event");
        if (event == "step") {
            const std::string step = text_of(*e, "step");
            // The step's first word: "init => ok" gives "init", and "wait 100ms" gives "wait",
            // which matches no command. A step without a space or "=" is taken whole.
            const std::string word = step.substr(0, step.find_first_of(" ="));
            for (const char *command : {"validate", "init", "start", "stop", "abort", "destroy"})
                if (word == command)
                    ++r.command_steps[text_of(*e, "action")];
        } else if (event == "bus" && text_of(*e, "kind") == "call") {
            // JSON numbers arrive as double; the cast makes 12 read "12" and not "12.000000", as
            // the trace's ids must match it character by character.
            r.call_serials.insert(std::to_string(static_cast<long long>(number_of(*e, "serial"))));
        }
    }
    return r;
}

// The trace's structure; returns the actions' names its processes carry
// and, per action, the command spans and the calls it holds.
struct TraceFacts {
    std::set<std::string> tracks;
    std::map<std::string, int> commands;
    // The id of each async begin, kept after its pair has closed.
    std::set<std::string> call_ids;
};

// Walks the events once, in array order, with a stack per thread for B/E spans and a map for b/e
// pairs; whatever is left in either at the end is unfinished. It returns a value, so the fatal
// ASSERT macros cannot be used here: each EXPECT that later code depends on is followed by its own
// early return or continue.
TraceFacts check_trace(const std::string &text)
{
    TraceFacts facts;
    std::string error;
    const std::optional<JsonValue> trace = qv::test::parse_json(text, &error);
    EXPECT_TRUE(trace) << error;
    if (!trace)
        return facts;
    const JsonValue *events = trace->get("traceEvents");
    EXPECT_TRUE(events && events->is(JsonValue::Type::Array));
    if (!events)
        return facts;
    std::map<double, std::string> process_names;
    // Per thread: the open B events, innermost last, and the last time.
    std::map<std::pair<double, double>, std::vector<std::pair<std::string, double>>> open;
    // A thread's entry starts at 0, so its first span event only has to be non-negative.
    std::map<std::pair<double, double>, double> last_ts;
    // Async pairs by process, category and id.
    std::map<std::tuple<double, std::string, std::string>, std::pair<std::string, double>> async;
    for (const JsonValue &e : events->items) {
        const std::string ph = text_of(e, "ph"), name = text_of(e, "name");
        const double pid = number_of(e, "pid"), tid = number_of(e, "tid"), ts = number_of(e, "ts");
        EXPECT_FALSE(name.empty());
        EXPECT_GE(pid, 1);
        EXPECT_GE(ts, 0) << name;
        const JsonValue *args = e.get("args");
        if (ph == "M") {
            if (name == "process_name" && args)
                process_names[pid] = text_of(*args, "name");
            continue;
        }
        // This also fixes the order in the file: a process's "process_name" event must come before
        // its other events. The command count below files each span under that name at once.
        EXPECT_TRUE(process_names.count(pid)) << "process " << pid << " has no name";
        const auto thread = std::make_pair(pid, tid);
        if (ph == "B" || ph == "E") {
            // Only B and E events are held to this order; async and instant events may carry
            // earlier times than the span event before them.
            EXPECT_GE(ts, last_ts[thread]) << name << ": the times of a thread go back";
            last_ts[thread] = ts;
        }
        if (ph == "B") {
            open[thread].emplace_back(name, ts);
            if (text_of(e, "cat") == "command")
                ++facts.commands[process_names[pid]];
        } else if (ph == "E") {
            // An end must name the innermost open span. B INIT, B wait, E wait, E INIT passes;
            // with the two ends swapped, E INIT meets "wait" on top and fails.
            auto &stack = open[thread];
            EXPECT_FALSE(stack.empty()) << name << " ends what never began";
            if (stack.empty())
                continue;
            EXPECT_EQ(stack.back().first, name) << "the ends do not nest";
            stack.pop_back();
        } else if (ph == "b" || ph == "e") {
            const std::string id = text_of(e, "id");
            EXPECT_FALSE(id.empty()) << name;
            // The name is not part of the key but compared at the end event, so a pair that closes
            // under another name is reported as such. The same id may be open in two processes at
            // once.
            const auto key = std::make_tuple(pid, text_of(e, "cat"), id);
            if (ph == "b") {
                EXPECT_FALSE(async.count(key)) << name << " #" << id << " began twice";
                async[key] = {name, ts};
                facts.call_ids.insert(id);
            } else {
                auto it = async.find(key);
                EXPECT_NE(it, async.end()) << name << " #" << id << " answers no call";
                if (it == async.end())
                    continue;
                EXPECT_EQ(it->second.first, name);
                EXPECT_GE(ts, it->second.second);
                // Erasing the pair lets the id begin again later and leaves in the map only calls
                // still waiting for their answer.
                async.erase(it);
            }
        } else {
            // Any other phase must be an instant event of thread scope.
            EXPECT_EQ(ph, "i") << name;
            EXPECT_EQ(text_of(e, "s"), "t") << name;
        }
    }
    for (const auto &[thread, stack] : open)
        EXPECT_TRUE(stack.empty()) << stack.size() << " begins without their end in process "
                                   << thread.first;
    EXPECT_TRUE(async.empty()) << async.size() << " calls without their answer";
    for (const auto &[pid, name] : process_names)
        facts.tracks.insert(name);
    return facts;
}

// The SVG as XML: the names of the lanes (text of class "label").
std::vector<std::string> svg_lanes(const std::string &svg)
{
    struct State {
        std::vector<std::string> lanes;
        bool in_label = false;
        std::string root;
    } state;
    GMarkupParser parser = {};
    parser.start_element = [](GMarkupParseContext *, const char *element, const char **names,
                              const char **values, gpointer data, GError **) {
        auto *s = static_cast<State *>(data);
        if (s->root.empty())
            s->root = element;
        // Cleared at each element start, so text inside a child of a label is not taken for a
        // lane.
        s->in_label = false;
        for (int i = 0; names[i]; ++i)
            if (g_str_equal(element, "text") && g_str_equal(names[i], "class") &&
                g_str_equal(values[i], "label"))
                s->in_label = true;
    };
    parser.text = [](GMarkupParseContext *, const char *text, gsize length, gpointer data,
                     GError **) {
        auto *s = static_cast<State *>(data);
        if (s->in_label)
            s->lanes.emplace_back(text, length);
        // Only the first text after a label's start tag counts; whitespace between later elements
        // is ignored.
        s->in_label = false;
    };
    g_autoptr(GMarkupParseContext) context =
        g_markup_parse_context_new(&parser, G_MARKUP_DEFAULT_FLAGS, &state, nullptr);
    g_autoptr(GError) error = nullptr;
    // The end_parse call is what reports elements left open at the end of the text. It runs only
    // if the first call succeeded, so the error is set at most once.
    const bool parsed = g_markup_parse_context_parse(context, svg.data(),
                                                     static_cast<gssize>(svg.size()), &error) &&
                        g_markup_parse_context_end_parse(context, &error);
    EXPECT_TRUE(parsed) << (error ? error->message : "");
    EXPECT_EQ(state.root, "svg");
    return state.lanes;
}

// Reads with the length, not up to a NUL. A failed read is recorded and gives an empty string, so
// the caller goes on.
std::string contents(const std::string &path)
{
    g_autofree char *text = nullptr;
    gsize length = 0;
    EXPECT_TRUE(g_file_get_contents(path.c_str(), &text, &length, nullptr)) << path;
    return text ? std::string(text, length) : std::string();
}

// The actions of an example, from its groups.
std::vector<std::string> actions_of(const std::string &path)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    EXPECT_TRUE(g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr));
    std::vector<std::string> names;
    g_auto(GStrv) groups = g_key_file_get_groups(file, nullptr);
    for (char **g = groups; g && *g; ++g)
        if (g_str_has_prefix(*g, "action "))
            names.emplace_back(*g + 7);
    return names;
}

} // namespace

TEST(WorkbenchTrace, EveryExampleGivesATraceWhoseSpansAllEndAndAPlotWithALanePerAction)
{
    qv::test::TempDir dir("qv-wb-trace-XXXXXX");
    g_autoptr(GDir) examples = g_dir_open(QV_EXAMPLES_DIR, 0, nullptr);
    ASSERT_NE(examples, nullptr);
    int count = 0;
    while (const char *name = g_dir_read_name(examples)) {
        if (!g_str_has_suffix(name, ".ini"))
            continue;
        ++count;
        // Adds the example's file name to each failure below, those inside the helpers included.
        SCOPED_TRACE(name);
        const std::string example = std::string(QV_EXAMPLES_DIR "/") + name;
        const std::string trace = dir.sub(std::string(name) + ".json");
        const std::string plot = dir.sub(std::string(name) + ".svg");
        const RunResult r =
            run_workbench({"--json", "-c", "--trace", trace, "--plot", plot, example});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        const RunEvents events = run_events(r.out);
        const TraceFacts facts = check_trace(contents(trace));
        const std::vector<std::string> actions = actions_of(example);
        // Without actions the loops below would check nothing and pass. Being fatal, this ends the
        // whole test and not just this example.
        ASSERT_FALSE(actions.empty());
        for (const std::string &action : actions) {
            EXPECT_TRUE(facts.tracks.count(action)) << action << " has no track";
            // An action missing from either map counts as zero, so one that ran no command matches
            // on both sides.
            EXPECT_EQ(facts.commands.count(action) ? facts.commands.at(action) : 0,
                      events.command_steps.count(action) ? events.command_steps.at(action) : 0)
                << action << ": the commands of the trace are not those run";
        }
        // Two empty sets would be equal, so each example has to make at least one bus call for the
        // comparison to mean something.
        EXPECT_FALSE(events.call_serials.empty());
        EXPECT_EQ(facts.call_ids, events.call_serials) << "the trace's calls are not the run's";
        const std::vector<std::string> lanes = svg_lanes(contents(plot));
        for (const std::string &action : actions)
            EXPECT_NE(std::find(lanes.begin(), lanes.end(), action), lanes.end())
                << action << " has no lane";
    }
    // Keeps the test from passing when the directory holds few or no examples.
    EXPECT_GE(count, 10);
}

TEST(WorkbenchTrace, ATextRunEndsWithEachActionsTimeline)
{
    qv::test::TempDir dir("qv-wb-trace-XXXXXX");
    const std::string path = dir.sub("a.ini");
    ASSERT_TRUE(g_file_set_contents(
        path.c_str(),
        "[action rec]\nbuffertype = Storage\n"
        "script = init => ok; start => ok; wait 100ms; stop => ok; destroy => ok\n"
        "[parameters rec]\nstorage_id = SD\n",
        -1, nullptr));
    // NO_COLOR asks for plain output, which the text searches below depend on.
    const RunResult r = run_workbench({path}, "", {{"NO_COLOR", "1"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // The heading, then a line per command or wait step with its time and
    // outcome; START names why it waited and the calls it made.
    const auto heading = r.lines({"rec", "timeline: 4 commands (", "in wait steps, "});
    // Exactly one heading, and front() below needs it. The script has four commands, init, start,
    // stop and destroy; the wait step is not counted among them.
    ASSERT_EQ(heading.size(), 1u) << r.out;
    const size_t at = r.out.find(heading.front());
    // From the heading up to the next "summary". If that word does not follow, find gives npos and
    // substr runs to the end of the output.
    const std::string account = r.out.substr(at, r.out.find("summary", at) - at);
    for (const char *line : {"  INIT ", "  START ", "  wait 100ms ", "  STOP ", "  DESTROY "})
        EXPECT_NE(account.find(line), std::string::npos) << line << "\n" << account;
    // A dot does not match a newline here, so the time, the outcome, the wait and the calls must
    // all stand on START's own line, in this order.
    EXPECT_TRUE(g_regex_match_simple("START +[0-9.]+ (ms|s)  ok; waiting: .*; calls: Create, PlayAt",
                                     account.c_str(), G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT))
        << account;
    EXPECT_NE(account.find("calls: Halt, Destroy"), std::string::npos) << account;

    // JSON has the events themselves, and no account.
    const RunResult json = run_workbench({"--json", path});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out.find("timeline:"), std::string::npos) << json.out;
}

TEST(WorkbenchTrace, APathThatCannotTakeTheTraceIsRefusedBeforeTheRun)
{
    qv::test::TempDir dir("qv-wb-trace-XXXXXX");
    const std::string path = dir.sub("a.ini");
    ASSERT_TRUE(g_file_set_contents(
        path.c_str(), "[action rec]\nbuffertype = Storage\nscript = init => ok\n", -1, nullptr));
    for (const char *option : {"--trace", "--plot"}) {
        // The parent directories do not exist, so the output file cannot be created.
        const RunResult r = run_workbench({option, dir.sub("no/such/dir/t"), path});
        EXPECT_EQ(r.status, 2) << option;
        EXPECT_NE(r.err.find(std::string(option) + ": "), std::string::npos) << r.err;
        // The script's one command is init, which a text run shows as INIT; its absence shows that
        // the refusal came before the script began.
        EXPECT_EQ(r.out.find("INIT"), std::string::npos) << option << " ran: " << r.out;
    }
}
