// The workbench's command line: --help agrees with the README, --version
// names the version and the plugin file, --check and --strict on a file
// with guessed keys.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/workbench/workbench_process.h"

namespace {

using qv::test::run_workbench;
using qv::test::RunResult;

// Help texts in a locale of known spelling.
RunResult run_workbench_c(std::vector<std::string> args, const qv::test::Environment &env = {})
{
    // The UTF-8 locale matters for more than the language: the usage line that a test looks for
    // contains "…", which has to reach the output unchanged. The caller's variables follow this
    // one.
    qv::test::Environment all = {{"LC_ALL", "C.UTF-8"}};
    all.insert(all.end(), env.begin(), env.end());
    return run_workbench(std::move(args), "", all);
}

// The options of --help's lines "  -x, --name=VALUE   ...": "-x" and "--name".
std::set<std::string> help_options(const std::string &help)
{
    std::set<std::string> options;
    g_auto(GStrv) lines = g_strsplit(help.c_str(), "\n", -1);
    // Group 1 is the optional short form with its comma and blank, group 2 the long name. "  -x,
    // --name=VALUE" gives "-x, " and "--name", since "=" is not in the second group's set.
    // Anchoring at two blanks leaves out options mentioned within a description.
    g_autoptr(GRegex) regex =
        g_regex_new("^  (-[a-zA-Z?], )?(--[a-z][a-z-]*)", G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT,
                    nullptr);
    for (char **line = lines; *line; ++line) {
        g_autoptr(GMatchInfo) match = nullptr;
        if (!g_regex_match(regex, *line, G_REGEX_MATCH_DEFAULT, &match))
            continue;
        g_autofree char *short_form = g_match_info_fetch(match, 1);
        g_autofree char *long_form = g_match_info_fetch(match, 2);
        // A line without a short form gives an empty or null group 1. Otherwise its first two
        // characters are the option, without the ", ".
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
    // Guards the loop below: if the layout of the help changed and the pattern matched nothing,
    // the loop would pass without checking anything.
    EXPECT_GT(options.size(), 10u) << r.out;
    for (const std::string &option : options) {
        // GLib's option parser adds these by itself, so the README need not list them.
        if (option == "-h" || option == "--help" || option == "--help-all")
            continue;
        // Only the opening backtick is part of the search, so the README may write the option with
        // its value, as in `--name=VALUE`.
        EXPECT_NE(std::string(readme).find("`" + option), std::string::npos)
            << option << " is in --help but not in README.md";
    }
}

TEST(WorkbenchCli, VersionNamesTheVersionAndThePluginFile)
{
    const RunResult r = run_workbench_c({"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The program prints an absolute path, so a relative QV_PLUGIN is made absolute before the two
    // are compared.
    g_autofree char *plugin = g_canonicalize_filename(QV_PLUGIN, nullptr);
    // The blank after the version makes the match complete: without it, 1.2 would also accept
    // 1.20.
    EXPECT_TRUE(g_str_has_prefix(r.out.c_str(), "quorvale-workbench " QV_VERSION " ")) << r.out;
    EXPECT_NE(r.out.find(std::string("\nplugin: ") + plugin + "\n"), std::string::npos) << r.out;

    // A plugin that can't be loaded gives status 2, yet the reason stands on standard output,
    // where the path would be.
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
    // The whole of standard error is compared, so the order of the warnings counts and encryption,
    // a known key, must not cause a fourth.
    EXPECT_EQ(check.err,
              "quorvale-workbench: warning: " + path + ":4: [parameters mail] smtp_server" +
                  unknown + " (did you mean 'host'?)\n" +
                  "quorvale-workbench: warning: " + path + ":5: [parameters mail] smtp_port" +
                  unknown + " (did you mean 'port'?)\n" +
                  "quorvale-workbench: warning: " + path + ":6: [parameters mail] recipients" +
                  unknown + " (did you mean 'email_to'?)\n");
    EXPECT_NE(check.out.find("encryption=ssl"), std::string::npos) << check.out;

    // The same three warnings that left the status at 0 now refuse the file, and nothing may be
    // printed on standard output.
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
    // Has to stop the test here, because a null pointer can't become one of the string arguments
    // below.
    ASSERT_NE(address, nullptr);
    qv::test::TempDir dir("qv-wb-cli-XXXXXX");
    const std::string path = dir.sub("a.ini");
    ASSERT_TRUE(g_file_set_contents(
        path.c_str(), "[action a]\nbuffertype = Storage\nscript = init => ok; validate => error\n",
        -1, nullptr));
    // The two addresses differ on purpose: the run can reach a bus only if the option wins over
    // the environment.
    const RunResult r = run_workbench_c({"--json", "--bus-address", address, path},
                                        {{"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus"}});
    // VALIDATE fails in this run, but the script expects that error, so the status is still 0.
    // INIT succeeds even without the service.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"command\":\"INIT\",\"ok\":true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("com.vexa.Streamer"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("faults are refused"), std::string::npos) << r.out;
}
