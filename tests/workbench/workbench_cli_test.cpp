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

namespace {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;
};

// bus: the workbench's DBUS_SYSTEM_BUS_ADDRESS; empty: the test's.
RunResult run_workbench(std::vector<std::string> args, const char *bus = nullptr)
{
    args.insert(args.begin(), QV_WORKBENCH_BINARY);
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                      G_SUBPROCESS_FLAGS_STDERR_PIPE));
    g_subprocess_launcher_setenv(launcher, "LC_ALL", "C.UTF-8", TRUE);
    if (bus)
        g_subprocess_launcher_setenv(launcher, "DBUS_SYSTEM_BUS_ADDRESS", bus, TRUE);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
    RunResult run;
    if (!process) {
        ADD_FAILURE() << error->message;
        return run;
    }
    g_autofree char *out = nullptr;
    g_autofree char *err = nullptr;
    if (!g_subprocess_communicate_utf8(process, nullptr, nullptr, &out, &err, &error)) {
        ADD_FAILURE() << error->message;
        return run;
    }
    run.out = out ? out : "";
    run.err = err ? err : "";
    run.status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
    return run;
}

// The options of --help's lines "  -x, --name=VALUE   ...": "-x" and "--name".
std::set<std::string> help_options(const std::string &help)
{
    std::set<std::string> options;
    g_auto(GStrv) lines = g_strsplit(help.c_str(), "\n", -1);
    g_autoptr(GRegex) regex =
        g_regex_new("^  (-[a-zA-Z?], )?(--[a-z][a-z-]*)", G_REGEX_DEFAULT, G_REGEX_MATCH_DEFAULT,
                    nullptr);
    for (char **line = lines; *line; ++line) {
        g_autoptr(GMatchInfo) match = nullptr;
        if (!g_regex_match(regex, *line, G_REGEX_MATCH_DEFAULT, &match))
            continue;
        g_autofree char *short_form = g_match_info_fetch(match, 1);
        g_autofree char *long_form = g_match_info_fetch(match, 2);
        if (short_form && *short_form)
            options.insert(std::string(short_form, 2));
        options.insert(long_form);
    }
    return options;
}

} // namespace

TEST(WorkbenchCli, EveryOptionOfHelpIsInTheReadme)
{
    const RunResult r = run_workbench({"--help"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("quorvale-workbench [OPTION…] ACTION-FILE"), std::string::npos) << r.out;
    for (const char *piece : {"130 after Ctrl-C", "143 after SIGTERM", "delay METHOD DURATION",
                              "actions, quit", "README.md"})
        EXPECT_NE(r.out.find(piece), std::string::npos) << piece;
    g_autofree char *readme = nullptr;
    ASSERT_TRUE(g_file_get_contents(QV_README, &readme, nullptr, nullptr));
    const std::set<std::string> options = help_options(r.out);
    EXPECT_GT(options.size(), 10u) << r.out;
    for (const std::string &option : options) {
        if (option == "-h" || option == "--help" || option == "--help-all")
            continue;
        EXPECT_NE(std::string(readme).find("`" + option), std::string::npos)
            << option << " is in --help but not in README.md";
    }
}

TEST(WorkbenchCli, VersionNamesTheVersionAndThePluginFile)
{
    const RunResult r = run_workbench({"--version"});
    EXPECT_EQ(r.status, 0) << r.err;
    g_autofree char *plugin = g_canonicalize_filename(QV_PLUGIN, nullptr);
    EXPECT_TRUE(g_str_has_prefix(r.out.c_str(), "quorvale-workbench " QV_VERSION " ")) << r.out;
    EXPECT_NE(r.out.find(std::string("\nplugin: ") + plugin + "\n"), std::string::npos) << r.out;

    const RunResult missing = run_workbench({"--version", "--plugin", "/nonexistent/lib.so"});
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
    const RunResult check = run_workbench({"--check", path});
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

    const RunResult strict = run_workbench({"--check", "--strict", path});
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
    ASSERT_NE(address, nullptr);
    qv::test::TempDir dir("qv-wb-cli-XXXXXX");
    const std::string path = dir.sub("a.ini");
    ASSERT_TRUE(g_file_set_contents(
        path.c_str(), "[action a]\nbuffertype = Storage\nscript = init => ok; validate => error\n",
        -1, nullptr));
    const RunResult r = run_workbench({"--json", "--bus-address", address, path},
                                      "unix:path=/nonexistent/bus");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("\"command\":\"INIT\",\"ok\":true"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("com.vexa.Streamer"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("faults are refused"), std::string::npos) << r.out;
}
