// Action files: what a good file gives, and the message a bad one gets,
// naming the file, the line and the key or group.
#include <gtest/gtest.h>

#include <string>

#include "tools/workbench/action_file.h"

using namespace qv::workbench;

TEST(ActionFile, GivesActionsTablesTopicsAndScriptsInFileOrder)
{
    const ActionFile file = parse_action_file("a.ini", R"(# comment
[workbench]
description = two actions
deadline = 1.5s

[action rec]
buffertype = Storage
conditions = UserAlarm, Recurring, Interval; UserAlarm,,Interval
event = UserAlarm, Recurring, Pulse
script = init => ok; start now-2 => START ok;wait 300ms

[parameters rec]
storage_id = SD_DISK
pre_duration = 1000
empty =

[setup rec]
SETUP_PARAMETER_ACTION_TYPE = one_shot

[start rec]
extra = yes

[action up]
plugin = other
sofile = other.so
buffertype = FTP
)");
    EXPECT_EQ(file.description, "two actions");
    // Durations are stored in whole milliseconds: 1.5s is 1500.
    EXPECT_EQ(file.deadline_ms, 1500);
    ASSERT_EQ(file.actions.size(), 2u);

    const ActionDef &rec = file.actions[0];
    EXPECT_EQ(rec.name, "rec");
    EXPECT_EQ(rec.line, 6);
    // [action rec] names neither plugin nor sofile, so these are the defaults; [action up] below
    // sets both and overrides them.
    EXPECT_EQ(rec.plugin_tag, "quorvale");
    EXPECT_EQ(rec.sofile_tag, "libquorvale_action.so");
    EXPECT_EQ(rec.buffer_type, "Storage");
    // A key with nothing after its '=' is still an entry of the table, not skipped.
    EXPECT_EQ(rec.parameters,
              (Table{{"storage_id", "SD_DISK"}, {"pre_duration", "1000"}, {"empty", ""}}));
    EXPECT_EQ(rec.setup, (Table{{"SETUP_PARAMETER_ACTION_TYPE", "one_shot"}}));
    EXPECT_EQ(rec.start, (Table{{"extra", "yes"}}));
    ASSERT_EQ(rec.conditions.size(), 2u);
    EXPECT_EQ(rec.conditions[0], (TopicList{"UserAlarm", "Recurring", "Interval"}));
    // Semicolons separate conditions and commas separate topics. The gap in "UserAlarm,,Interval"
    // becomes nullopt instead of being dropped, so Interval stays the third topic.
    EXPECT_EQ(rec.conditions[1], (TopicList{"UserAlarm", std::nullopt, "Interval"}));
    ASSERT_TRUE(rec.event);
    EXPECT_EQ(*rec.event, (TopicList{"UserAlarm", "Recurring", "Pulse"}));
    ASSERT_EQ(rec.script.size(), 3u);
    // Steps are numbered from 1, so the second element has index 2, the same numbering that error
    // messages use.
    EXPECT_EQ(rec.script[1].index, 2);
    EXPECT_EQ(rec.script[1].step.kind, StepKind::Start);
    // The argument ends before "=>"; the "START ok" after it is not part of it.
    EXPECT_EQ(rec.script[1].step.argument, "now-2");
    // The wait time is kept as a number of milliseconds, taken from "300ms".
    EXPECT_EQ(rec.script[2].step.number, 300);

    const ActionDef &up = file.actions[1];
    EXPECT_EQ(up.plugin_tag, "other");
    EXPECT_EQ(up.sofile_tag, "other.so");
    // An action without an event or script is valid; the event is then unset and the script has no
    // steps.
    EXPECT_FALSE(up.event);
    EXPECT_TRUE(up.script.empty());
    // find() returns a pointer into file.actions, not a copy, hence the address comparison. Such a
    // pointer is good only while the file lives and its vector is unchanged.
    EXPECT_EQ(file.find("up"), &up);
    EXPECT_EQ(file.find("nope"), nullptr);
    EXPECT_EQ(up.parameter("x"), nullptr);
    // Stops the test here if the key is missing, because the next line dereferences the pointer.
    ASSERT_NE(rec.parameter("storage_id"), nullptr);
    EXPECT_EQ(*rec.parameter("storage_id"), "SD_DISK");
}

TEST(ActionFile, DefaultDeadlineIsFiveSeconds)
{
    // The smallest accepted file: one action with a buffertype and no [workbench] group, so the
    // deadline falls back to 5000 ms.
    EXPECT_EQ(parse_action_file("a.ini", "[action a]\nbuffertype = S\n").deadline_ms, 5000);
}

// One malformed file and the start of the message it must produce; what also serves as the test's
// name, so it has to be unique among the cases.
struct BadFile {
    const char *what;
    const char *text;
    const char *message; // the whole what() must begin with it
};

void PrintTo(const BadFile &c, std::ostream *os)
{
    *os << c.what;
}

class BadActionFile : public ::testing::TestWithParam<BadFile> {};

TEST_P(BadActionFile, NamesFileLineAndWhatIsWrong)
{
    const BadFile &c = GetParam();
    try {
        parse_action_file("bad.ini", c.text);
        // Reached only if the parser accepts the text. An exception of another type is not caught
        // here, and googletest reports it as a failure.
        FAIL() << "accepted";
    } catch (const ActionFileError &e) {
        // Only the beginning is compared, so a case may leave out the tail of a long message.
        // substr() shortens its length to what is there, so a message that is too short shows up
        // as a mismatch and doesn't throw.
        EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.message).size()), c.message)
            << e.what();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BadActionFile,
    ::testing::Values(
        BadFile{"not_a_line", "[action a]\nbuffertype = S\njunk\n",
                "bad.ini:3: 'junk' is neither a group, a key = value line nor a comment"},
        BadFile{"key_before_group", "x = 1\n[action a]\n",
                "bad.ini:1: key 'x' comes before the first [group]"},
        BadFile{"key_twice", "[action a]\nbuffertype = S\n\nbuffertype = T\n",
                "bad.ini:4: key 'buffertype' appears twice in [action a] (first on line 2)"},
        BadFile{"group_twice", "[action a]\nbuffertype = S\n[action a]\n",
                "bad.ini:3: group [action a] appears twice (first on line 1)"},
        BadFile{"unclosed_group", "[action a\n", "bad.ini:1: a group header must end with ']'"},
        BadFile{"unknown_action_key", "[action a]\nbuffertype = S\nstorage_id = X\n",
                "bad.ini:3: [action a] storage_id: unknown key; an action has plugin, sofile, "
                "buffertype, conditions, event, script (parameters go into [parameters a])"},
        BadFile{"no_buffertype", "\n[action a]\nplugin = q\n",
                "bad.ini:2: [action a] has no buffertype"},
        BadFile{"empty_buffertype", "[action a]\nbuffertype =\n",
                "bad.ini:2: [action a] buffertype: is empty"},
        BadFile{"bad_action_name", "[action a/b]\nbuffertype = S\n",
                "bad.ini:1: [action a/b] 'a/b' is not an action name"},
        BadFile{"table_of_no_action", "[action a]\nbuffertype = S\n[setup b]\nk = v\n",
                "bad.ini:3: [setup b] belongs to no action: there is no [action b]"},
        BadFile{"unknown_group", "[action a]\nbuffertype = S\n[actions a]\n",
                "bad.ini:3: [actions a] is not a group of action files"},
        BadFile{"unknown_setting", "[workbench]\ntimeout = 3\n[action a]\nbuffertype = S\n",
                "bad.ini:2: [workbench] timeout: unknown key; [workbench] has description, "
                "deadline"},
        BadFile{"bad_deadline", "[workbench]\ndeadline = soon\n[action a]\nbuffertype = S\n",
                "bad.ini:2: [workbench] deadline: the deadline must be a duration"},
        BadFile{"four_topics", "[action a]\nbuffertype = S\nevent = a,b,c,d\n",
                "bad.ini:3: [action a] event: the event 'a,b,c,d' has more than three topics"},
        BadFile{"bad_second_condition",
                "[action a]\nbuffertype = S\nconditions = a,b,c; a,b,c,d\n",
                "bad.ini:3: [action a] conditions: condition 2 'a,b,c,d' has more than three"},
        BadFile{"bad_step", "[action a]\nbuffertype = S\n\nscript = init; strat => ok\n",
                "bad.ini:4: [action a] script: step 2 'strat => ok': unknown command 'strat'"},
        BadFile{"not_utf8", "[action a]\nbuffertype = S\xff\n",
                "bad.ini:2: [action a] buffertype: "},
        BadFile{"no_action", "[workbench]\ndescription = nothing\n",
                "bad.ini: no [action NAME] group"}),
    [](const auto &c) { return std::string(c.param.what); });

TEST(ActionFile, MissingFileIsNamed)
{
    try {
        load_action_file("/nonexistent/a.ini");
        FAIL() << "accepted";
    } catch (const ActionFileError &e) {
        // rfind() with position 0 can match only at the start, so this is a prefix test. There is
        // no line number, as nothing was read, and the reason after the colon is left open.
        EXPECT_EQ(std::string(e.what()).rfind("/nonexistent/a.ini: ", 0), 0u) << e.what();
    }
}
