// The prompt on a terminal: a report that comes while a line is being typed
// is printed above it and the line is drawn again; Tab completes actions,
// steps and methods and never file names; Ctrl-C cancels the typed step
// that runs and the session goes on. Read from a pipe, a line that is no
// step fails the run.
#include <gtest/gtest.h>

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/workbench/terminal.h"
#include "tests/workbench/workbench_process.h"

namespace {

using qv::test::Terminal;

bool line_editing()
{
    return qv::test::run_workbench({"--version"}).out.find("line editing: libedit") !=
           std::string::npos;
}

std::string storage_action(const qv::test::TempDir &dir)
{
    const std::string path = dir.sub("action.ini");
    EXPECT_TRUE(g_file_set_contents(
        path.c_str(), "[action rec]\nbuffertype = Storage\n[parameters rec]\nstorage_id = SD\n",
        -1, nullptr));
    return path;
}

// The prompt on a terminal, with line editing (the build may have none).
class WorkbenchPrompt : public ::testing::Test {
  protected:
    void SetUp() override
    {
        if (!line_editing())
            GTEST_SKIP() << "built without line editing";
    }
    // The workbench on a terminal, once it waits for the first line.
    Terminal &start(const std::vector<std::string> &args, const Terminal::Options &options = {})
    {
        term_ = std::make_unique<Terminal>(args, dir_.sub("state"), options);
        EXPECT_TRUE(term_->started());
        EXPECT_TRUE(term_->wait_for("ends the run\r\n> ")) << term_->screen();
        return *term_;
    }

    qv::test::TempDir dir_{"qv-wb-prompt-XXXXXX"};
    std::unique_ptr<Terminal> term_;
};

} // namespace

TEST_F(WorkbenchPrompt, ALateReportGoesAboveTheLineBeingTypedWhichIsDrawnAgain)
{
    Terminal &term = start({"-i", storage_action(dir_)});
    // PlayAt answered a second late: START reports while the next line is
    // being typed.
    term.type("delay PlayAt 1s\r");
    ASSERT_TRUE(term.wait_for("rec        > delay PlayAt 1s\r\n")) << term.screen();
    term.type("start\r");
    ASSERT_TRUE(term.wait_for("rec        > start\r\n> ")) << term.screen();
    term.type("sto");
    ASSERT_TRUE(term.wait_for("> sto")) << term.screen();
    ASSERT_TRUE(term.wait_for("START    ok")) << term.screen();
    ASSERT_TRUE(term.wait_for("> sto", 2)) << term.screen();
    // The prompt's row is cleared, the report printed, the line drawn anew.
    const std::string &s = term.screen();
    const size_t typed = s.find("> sto");
    const size_t report = s.find("START    ok");
    const size_t redrawn = s.find("> sto", typed + 1);
    EXPECT_LT(typed, report);
    EXPECT_LT(report, redrawn);
    EXPECT_NE(s.substr(typed, report - typed).find("\r\033[J"), std::string::npos)
        << "the prompt's row is not cleared before the report";
    // What was typed is still the line: Enter runs it.
    term.type("p => ok\r");
    ASSERT_TRUE(term.wait_for("STOP     ok")) << term.screen();
    term.type("\004");
    EXPECT_EQ(term.finish(), 0) << term.screen();
}

TEST_F(WorkbenchPrompt, TabCompletesActionsStepsAndMethodsButNoFileNames)
{
    const std::string path = dir_.sub("two.ini");
    ASSERT_TRUE(g_file_set_contents(path.c_str(),
                                    "[action front]\nbuffertype = Storage\n"
                                    "[parameters front]\nstorage_id = SD\n"
                                    "[action back]\nbuffertype = Storage\n"
                                    "[parameters back]\nstorage_id = SD\n",
                                    -1, nullptr));
    ASSERT_TRUE(g_file_set_contents(dir_.sub("stopwatch.ini").c_str(), "", -1, nullptr));
    Terminal::Options options;
    options.cwd = dir_.path(); // where a file name could be completed from
    Terminal &term = start({"-i", path}, options);
    // Each completion is then run, so that the line it made shows.
    const std::pair<const char *, const char *> cases[] = {
        {"fr\t", "> front "},                    // an action
        {"front ini\t=> ok\r", "INIT     ok"},   // a step after the action
        {"back delay Pl\t500\r", "back       > delay PlayAt 500"}, // a method
        {"back stop => STO\tok\r", "back       > stop => STOP ok"}, // a command
    };
    for (const auto &[keys, shown] : cases) {
        term.type(keys);
        EXPECT_TRUE(term.wait_for(shown)) << keys << "\n" << term.screen();
        if (std::string(keys).back() != '\r')
            term.type("\025"); // Ctrl-U: the line dropped
    }
    // Nothing is offered for a path: the line stays as typed.
    term.type("./sto\t\t\r");
    EXPECT_TRUE(term.wait_for("'./sto' is neither an action")) << term.screen();
    EXPECT_EQ(term.occurrences("stopwatch"), 0) << term.screen();
    term.type("\004");
    term.finish();
}

TEST_F(WorkbenchPrompt, CtrlCCancelsTheTypedStepThatRunsAndTheSessionGoesOn)
{
    Terminal &term = start({"-i", storage_action(dir_)});
    term.type("wait 30s\r");
    ASSERT_TRUE(term.wait_for("rec        > wait 30s\r\n")) << term.screen();
    term.type("\003");
    ASSERT_TRUE(term.wait_for("cancelled: wait 30s")) << term.screen();
    // A step that awaits a report: PlayAt held, START never reports.
    term.type("delay PlayAt 30s\r");
    ASSERT_TRUE(term.wait_for("rec        > delay PlayAt 30s\r\n")) << term.screen();
    term.type("start => ok\r");
    ASSERT_TRUE(term.wait_for("rec        > start => ok\r\n")) << term.screen();
    term.type("\003");
    ASSERT_TRUE(term.wait_for("cancelled: start => ok")) << term.screen();
    term.type("actions\r");
    ASSERT_TRUE(term.wait_for("rec (Storage)\r\n")) << term.screen();
    term.type("\004");
    // Cancelled, neither met nor failed; the run was not interrupted.
    EXPECT_EQ(term.finish(), 0) << term.screen();
    EXPECT_EQ(term.occurrences("interrupted"), 0) << term.screen();
    EXPECT_EQ(term.occurrences("FAILED"), 0) << term.screen();
    EXPECT_NE(term.screen().find("expectations met: 0, failed: 0"), std::string::npos)
        << term.screen();
}

TEST(WorkbenchPromptFromAPipe, ALineThatIsNoStepFailsTheRun)
{
    qv::test::TempDir dir("qv-wb-prompt-XXXXXX");
    const std::string path = storage_action(dir);
    const std::pair<const char *, const char *> cases[] = {
        {"rec init => okk\n", "an expectation is"},
        {"bogus\n", "unknown command 'bogus'"},
        {"rec wait\n", "wait"},
    };
    for (const auto &[input, why] : cases) {
        SCOPED_TRACE(input);
        const qv::test::RunResult r =
            qv::test::run_workbench({"-i", "--json", path}, std::string(input) + "init => ok\n");
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const auto failures = r.lines({"\"event\":\"failure\"", "\"source\":\"prompt\""});
        ASSERT_EQ(failures.size(), 1u) << r.out;
        EXPECT_NE(failures[0].find(why), std::string::npos) << failures[0];
        // The lines after it still run.
        EXPECT_EQ(r.lines({"\"command\":\"INIT\",\"ok\":true"}).size(), 1u) << r.out;
    }
    // help and comments are no failure.
    const qv::test::RunResult fine =
        qv::test::run_workbench({"-i", "--json", path}, "help\n# a comment\n\nactions\n");
    EXPECT_EQ(fine.status, 0) << fine.out;
}
