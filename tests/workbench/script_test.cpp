// Script steps and expectations: what each step text means, the message a
// bad one gets, and which reports meet an expectation.
#include <gtest/gtest.h>

#include <string>

#include "tools/workbench/report_match.h"
#include "tools/workbench/script.h"

using namespace qv::workbench;

// One accepted step text with the parts of the Step it must parse to. Text after '=>' is never
// part of argument or number, so a row describes it only through expects.
struct GoodStep {
    const char *text;
    StepKind kind;
    const char *argument;
    // Milliseconds for wait, report and delay, so "wait 0.25" gives 250, but a plain count for
    // retry. It is -1 when the step carries no number, which keeps "delay Create 0" apart from a
    // step without one.
    gint64 number;
    // Says only that an expectation was parsed, not which one. What the expectation means is
    // tested further down, through effective and mismatch.
    bool expects;
};

// googletest finds this overload by the argument's type and prints the step text in a failure.
// Without it the struct would show up as raw bytes.
void PrintTo(const GoodStep &c, std::ostream *os)
{
    *os << c.text;
}

class StepText : public ::testing::TestWithParam<GoodStep> {};

// Parses each row once and checks the four parts separately with EXPECT, so one failing run shows
// all the parts that differ.
TEST_P(StepText, GivesKindArgumentAndNumber)
{
    const GoodStep &c = GetParam();
    const Step step = parse_step(c.text);
    EXPECT_EQ(step.kind, c.kind);
    EXPECT_EQ(step.argument, c.argument);
    EXPECT_EQ(step.number, c.number);
    EXPECT_EQ(step.expect.has_value(), c.expects);
}

// The rows also fix how input is normalised. Commands match in any case and outer blanks are
// dropped ("  INIT  "), a method takes its canonical spelling (playat becomes PlayAt), and quotes
// around an error message are removed. The time of start stays text with number -1, even for
// now-2.5, because start_timestamp works out the offset later. An unknown time such as
// 2026-13-45T99:00 is accepted here, whereas a malformed now form is refused in the table of bad
// steps.
INSTANTIATE_TEST_SUITE_P(
    Cases, StepText,
    ::testing::Values(GoodStep{"validate", StepKind::Validate, "", -1, false},
                      GoodStep{"  INIT  => ok ", StepKind::Init, "", -1, true},
                      GoodStep{"start", StepKind::Start, "", -1, false},
                      GoodStep{"start now-2.5 => ok", StepKind::Start, "now-2.5", -1, true},
                      GoodStep{"start 2024-05-01T10:00:00Z", StepKind::Start,
                               "2024-05-01T10:00:00Z", -1, false},
                      // A bare number is seconds, as sleep and systemd read it.
                      GoodStep{"wait 3", StepKind::Wait, "", 3000, false},
                      GoodStep{"wait 0.25", StepKind::Wait, "", 250, false},
                      GoodStep{"wait 300ms", StepKind::Wait, "", 300, false},
                      GoodStep{"wait 1.5s", StepKind::Wait, "", 1500, false},
                      GoodStep{"report", StepKind::Report, "", -1, false},
                      GoodStep{"report 2s => STOP error", StepKind::Report, "", 2000, true},
                      GoodStep{"unplug => START error 4", StepKind::Unplug, "", -1, true},
                      GoodStep{"eject", StepKind::Eject, "", -1, false},
                      GoodStep{"unwritable", StepKind::Unwritable, "", -1, false},
                      GoodStep{"replug", StepKind::Replug, "", -1, false},
                      GoodStep{"crash", StepKind::Crash, "", -1, false},
                      GoodStep{"error the disk is full", StepKind::Error, "the disk is full", -1,
                               false},
                      GoodStep{"error \"quoted\" => error", StepKind::Error, "quoted", -1, true},
                      GoodStep{"retry 101", StepKind::Retry, "", 101, false},
                      GoodStep{"delay playat 2s", StepKind::Delay, "PlayAt", 2000, false},
                      GoodStep{"delay Create 0", StepKind::Delay, "Create", 0, false},
                      GoodStep{"start now", StepKind::Start, "now", -1, false},
                      GoodStep{"start now+2", StepKind::Start, "now+2", -1, false},
                      // Not a time: the check warns, the plugin gets it as written.
                      GoodStep{"start 2026-13-45T99:00", StepKind::Start, "2026-13-45T99:00", -1,
                               false}));

// A step text that parse_step must refuse. Since message is searched for as a substring, a row may
// give just the telling part of a long message, as "strat" does with the first three commands.
struct BadStep {
    const char *text;
    const char *message; // what() contains it
};

// Prints the refused text in failures, as the overload for GoodStep does for accepted ones.
void PrintTo(const BadStep &c, std::ostream *os)
{
    *os << c.text;
}

class BadStepText : public ::testing::TestWithParam<BadStep> {};

// Passes only if parse_step throws a StepError. An exception of another type leaves the handler
// unused and reaches googletest, which counts it as a failure too.
TEST_P(BadStepText, SaysWhatIsWrong)
{
    const BadStep &c = GetParam();
    try {
        parse_step(c.text);
        // FAIL records a fatal failure and returns from the test, so a step that was wrongly
        // accepted does not go on to the message check.
        FAIL() << "accepted";
    } catch (const StepError &e) {
        // find gives npos when the piece is absent. The whole message is streamed, so a changed
        // wording can be read straight from the failure.
        EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
}

// The limit of an hour is tested one second beyond it, as 3601s and as a bare 3601, so both
// spellings must be converted before the comparison. A split unit such as "3 s" has its own
// message instead of the general one about durations. "start now later" consumes the valid time
// first and then complains about 'later'. A '=>' with nothing behind it is an error, not a step
// without an expectation, and retry needs a count of at least 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadStepText,
    ::testing::Values(
        BadStep{"", "empty step"},
        BadStep{"strat", "unknown command 'strat'; the commands are validate, init, start"},
        BadStep{"stop now", "stop takes no argument; found 'now'"},
        BadStep{"start now later", "start takes no argument; found 'later'"},
        BadStep{"wait", "wait needs a duration"},
        BadStep{"wait -5", "the time to wait must be a duration"},
        BadStep{"wait 2h", "the time to wait must be a duration"},
        BadStep{"wait 3601s", "the time to wait must be a duration of at most an hour"},
        BadStep{"wait 3601", "the time to wait must be a duration of at most an hour"},
        BadStep{"wait 3 s", "wait: write the unit with the number, without a space (3s, 3ms; a "
                            "bare number is seconds); found '3 s'"},
        BadStep{"report 2 ms => ok", "report: write the unit with the number"},
        BadStep{"delay PlayAt 5 sec", "delay: write the unit with the number"},
        BadStep{"wait 5.s", "the time to wait must be a duration"},
        BadStep{"start now+abc", "start takes now, now-N or now+N (N seconds, such as now-2.5), "
                                 "or an ISO 8601 time; found 'now+abc'"},
        BadStep{"start now+", "start takes now, now-N or now+N"},
        BadStep{"start nowish", "start takes now, now-N or now+N"},
        BadStep{"start now-1e12", "start takes now, now-N or now+N"},
        BadStep{"wait 100 => ok", "wait has no outcome to expect"},
        BadStep{"report soon", "the deadline of report must be a duration"},
        BadStep{"retry", "retry needs how many PlayAt calls get Retry"},
        BadStep{"retry 0", "retry needs how many PlayAt calls get Retry"},
        BadStep{"retry -3", "retry needs how many PlayAt calls get Retry"},
        BadStep{"delay Frobnicate 10", "delay needs a method of the buffer service (Create, "
                                       "Validate, PlayAt, Reset, Halt, Abort, Destroy)"},
        BadStep{"delay PlayAt", "delay needs a duration after the method"},
        BadStep{"error", "error needs the message"},
        BadStep{"init =>", "nothing after '=>'"},
        BadStep{"init => fine", "an expectation is [COMMAND] ok or [COMMAND] error"},
        BadStep{"init => ok please", "nothing may follow 'ok'"}));

// Pairs a step with one report and says whether the report satisfies it. Each row's step carries a
// '=>' part, since that is what is being compared.
struct Matching {
    const char *step;
    ReportLine report;
    bool meets;
};

// Shows both the step and the report, because neither alone identifies a row: "start => error 4"
// occurs with two different reports.
void PrintTo(const Matching &c, std::ostream *os)
{
    *os << c.step << " / " << describe(c.report);
}

class Expectations : public ::testing::TestWithParam<Matching> {};

TEST_P(Expectations, MeetOnlyTheirReports)
{
    const Matching &c = GetParam();
    // effective comes between parsing and matching because it fills in the command that the step
    // text leaves out. Without it "stop => ok" could not refuse an ABORT report.
    const std::string why = mismatch(effective(parse_step(c.step)), c.report);
    // mismatch answers with a text, and an empty one means the report meets the expectation.
    EXPECT_EQ(why.empty(), c.meets) << why;
    if (!c.meets) {
        // The explanation must quote the report in the same form as describe gives, so that a user
        // sees what arrived and not only what was wanted.
        EXPECT_NE(why.find("got " + describe(c.report)), std::string::npos) << why;
    }
}

const ReportLine kStartOk{"START", true, "", 0, "", ""};
const ReportLine kStopOk{"STOP", true, "", 0, "", ""};
const ReportLine kAbortOk{"ABORT", true, "", 0, "", ""};
// A failure with a code and a message but no D-Bus error name. Rows select it by the code 4, by a
// piece of the message, or by both.
const ReportLine kStorageFailed{"START", false, "action-engine-error-quark", 4, "",
                                "Storage is not writeable"};
// This one carries a D-Bus error name besides its code. The code is 32, so "error 4" must not
// match it, while the full dotted name does.
const ReportLine kRetryFailed{"START", false, "dbus-glib-error-quark", 32,
                              "com.vexa.Streamer.Buffer.Error.Retry", "the buffer is busy"};

// Each part given after error has to hold, and parts left out are not checked. "error 4 not
// writeable" finds its text inside "Storage is not writeable"; "not writable" has the right code
// but is no substring, so it fails. "unplug => STOP error 4" fails on the command alone, although
// the code agrees.
INSTANTIATE_TEST_SUITE_P(
    Cases, Expectations,
    ::testing::Values(Matching{"start => ok", kStartOk, true},
                      // A host command's expectation names its own command by default.
                      Matching{"stop => ok", kAbortOk, false},
                      Matching{"stop => ABORT ok", kAbortOk, true},
                      Matching{"stop => ok", kStopOk, true},
                      Matching{"start => ok", kStorageFailed, false},
                      Matching{"start => error", kStartOk, false},
                      Matching{"start => error", kStorageFailed, true},
                      Matching{"start => error 4", kStorageFailed, true},
                      Matching{"start => error 5", kStorageFailed, false},
                      Matching{"start => error 4 not writeable", kStorageFailed, true},
                      Matching{"start => error 4 not writable", kStorageFailed, false},
                      Matching{"start => error com.vexa.Streamer.Buffer.Error.Retry", kRetryFailed,
                               true},
                      Matching{"start => error com.vexa.Streamer.Buffer.Error.Cancelled",
                               kRetryFailed, false},
                      Matching{"start => error 4", kRetryFailed, false},
                      // A fault or report step takes any command unless it names one.
                      Matching{"unplug => error 4 Storage", kStorageFailed, true},
                      Matching{"report => ok", kStopOk, true},
                      Matching{"report => START ok", kStopOk, false},
                      Matching{"unplug => STOP error 4", kStorageFailed, false}));

TEST(Expectations, DescribeWhatIsExpected)
{
    EXPECT_EQ(describe(effective(parse_step("stop => ok"))), "STOP ok");
    // A report step has no command of its own to fall back on, so effective leaves the command
    // open and the description says any report.
    EXPECT_EQ(describe(effective(parse_step("report => ok"))), "any report ok");
    EXPECT_EQ(describe(effective(parse_step("unplug => START error 4 not writeable"))),
              "START error 4 containing 'not writeable'");
}

TEST(StartTimestamp, NowWithAnOffsetIsAnIsoTimeThatLongAgo)
{
    // Taken before start_timestamp is called, so the stamps come out slightly later than the plain
    // offset. The tolerance of half a second below absorbs that.
    const gint64 now = g_get_real_time();
    // A range-for over a braced list needs elements of one type, hence 0.0 and not 0 for the plain
    // now.
    for (const auto &[argument, offset_s] :
         {std::pair{"now", 0.0}, std::pair{"now-3", -3.0}, std::pair{"now+1.5", 1.5}}) {
        const std::string stamp = start_timestamp(argument);
        // With no default time zone GLib returns null for a time without a zone, so the assertion
        // below also proves that the stamp names its zone. g_autoptr frees the value at the end of
        // each pass.
        g_autoptr(GDateTime) t = g_date_time_new_from_iso8601(stamp.c_str(), nullptr);
        ASSERT_NE(t, nullptr) << stamp;
        // The Unix time holds whole seconds only. The microseconds are added back so that the half
        // second of now+1.5 is not lost.
        const gint64 at = g_date_time_to_unix(t) * G_USEC_PER_SEC + g_date_time_get_microsecond(t);
        const double got_s = static_cast<double>(at - now) / 1e6;
        EXPECT_NEAR(got_s, offset_s, 0.5) << argument << " gave " << stamp;
    }
    // Anything else goes to the plugin as written.
    EXPECT_EQ(start_timestamp("yesterday"), "yesterday");
    // Starts like an offset but has no number after the sign. It comes back unchanged and complete
    // instead of being read as now.
    EXPECT_EQ(start_timestamp("now-later"), "now-later");
    EXPECT_EQ(start_timestamp("nowhere"), "nowhere");
}
