// The workbench binary run on action files: exit status, reports, failures
// and clips as its JSON lines give them, the prompt, masking, refusals
// without the embedded environment, and bad files.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <string>
#include <vector>

namespace {

struct RunResult {
    int status = -1;
    std::string out;
    std::string err;

    // The lines of standard output that contain every piece.
    std::vector<std::string> lines(std::initializer_list<const char *> pieces) const
    {
        std::vector<std::string> found;
        size_t pos = 0;
        while (pos < out.size()) {
            size_t end = out.find('\n', pos);
            if (end == std::string::npos)
                end = out.size();
            const std::string line = out.substr(pos, end - pos);
            bool all = true;
            for (const char *p : pieces)
                all = all && line.find(p) != std::string::npos;
            if (all)
                found.push_back(line);
            pos = end + 1;
        }
        return found;
    }
};

// Runs the workbench with args, input on its standard input.
RunResult run_workbench(std::vector<std::string> args, const std::string &input = "")
{
    args.insert(args.begin(), QV_WORKBENCH_BINARY);
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    argv.push_back(nullptr);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) process = g_subprocess_newv(
        argv.data(),
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                      G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                      G_SUBPROCESS_FLAGS_STDERR_PIPE),
        &error);
    RunResult run;
    if (!process) {
        ADD_FAILURE() << error->message;
        return run;
    }
    g_autofree char *out = nullptr;
    g_autofree char *err = nullptr;
    if (!g_subprocess_communicate_utf8(process, input.c_str(), nullptr, &out, &err, &error)) {
        ADD_FAILURE() << error->message;
        return run;
    }
    run.out = out ? out : "";
    run.err = err ? err : "";
    run.status = g_subprocess_get_if_exited(process) ? g_subprocess_get_exit_status(process) : -1;
    return run;
}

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
                                "a wait 10\nquit\na init\n");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.lines({"\"event\":\"report\"", "\"action\":\"a\"", "\"INIT\""}).size(), 1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"report\"", "\"action\":\"b\"", "\"VALIDATE\""}).size(), 1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"who\":\"prompt\"", "name the action first (a, b)"}).size(), 1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"who\":\"prompt\"", "'bogus' is neither an action"}).size(), 1u)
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

TEST_F(WorkbenchRun, SystemBusRefusesFaultsAndRunsTheHostCommands)
{
    // The system bus here is the test process's private bus, where no
    // buffer service runs.
    const std::string path = file("[action a]\nbuffertype = Storage\n"
                                  "script = unplug; crash; init => ok; validate => error\n");
    const RunResult r = run_workbench({"--json", "--system-bus", path});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(r.lines({"\"event\":\"failure\"", "\"index\":1", "need the device stand-ins",
                       "not used with --system-bus"})
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"failure\"", "\"index\":2",
                       "need the buffer service simulator", "not used with --system-bus"})
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"report\"", "\"INIT\"", "\"ok\":true"}).size(), 1u) << r.out;
    // Nothing owns the service's name on this bus.
    EXPECT_EQ(r.lines({"\"event\":\"report\"", "\"VALIDATE\"", "\"ok\":false",
                       "com.vexa.Streamer"})
                  .size(),
              1u)
        << r.out;
    EXPECT_EQ(r.lines({"\"event\":\"summary\"", "\"met\":2", "\"failures\":2"}).size(), 1u)
        << r.out;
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
