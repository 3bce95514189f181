// The workbench's command line: --help agrees with the README and fits in 80
// columns in its groups, the manual page, the bash completion and the
// README's table are made from the same options, --version names the version
// and the plugin file, --check and --strict on a file with guessed keys,
// --color, SIGHUP, standard input as the file, and --bus-address named.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <signal.h>

#include "tests/support/temp_dir.h"
#include "tests/workbench/terminal.h"
#include "tests/workbench/workbench_process.h"

namespace {

using qv::test::run_workbench;
using qv::test::RunResult;
using qv::test::Terminal;

// Help texts in a locale of known spelling.
RunResult run_workbench_c(std::vector<std::string> args, const qv::test::Environment &env = {})
{
    // LC_ALL stands first and the caller's entries follow in the order given; a name given twice
    // is not merged here. Standard input is empty for every run made through this helper.
    qv::test::Environment all = {{"LC_ALL", "C.UTF-8"}};
    all.insert(all.end(), env.begin(), env.end());
    return run_workbench(std::move(args), "", all);
}

// The options of --help's lines "  -x, --name=VALUE   ...": "-x" and "--name".
std::set<std::string> help_options(const std::string &help)
{
    // A set, so an option that --help lists twice counts once.
    std::set<std::string> options;
    g_auto(GStrv) lines = g_strsplit(help.c_str(), "\n", -1);
    // The anchor and the two blanks pass over the group headings and the deeper-indented
    // continuation lines. The long name ends at the first character that is neither a lower-case
    // letter nor a dash, so "  -x, --name=VALUE" gives "-x, " and "--name".
    g_autoptr(GRegex) regex =
        g_regex_new("^  (-[a-zA-Z?], )?(--[a-z][a-z-]*)", G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT,
                    nullptr);
    for (char **line = lines; *line; ++line) {
        g_autoptr(GMatchInfo) match = nullptr;
        // GLib fills in match even when the line does not match, so it is declared inside the loop
        // and freed on each pass. It refers to *line, which lines keeps alive.
        if (!g_regex_match(regex, *line, G_REGEX_MATCH_DEFAULT, &match))
            continue;
        // Group 1 is optional: for an option with only a long form the fetch gives an empty string
        // or null, and both are tested below.
        g_autofree char *short_form = g_match_info_fetch(match, 1);
        g_autofree char *long_form = g_match_info_fetch(match, 2);
        // The group holds "-x, " with its comma and blank; the first two characters are the
        // option.
        if (short_form && *short_form)
            options.insert(std::string(short_form, 2));
        options.insert(long_form);
    }
    return options;
}

} // namespace

TEST(WorkbenchCli, EveryOptionOfHelpIsInTheReadme)
{
    const RunResult r = run_workbench_c({"--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("quorvale-workbench [OPTION…] ACTION-FILE"), std::string::npos) << r.out;
    for (const char *piece : {"130 after Ctrl-C", "143 after SIGTERM", "delay METHOD DURATION",
                              "actions, quit", "README.md"})
        EXPECT_NE(r.out.find(piece), std::string::npos) << piece;
    g_autofree char *readme = nullptr;
    ASSERT_TRUE(g_file_get_contents(QV_README, &readme, nullptr, nullptr));
    const std::set<std::string> options = help_options(r.out);
    // Guards the loop below: were the layout of --help to change so that the pattern matched
    // nothing, the empty set would pass unnoticed.
    EXPECT_GT(options.size(), 10u) << r.out;
    for (const std::string &option : options) {
        if (option == "-h" || option == "--help" || option == "--help-all")
            continue;
        // The backtick opens a code span in the README. The span is left open here, so that
        // "`--color" is also found in "`--color=WHEN`".
        EXPECT_NE(std::string(readme).find("`" + option), std::string::npos)
            << option << " is in --help but not in README.md";
    }
}

TEST(WorkbenchCli, VersionNamesTheVersionAndThePluginFile)
{
    const RunResult r = run_workbench_c({"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Makes the path absolute against the current directory and drops "." and "..", as --version
    // is expected to print it.
    g_autofree char *plugin = g_canonicalize_filename(QV_PLUGIN, nullptr);
    // The blank after the version closes it: a longer version that merely begins with QV_VERSION
    // does not pass.
    EXPECT_TRUE(g_str_has_prefix(r.out.c_str(), "quorvale-workbench " QV_VERSION " ")) << r.out;
    EXPECT_NE(r.out.find(std::string("\nplugin: ") + plugin + "\n"), std::string::npos) << r.out;

    // With a plugin that cannot be loaded the status is 2, yet the reason is looked for on
    // standard output, in the place where the plugin's path would stand.
    const RunResult missing = run_workbench_c({"--version", "--plugin", "/nonexistent/lib.so"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.out.find("plugin: cannot load the plugin"), std::string::npos)
        << missing.out;
}

TEST(WorkbenchCli, CheckNamesGuessedKeysWithHintsAndStrictRefusesTheFile)
{
    qv::test::TempDir dir("qv-wb-cli-XXXXXX");
    const std::string path = dir.sub("mail.ini");
    ASSERT_TRUE(g_file_set_contents(path.c_str(),
                                    "[action mail]\nbuffertype = SMTP\n"
                                    "[parameters mail]\nsmtp_server = mail.example.com\n"
                                    "smtp_port = 465\nrecipients = a@example.com\n"
                                    "encryption = ssl\n",
                                    -1, nullptr));
    const RunResult check = run_workbench_c({"--check", path});
    EXPECT_EQ(check.status, 0) << check.err;
    const std::string unknown = ": unknown key: neither the plugin nor the buffer service reads it";
    EXPECT_EQ(check.err,
              "quorvale-workbench: warning: " + path + ":4: [parameters mail] smtp_server" +
                  unknown + " (did you mean 'host'?)\n" +
                  "quorvale-workbench: warning: " + path + ":5: [parameters mail] smtp_port" +
                  unknown + " (did you mean 'port'?)\n" +
                  "quorvale-workbench: warning: " + path + ":6: [parameters mail] recipients" +
                  unknown + " (did you mean 'email_to'?)\n");
    EXPECT_NE(check.out.find("encryption=ssl"), std::string::npos) << check.out;

    // The same file and the same three warnings, but --strict turns status 0 into 2 and leaves
    // standard output empty.
    const RunResult strict = run_workbench_c({"--check", "--strict", path});
    EXPECT_EQ(strict.status, 2);
    EXPECT_EQ(strict.out, "");
    EXPECT_NE(strict.err.find(path + ": refused: 3 warnings (--strict)\n"), std::string::npos)
        << strict.err;
}

TEST(WorkbenchCli, BusAddressIsTheSystemBusOfTheRun)
{
    // The test's private bus, where no buffer service runs, given by address
    // while the environment names a bus that does not exist.
    const char *address = g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    // Fatal, because the address is made into a std::string further down, which a null pointer
    // would break.
    ASSERT_NE(address, nullptr);
    qv::test::TempDir dir("qv-wb-cli-XXXXXX");
    const std::string path = dir.sub("a.ini");
    // The script expects validate to fail, so the run can end with status 0 although no service is
    // there to answer.
    ASSERT_TRUE(g_file_set_contents(
        path.c_str(), "[action a]\nbuffertype = Storage\nscript = init => ok; validate => error\n",
        -1, nullptr));
    // The environment names the dead bus and the option the live one: the run succeeds only if the
    // option wins.
    const RunResult r = run_workbench_c({"--json", "--bus-address", address, path},
                                        {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"command\":\"INIT\",\"ok\":true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("com.vexa.Streamer"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("faults are refused"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(std::string("the bus at ") + address + " (--bus-address)"),
              std::string::npos)
        << r.out;

    // Now the option itself names the dead address. The action file is the one that just ran, so
    // status 2 comes from the bus, and the message must say which option gave the address.
    const RunResult unreachable =
        run_workbench_c({"--bus-address", "unix:path=/nonexistent/bus", path});
    EXPECT_EQ(unreachable.status, 2);
    EXPECT_NE(unreachable.err.find(
                  "cannot reach the bus at unix:path=/nonexistent/bus (--bus-address): "),
              std::string::npos)
        << unreachable.err;
}

namespace {

// A file that cannot be read is recorded as a failure, but the test goes on with an empty string;
// callers need no null check.
std::string file_text(const char *path)
{
    g_autofree char *text = nullptr;
    EXPECT_TRUE(g_file_get_contents(path, &text, nullptr, nullptr)) << path;
    return text ? text : "";
}

// Runs a shell command line; its standard output.
std::string shell(const std::string &command, int *status = nullptr)
{
    g_autofree char *out = nullptr;
    g_autofree char *err = nullptr;
    int wait_status = 0;
    // The command is one argument to bash -c, so its quoting and expansion are left to bash, and
    // paths put into it must be quoted by the caller.
    const char *argv[] = {"bash", "-c", command.c_str(), nullptr};
    g_autoptr(GError) error = nullptr;
    // True means only that bash was started and waited for. How the command ended is in
    // wait_status, which is raw and has to be decoded below.
    const bool ran = g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_SEARCH_PATH,
                                  nullptr, nullptr, &out, &err, &wait_status, &error);
    EXPECT_TRUE(ran) << (error ? error->message : "");
    // Any failure, a signal included, is reduced to 1. Callers that pass no status do not learn of
    // it.
    if (status)
        *status = g_spawn_check_wait_status(wait_status, nullptr) ? 0 : 1;
    // Any text on standard error fails the test; a command whose warnings are to be examined must
    // redirect them with 2>&1.
    EXPECT_TRUE(!err || !*err) << err;
    return out ? out : "";
}

// Writes an action file with the single action rec. The name rec.ini is fixed, so a second call
// for the same directory replaces the first file.
std::string storage_file(const qv::test::TempDir &dir, const std::string &script)
{
    const std::string path = dir.sub("rec.ini");
    EXPECT_TRUE(g_file_set_contents(
        path.c_str(),
        ("[action rec]\nbuffertype = Storage\nscript = " + script +
         "\n[parameters rec]\nstorage_id = SD\n")
            .c_str(),
        -1, nullptr));
    return path;
}

} // namespace

TEST(WorkbenchCli, HelpFitsInEightyColumnsInItsGroups)
{
    const RunResult r = run_workbench_c({"--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    g_auto(GStrv) lines = g_strsplit(r.out.c_str(), "\n", -1);
    // Counts characters, not bytes: the "…" of the usage line is three bytes in UTF-8 but one
    // column.
    for (char **line = lines; *line; ++line)
        EXPECT_LE(g_utf8_strlen(*line, -1), 80) << *line;
    size_t at = 0;
    for (const char *group :
         {"\nRun options:\n", "\nOutput options:\n", "\nBus and device options:\n",
          "\nInformation:\n", "\nSteps of a script"}) {
        // The search starts at the heading found before, so a heading that stands earlier than its
        // predecessor counts as missing. The leading newline in each piece ties it to the start of
        // a line.
        const size_t found = r.out.find(group, at);
        EXPECT_NE(found, std::string::npos) << group << " missing or out of order\n" << r.out;
        // After a missing heading the position stays, so that the remaining ones are still
        // checked.
        at = found == std::string::npos ? at : found;
    }
    for (const char *option : {"--color=WHEN", "--trace=FILE", "--plot=FILE", "-h, --help"})
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    // The generator of the documents is no option a user is shown.
    EXPECT_EQ(r.out.find("print-doc"), std::string::npos);
    const RunResult unknown = run_workbench_c({"--colour=never", "x.ini"});
    EXPECT_EQ(unknown.status, 2);
    EXPECT_NE(unknown.err.find("--colour"), std::string::npos) << unknown.err;
}

TEST(WorkbenchCli, ManualPageCompletionAndReadmeAreMadeFromTheOptions)
{
    const std::pair<const char *, const char *> documents[] = {
        {"man", QV_MAN_PAGE}, {"bash", QV_COMPLETION}};
    for (const auto &[kind, path] : documents) {
        const RunResult r = run_workbench_c({std::string("--print-doc=") + kind});
        ASSERT_EQ(r.status, 0) << r.err;
        // Compared byte for byte: a changed option or help text fails here until the stored
        // document is generated again.
        EXPECT_EQ(r.out, file_text(path))
            << path << " is not what the options make: quorvale-workbench --print-doc=" << kind
            << " > " << path << " (tools/update-workbench-docs)";
    }
    const RunResult table = run_workbench_c({"--print-doc=readme"});
    const std::string readme = file_text(QV_README);
    const std::string begin = "<!-- options: quorvale-workbench --print-doc=readme -->\n";
    const size_t from = readme.find(begin);
    const size_t to = readme.find("<!-- end of options -->");
    // Must be fatal: with a marker missing, the offsets below would be computed from npos.
    ASSERT_TRUE(from != std::string::npos && to != std::string::npos) << "README.md: no table";
    // Takes what lies between the two markers. The first marker is 56 characters with its newline,
    // so with from = 100 and to = 500 the table starts at 156 and is 344 long.
    EXPECT_EQ(readme.substr(from + begin.size(), to - from - begin.size()), table.out)
        << "README.md's table of options is not what the options make";
    EXPECT_EQ(run_workbench_c({"--print-doc=pdf"}).status, 2);

    // The manual page as man renders it, when the machine has groff.
    g_autofree char *groff = g_find_program_in_path("groff");
    if (groff) {
        int status = 0;
        // -ww turns on groff's warnings and -z drops the rendered page, so whatever is printed is
        // a complaint. 2>&1 brings it into the returned text, as shell() itself fails on standard
        // error.
        const std::string page =
            shell(std::string("groff -man -Tutf8 -ww -z ") + QV_MAN_PAGE + " 2>&1", &status);
        EXPECT_EQ(page, "") << "groff warns about the manual page";
    }
}

TEST(WorkbenchCli, BashCompletesOptionsTheirValuesAndActionFiles)
{
    qv::test::TempDir dir("qv-wb-cli-XXXXXX");
    // One name ending in .ini and one that does not, to tell the completion of action files from
    // that of any file.
    ASSERT_TRUE(g_file_set_contents(dir.sub("front.ini").c_str(), "", -1, nullptr));
    ASSERT_TRUE(g_file_set_contents(dir.sub("notes.txt").c_str(), "", -1, nullptr));
    // COMP_WORDS as bash splits the line (--color=al is three words).
    const std::pair<const char *, const char *> cases[] = {
        {"quorvale-workbench --co", "--color=\n"},
        {"quorvale-workbench --tr", "--trace=\n"},
        {"quorvale-workbench --js", "--json\n"},
        {"quorvale-workbench --color = al", "always\n"},
        {"quorvale-workbench --color n", "never\n"},
        {"quorvale-workbench --json fr", "front.ini\n"},
        {"quorvale-workbench no", ""},          // not an action file
        {"quorvale-workbench --trace no", "notes.txt\n"}, // any file
        {"quorvale-workbench --deadline 5", ""},
    };
    for (const auto &[line, expected] : cases) {
        // The cd makes these two files the candidates. The line goes in unquoted, so bash splits
        // it at blanks, and the word to complete is the last: "quorvale-workbench --color = al"
        // has four words and COMP_CWORD 3.
        const std::string command = "cd '" + dir.path() + "' && source '" QV_COMPLETION
                                    "' && COMP_WORDS=(" + line +
                                    ") && COMP_CWORD=$((${#COMP_WORDS[@]} - 1)) && "
                                    "_quorvale_workbench && printf '%s\\n' \"${COMPREPLY[@]}\"";
        std::string out = shell(command);
        // With an empty COMPREPLY printf still prints its format once, a lone newline, which here
        // means no completion.
        if (out == "\n")
            out.clear();
        EXPECT_EQ(out, expected) << line;
    }
}

TEST(WorkbenchCli, ColourFollowsColorNoColorAndTerm)
{
    qv::test::TempDir dir("qv-wb-cli-XXXXXX");
    const std::string path = storage_file(dir, "init => ok");
    struct Case {
        const char *color;
        const char *no_color;
        const char *term;
        bool coloured;
    };
    // An empty NO_COLOR counts as not set. The fourth row has both NO_COLOR and a dumb terminal
    // against it and is still coloured, since always overrides them; the last shows never winning
    // on a capable terminal.
    const Case cases[] = {
        {"auto", "", "xterm", true},      {"auto", "1", "xterm", false},
        {"auto", "", "dumb", false},      {"always", "1", "dumb", true},
        {"never", "", "xterm", false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.color) + " NO_COLOR=" + c.no_color + " TERM=" + c.term);
        Terminal::Options options;
        options.env = {{"NO_COLOR", c.no_color}, {"TERM", c.term}};
        Terminal term({std::string("--color=") + c.color, path}, dir.sub("state"), options);
        ASSERT_TRUE(term.started());
        // The run is ended before the screen is examined, so the checks below see all of its
        // output.
        EXPECT_EQ(term.finish(), 0) << term.screen();
        EXPECT_NE(term.screen().find("INIT     ok"), std::string::npos) << term.screen();
        // Compares two booleans, so a row fails both when the green is missing and when it appears
        // unasked. The plain text is checked first, as otherwise a run without the line would pass
        // for an uncoloured one.
        EXPECT_EQ(term.screen().find("\033[32mINIT     ok") != std::string::npos, c.coloured)
            << term.screen();
    }
    // Into a pipe only when asked.
    EXPECT_NE(run_workbench_c({"--color=always", path}).out.find("\033[32m"), std::string::npos);
    // Without --color no escape sequence of any kind may reach a pipe, not only no green.
    EXPECT_EQ(run_workbench_c({path}).out.find("\033["), std::string::npos);
    const RunResult wrong = run_workbench_c({"--color=sometimes", path});
    EXPECT_EQ(wrong.status, 2);
    EXPECT_NE(wrong.err.find("--color takes auto, always or never, not 'sometimes'"),
              std::string::npos)
        << wrong.err;
}

TEST(WorkbenchCli, HangUpEndsTheRunAsTerminateDoesWithTheSummaryAndNothingLeft)
{
    qv::test::TempDir dir("qv-wb-cli-XXXXXX");
    const std::string path = storage_file(dir, "init => ok; wait 30s");
    Terminal term({path}, dir.sub("state"));
    ASSERT_TRUE(term.started());
    // The signal must come while the script waits: by then init has reported, which gives the one
    // report and the one met expectation in the summary.
    ASSERT_TRUE(term.wait_for("rec        > wait 30s")) << term.screen();
    // Sent to the workbench's process alone, not to its group.
    kill(term.pid(), SIGHUP);
    // 128 plus the number of the signal, and SIGHUP is 1.
    EXPECT_EQ(term.finish(), 129) << term.screen();
    EXPECT_NE(term.screen().find("hung up: the scripts stop here"), std::string::npos)
        << term.screen();
    EXPECT_NE(term.screen().find("summary    reports: 1, expectations met: 1"), std::string::npos)
        << term.screen();
    std::smatch removed;
    // The match keeps iterators into the string it searched, so the screen is held in a variable
    // that lives as long as removed is used.
    const std::string screen = term.screen();
    ASSERT_TRUE(std::regex_search(screen, removed, std::regex("work directory (\\S+) removed")))
        << screen;
    EXPECT_FALSE(g_file_test(removed[1].str().c_str(), G_FILE_TEST_EXISTS)) << removed[1];
}

TEST(WorkbenchCli, ADashReadsTheActionFileFromStandardInput)
{
    // Calls run_workbench directly, since run_workbench_c leaves no way to give standard input.
    const RunResult r =
        run_workbench({"-"}, "[action rec]\nbuffertype = Storage\nscript = init => ok\n"
                             "[parameters rec]\nstorage_id = SD\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("started "), std::string::npos);
    EXPECT_NE(r.out.find(": (standard input)\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("INIT     ok"), std::string::npos) << r.out;

    // The section has no buffertype, so the check refuses it; the error names standard input where
    // a path would stand, with the line number after it.
    const RunResult bad = run_workbench({"--check", "-"}, "[action rec]\n");
    EXPECT_EQ(bad.status, 2);
    EXPECT_NE(bad.err.find("(standard input):1: [action rec]"), std::string::npos) << bad.err;

    // The prompt reads standard input: the file cannot come from it too.
    const RunResult both = run_workbench({"-i", "-"}, "[action rec]\n");
    EXPECT_EQ(both.status, 2);
    EXPECT_NE(both.err.find("-i reads steps from standard input"), std::string::npos) << both.err;
}

TEST(WorkbenchCli, TheReadmesBusPolicyExampleRunsOnADesktop)
{
    // The README's line, with the build tree and the examples where the
    // tests have them.
    const std::string readme = file_text(QV_README);
    const std::string example =
        "build/tools/quorvale-workbench --bus-policy build/policy/desktop "
        "examples/local-recording.ini";
    // The example itself is not executed, only looked for. When the README's line changes, the
    // arguments below have to be changed with it.
    ASSERT_NE(readme.find(example), std::string::npos) << "the README's example changed";
    // The same option and file as in the example, with the two directories taken from the build's
    // definitions in place of the relative paths.
    const RunResult r =
        run_workbench_c({"--bus-policy", QV_DESKTOP_POLICY_DIR, QV_EXAMPLES_DIR "/local-recording.ini"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("clips delivered: 1"), std::string::npos) << r.out;
}
