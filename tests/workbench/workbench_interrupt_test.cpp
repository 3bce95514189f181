// The workbench interrupted as a shell's job is: it runs in a process group
// of its own and the terminal's SIGINT goes to the whole group. The first
// signal stops the scripts and still lists what was delivered, a second
// one exits at once, and at the prompt Ctrl-C only clears the line.
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/case_table.h"
#include "tests/support/temp_dir.h"
#include "tests/workbench/terminal.h"

namespace {

// What /proc says of a process: its parent, its process group and its state.
struct ProcStat {
    pid_t ppid = 0;
    pid_t pgrp = 0;
    char state = 0;
};

std::optional<ProcStat> proc_stat(pid_t pid)
{
    g_autofree char *text = nullptr;
    const std::string path = "/proc/" + std::to_string(pid) + "/stat";
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return std::nullopt;
    // "pid (comm) state ppid pgrp ...": comm may hold blanks and parentheses.
    const char *after = strrchr(text, ')');
    ProcStat s;
    if (!after || sscanf(after + 1, " %c %d %d", &s.state, &s.ppid, &s.pgrp) != 3)
        return std::nullopt;
    return s;
}

std::vector<pid_t> children_of(pid_t parent)
{
    std::vector<pid_t> found;
    GDir *dir = g_dir_open("/proc", 0, nullptr);
    while (const char *name = dir ? g_dir_read_name(dir) : nullptr) {
        const pid_t pid = static_cast<pid_t>(atoi(name));
        if (pid > 0)
            if (auto s = proc_stat(pid); s && s->ppid == parent)
                found.push_back(pid);
    }
    if (dir)
        g_dir_close(dir);
    return found;
}

bool gone(pid_t pid)
{
    auto s = proc_stat(pid);
    return !s || s->state == 'Z' || (kill(pid, 0) == -1 && errno == ESRCH);
}

void own_group(gpointer)
{
    setpgid(0, 0);
}

// The workbench started in a process group of its own, as a shell starts a
// job, its output read line by line.
class Job {
  public:
    explicit Job(std::vector<std::string> args)
    {
        args.insert(args.begin(), QV_WORKBENCH_BINARY);
        std::vector<const char *> argv;
        for (const std::string &a : args)
            argv.push_back(a.c_str());
        argv.push_back(nullptr);
        g_autoptr(GSubprocessLauncher) launcher = g_subprocess_launcher_new(
            static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE |
                                          G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                          G_SUBPROCESS_FLAGS_STDERR_PIPE));
        g_subprocess_launcher_set_child_setup(launcher, own_group, nullptr, nullptr);
        g_autoptr(GError) error = nullptr;
        process_ = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
        if (!process_)
            ADD_FAILURE() << error->message;
        else {
            out_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
            err_ = g_data_input_stream_new(g_subprocess_get_stderr_pipe(process_));
        }
    }
    ~Job()
    {
        if (process_) {
            if (!exited_)
                g_subprocess_force_exit(process_);
            g_subprocess_wait(process_, nullptr, nullptr);
            g_object_unref(out_);
            g_object_unref(err_);
            g_object_unref(process_);
        }
    }
    Job(const Job &) = delete;
    Job &operator=(const Job &) = delete;

    bool started() const { return process_ != nullptr; }
    pid_t pid() const { return static_cast<pid_t>(atoi(g_subprocess_get_identifier(process_))); }

    // Reads standard output up to a line holding piece; false at its end.
    bool read_until(const std::string &piece) { return read_from(out_, piece, &out_text_); }
    bool read_stderr_until(const std::string &piece) { return read_from(err_, piece, &err_text_); }

    // SIGINT or SIGTERM to the whole group, as the terminal sends it.
    void signal_group(int signo) { ASSERT_EQ(kill(-pid(), signo), 0); }

    void write_input(const std::string &text)
    {
        GOutputStream *in = g_subprocess_get_stdin_pipe(process_);
        ASSERT_TRUE(g_output_stream_write_all(in, text.data(), text.size(), nullptr, nullptr,
                                              nullptr));
        g_output_stream_close(in, nullptr, nullptr);
    }

    // Reads the rest of both outputs and returns the exit status (-1 when a
    // signal ended it).
    int finish()
    {
        read_until("\x01never");
        read_stderr_until("\x01never");
        g_subprocess_wait(process_, nullptr, nullptr);
        exited_ = true;
        return g_subprocess_get_if_exited(process_) ? g_subprocess_get_exit_status(process_) : -1;
    }

    const std::string &out() const { return out_text_; }
    const std::string &err() const { return err_text_; }

  private:
    static bool read_from(GDataInputStream *stream, const std::string &piece, std::string *text)
    {
        for (;;) {
            gsize length = 0;
            g_autofree char *line = g_data_input_stream_read_line(stream, &length, nullptr, nullptr);
            if (!line)
                return false;
            *text += std::string(line, length) + "\n";
            if (std::string(line).find(piece) != std::string::npos)
                return true;
        }
    }

    GSubprocess *process_ = nullptr;
    GDataInputStream *out_ = nullptr;
    GDataInputStream *err_ = nullptr;
    bool exited_ = false;
    std::string out_text_, err_text_;
};

// The work directory named in the last note about it.
std::string removed_work_dir(const std::string &out)
{
    const std::string marker = "work directory ";
    const size_t at = out.rfind(marker);
    if (at == std::string::npos)
        return "";
    const size_t end = out.find(' ', at + marker.size());
    return out.substr(at + marker.size(), end - at - marker.size());
}

using RunVersion = std::string;

// What --version prints.
RunVersion run_version()
{
    g_autofree char *out = nullptr;
    const char *argv[] = {QV_WORKBENCH_BINARY, "--version", nullptr};
    g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr,
                 &out, nullptr, nullptr, nullptr);
    return out ? out : "";
}

std::string action_file(const qv::test::TempDir &dir, const std::string &text)
{
    const std::string path = dir.sub("action.ini");
    EXPECT_TRUE(g_file_set_contents(path.c_str(), text.c_str(), -1, nullptr));
    return path;
}

} // namespace

TEST(WorkbenchInterrupt, CtrlCStopsTheScriptListsTheClipAndLeavesNothing)
{
    qv::test::TempDir dir("qv-wb-int-XXXXXX");
    const std::string path = action_file(
        dir, "[action rec]\nbuffertype = Storage\n"
             "script = validate => ok; init => ok; start => ok; wait 200ms; stop => ok; "
             "start => ok; wait 30s; stop => ok\n"
             "[parameters rec]\nstorage_id = SD\n");
    Job job({"--json", path});
    ASSERT_TRUE(job.started());
    // The clip of the first START is delivered with its STOP; the second
    // START records while the signal comes.
    ASSERT_TRUE(job.read_until("\"step\":\"wait 30s\"")) << job.out() << job.err();
    const std::vector<pid_t> helpers = children_of(job.pid());
    ASSERT_EQ(helpers.size(), 2u) << "the dbus-daemon and the simulator";
    for (pid_t helper : helpers)
        EXPECT_NE(proc_stat(helper)->pgrp, job.pid()) << "helper " << helper << " in the job's group";

    job.signal_group(SIGINT);
    EXPECT_EQ(job.finish(), 130) << job.out() << job.err();
    EXPECT_NE(job.out().find("\"event\":\"clip\",\"buffer\":1"), std::string::npos) << job.out();
    EXPECT_NE(job.out().find("\"clips\":1"), std::string::npos) << job.out();
    EXPECT_NE(job.out().find("interrupted: the scripts stop here"), std::string::npos);
    EXPECT_EQ(job.out().find("cannot list the clips"), std::string::npos) << job.out();
    EXPECT_EQ(job.err(), "");
    for (pid_t helper : helpers)
        EXPECT_TRUE(gone(helper)) << "helper " << helper << " still runs";
    const std::string work_dir = removed_work_dir(job.out());
    ASSERT_TRUE(g_str_has_prefix(work_dir.c_str(), g_get_tmp_dir())) << job.out();
    EXPECT_FALSE(g_file_test(work_dir.c_str(), G_FILE_TEST_EXISTS)) << work_dir;
}

TEST(WorkbenchInterrupt, AKilledRunsWorkDirectoryGoesWithTheNextRun)
{
    qv::test::TempDir dir("qv-wb-int-XXXXXX");
    const std::string path = action_file(
        dir, "[action rec]\nbuffertype = Storage\n"
             "script = validate => ok; wait 30s\n"
             "[parameters rec]\nstorage_id = SD\n");
    std::string killed_dir;
    {
        Job job({"--json", path});
        ASSERT_TRUE(job.started());
        ASSERT_TRUE(job.read_until("\"step\":\"wait 30s\"")) << job.out() << job.err();
        killed_dir = std::string(g_get_tmp_dir()) + "/qv-workbench-" + std::to_string(job.pid());
        ASSERT_TRUE(g_file_test(killed_dir.c_str(), G_FILE_TEST_IS_DIR)) << killed_dir;
        job.signal_group(SIGKILL);
        EXPECT_EQ(job.finish(), -1);
    }
    ASSERT_TRUE(g_file_test(killed_dir.c_str(), G_FILE_TEST_IS_DIR)) << "nothing could remove it";

    const std::string next = action_file(
        dir, "[action rec]\nbuffertype = Storage\nscript = validate => ok\n"
             "[parameters rec]\nstorage_id = SD\n");
    Job job({"--json", next});
    ASSERT_TRUE(job.started());
    EXPECT_EQ(job.finish(), 0) << job.out() << job.err();
    EXPECT_FALSE(g_file_test(killed_dir.c_str(), G_FILE_TEST_EXISTS)) << killed_dir;
}

TEST(WorkbenchInterrupt, SigtermInsideASynchronousCallSaysSoAndASecondExitsAtOnce)
{
    qv::test::TempDir dir("qv-wb-int-XXXXXX");
    const std::string path = action_file(
        dir, "[action rec]\nbuffertype = Storage\n"
             "script = delay Validate 20s; validate => ok\n"
             "[parameters rec]\nstorage_id = SD\n");
    Job job({"--json", "--work-dir", dir.sub("work"), path});
    ASSERT_TRUE(job.started());
    ASSERT_TRUE(job.read_until("\"step\":\"validate => ok\"")) << job.out() << job.err();
    const std::vector<pid_t> helpers = children_of(job.pid());
    g_usleep(200 * 1000); // inside plugin_validate, which waits for the delayed answer

    job.signal_group(SIGTERM);
    EXPECT_TRUE(job.read_stderr_until("waiting for the plugin's VALIDATE call to return"))
        << job.err();
    const gint64 second = g_get_monotonic_time();
    job.signal_group(SIGTERM);
    EXPECT_EQ(job.finish(), 143) << job.out() << job.err();
    EXPECT_LT(g_get_monotonic_time() - second, 5 * G_USEC_PER_SEC);
    EXPECT_NE(job.err().find("terminated again: exiting at once"), std::string::npos) << job.err();
    // The helpers follow their parent (parent-death signal).
    for (pid_t helper : helpers) {
        for (int i = 0; i < 100 && !gone(helper); ++i)
            g_usleep(50 * 1000);
        EXPECT_TRUE(gone(helper)) << "helper " << helper << " outlived the workbench";
    }
}

TEST(WorkbenchInterrupt, CtrlCAtThePromptClearsTheLineAndTheSessionGoesOn)
{
    qv::test::TempDir dir("qv-wb-int-XXXXXX");
    const std::string path = action_file(
        dir, "[action a]\nbuffertype = Storage\n[parameters a]\nstorage_id = SD\n");
    Job job({"-i", "--json", path});
    ASSERT_TRUE(job.started());
    ASSERT_TRUE(job.read_until("\"source\":\"prompt\"")) << job.out() << job.err();
    g_usleep(300 * 1000); // the prompt waits for a line
    job.signal_group(SIGINT);
    g_usleep(300 * 1000);
    job.write_input("init => ok\nquit\n");
    EXPECT_EQ(job.finish(), 0) << job.out() << job.err();
    EXPECT_NE(job.out().find("\"command\":\"INIT\",\"ok\":true"), std::string::npos) << job.out();
    EXPECT_EQ(job.out().find("interrupted:"), std::string::npos) << job.out();
    EXPECT_NE(job.out().find("\"interrupted\":false"), std::string::npos) << job.out();
}

using qv::test::Terminal;

TEST(WorkbenchInterrupt, AtATerminalUpRecallsALineCtrlCClearsItCtrlDEnds)
{
    const RunVersion version = run_version();
    if (version.find("line editing: libedit") == std::string::npos)
        GTEST_SKIP() << "built without line editing";
    qv::test::TempDir dir("qv-wb-int-XXXXXX");
    const std::string path = action_file(
        dir, "[action a]\nbuffertype = Storage\n[parameters a]\nstorage_id = SD\n");
    Terminal term({"-i", path}, dir.sub("state"));
    ASSERT_TRUE(term.started());
    // Each key is typed once the prompt shows, as a person would.
    ASSERT_TRUE(term.wait_for("ends the run\r\n> ")) << term.screen();
    term.type("init => ok\r");
    ASSERT_TRUE(term.wait_for("INIT     ok\r\n> ")) << term.screen();
    term.type("\033[A\r"); // Up, Enter: the same line again
    ASSERT_TRUE(term.wait_for("INIT     ok\r\n> ", 2)) << term.screen();
    term.type("abc");
    ASSERT_TRUE(term.wait_for("> abc")) << term.screen();
    term.type("\003"); // Ctrl-C: the terminal sends SIGINT
    ASSERT_TRUE(term.wait_for("abc\r\n> ")) << term.screen(); // the line dropped, a new prompt
    term.type("actions\r");
    ASSERT_TRUE(term.wait_for("a (Storage)\r\n> ")) << term.screen();
    term.type("\004"); // Ctrl-D
    EXPECT_EQ(term.finish(), 0) << term.screen();
    EXPECT_EQ(term.occurrences("unknown command"), 0) << term.screen();
    EXPECT_EQ(term.occurrences("interrupted"), 0) << term.screen();
    EXPECT_EQ(term.occurrences("summary    reports: 2"), 1) << term.screen();
    // The lines typed are kept for the next session.
    g_autofree char *history = nullptr;
    ASSERT_TRUE(g_file_get_contents(dir.sub("state/quorvale-workbench/history").c_str(), &history,
                                    nullptr, nullptr));
    // libedit writes blanks in its own form (\\040).
    EXPECT_NE(std::string(history).find("init"), std::string::npos) << history;
    EXPECT_NE(std::string(history).find("actions"), std::string::npos) << history;
}

TEST(WorkbenchInterrupt, AtATerminalCtrlDTypedWhileAStepRunsEndsTheSessionAfterIt)
{
    const RunVersion version = run_version();
    if (version.find("line editing: libedit") == std::string::npos)
        GTEST_SKIP() << "built without line editing";
    qv::test::TempDir dir("qv-wb-int-XXXXXX");
    const std::string path = action_file(
        dir, "[action a]\nbuffertype = Storage\n[parameters a]\nstorage_id = SD\n");
    Terminal term({"-i", path}, dir.sub("state"));
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.wait_for("ends the run\r\n> ")) << term.screen();
    term.type("wait 1s\r");
    ASSERT_TRUE(term.wait_for("a          > wait 1s\r\n")) << term.screen();
    term.type("\004"); // the main loop must not end up waiting for another key
    // The step ends, its countdown is cleared, and the session ends.
    ASSERT_TRUE(term.wait_for("summary    reports: 0")) << term.screen();
    EXPECT_EQ(term.finish(), 0) << term.screen();
    EXPECT_NE(term.screen().find("to go\r\033[K"), std::string::npos) << term.screen();
    EXPECT_EQ(term.occurrences("FAILED"), 0) << term.screen();
}

TEST(WorkbenchInterrupt, AtATerminalCtrlCClearsTheLiveLineBeforeItSaysSo)
{
    qv::test::TempDir dir("qv-wb-int-XXXXXX");
    const std::string path = action_file(
        dir, "[action rec]\nbuffertype = Storage\nscript = init => ok; wait 30s\n"
             "[parameters rec]\nstorage_id = SD\n");
    Terminal term({path}, dir.sub("state"));
    ASSERT_TRUE(term.started());
    ASSERT_TRUE(term.wait_for("rec: wait 30s: ")) << term.screen();
    term.type("\003");
    EXPECT_EQ(term.finish(), 130) << term.screen();
    // The countdown's row is cleared (with the terminal's echo of ^C), and
    // the message starts on it.
    EXPECT_TRUE(std::regex_search(term.screen(),
                                  std::regex("s to go(\\^C)?\r\x1b\\[K +[0-9.]+  workbench  "
                                             "interrupted: the scripts stop here")))
        << term.screen();
}

namespace {

// The helper of the job whose command name begins with prefix, or 0.
pid_t helper_named(pid_t job, const char *prefix)
{
    for (pid_t pid : children_of(job)) {
        g_autofree char *comm = nullptr;
        const std::string path = "/proc/" + std::to_string(pid) + "/comm";
        if (g_file_get_contents(path.c_str(), &comm, nullptr, nullptr) &&
            g_str_has_prefix(comm, prefix))
            return pid;
    }
    return 0;
}

struct HelperCase {
    const char *name;
    const char *command; // the helper's command name, as /proc gives it
    const char *process; // as the "ended" event names it
    const char *meaning; // a piece of what it means for the actions
    const char *after;   // a piece of the later waiting reason or report
};

class HelperEnd : public ::testing::TestWithParam<HelperCase> {};

} // namespace

// A helper killed in the middle of a run is told when it dies, with the
// signal's name and what it means; what is awaited later says why it waits
// (or fails), and the end of the run asks the dead simulator nothing.
TEST_P(HelperEnd, IsToldWhenItHappens)
{
    const HelperCase &c = GetParam();
    qv::test::TempDir dir("qv-wb-int-XXXXXX");
    const std::string path = action_file(
        dir, "[workbench]\ndeadline = 5s\n[action rec]\nbuffertype = Storage\n"
             "script = init => ok; start => ok; wait 1s; stop; start; report 1s => ok\n"
             "[parameters rec]\nstorage_id = SD\n");
    Job job({"--json", path});
    ASSERT_TRUE(job.started());
    ASSERT_TRUE(job.read_until("\"step\":\"wait 1s\"")) << job.out() << job.err();
    const pid_t helper = helper_named(job.pid(), c.command);
    ASSERT_NE(helper, 0) << c.command;
    ASSERT_EQ(kill(helper, SIGKILL), 0);
    ASSERT_TRUE(job.read_until("\"event\":\"ended\"")) << job.out() << job.err();
    // Told before the script goes on.
    EXPECT_EQ(job.out().find("\"step\":\"stop\""), std::string::npos) << job.out();
    EXPECT_EQ(job.finish(), 1) << job.out() << job.err();
    const std::string &out = job.out();
    EXPECT_NE(out.find(std::string("\"event\":\"ended\",\"process\":\"") + c.process +
                       "\",\"status\":-9,\"signal\":\"SIGKILL\",\"meaning\":"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find(c.meaning), std::string::npos) << out;
    EXPECT_NE(out.find(c.after), std::string::npos) << out;
    EXPECT_EQ(out.find("refused Deliveries"), std::string::npos) << out;
    EXPECT_EQ(out.find("ended with status"), std::string::npos) << out;
    EXPECT_NE(out.find("the clips it delivered are not known"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Helpers, HelperEnd,
    ::testing::Values(
        HelperCase{"Simulator", "quorvale-buffer", "simulator",
                   "com.vexa.Streamer has left the bus with every buffer",
                   "com.vexa.Streamer has no owner on the bus, and the plugin sends nothing "
                   "until the service appears"},
        HelperCase{"Bus", "dbus-daemon", "bus", "the plugin's connection is closed",
                   "\"command\":\"START\",\"ok\":false"}),
    qv::test::CaseName());

// The first Ctrl-C frees the instances: the summary names what they left
// unfinished, and the grace does not wait for a START the plugin cannot
// carry out (its storage unplugged, so it asks for no buffer).
TEST(WorkbenchInterrupt, CtrlCNamesWhatItFreesAndSkipsWhatCannotFinish)
{
    qv::test::TempDir dir("qv-wb-int-XXXXXX");
    const std::string path = action_file(
        dir, "[action rec]\nbuffertype = Storage\nscript = init => ok; start => ok; wait 30s\n"
             "[parameters rec]\nstorage_id = SD\n"
             "[action gone]\nbuffertype = Storage\nscript = init => ok; unplug; start; wait 30s\n"
             "[parameters gone]\nstorage_id = SD2\n");
    Job job({"--json", path});
    ASSERT_TRUE(job.started());
    ASSERT_TRUE(job.read_until("\"step\":\"wait 30s\"")) << job.out() << job.err();
    ASSERT_TRUE(job.read_until("\"step\":\"wait 30s\"")) << job.out() << job.err();
    job.signal_group(SIGINT);
    EXPECT_EQ(job.finish(), 130) << job.out() << job.err();
    const std::string &out = job.out();
    EXPECT_NE(out.find("not waited for, as it cannot finish: gone (the plugin asks for no buffer "
                       "while the storage SD2 is unavailable (unplug))"),
              std::string::npos)
        << out;
    // Nothing else is in flight: no grace at all.
    EXPECT_EQ(out.find("letting the plugin finish"), std::string::npos) << out;
    EXPECT_NE(out.find("\"freed\":[\"rec: started, never stopped\",\"gone: START not reported\"],"
                       "\"interrupted\":true,\"signal\":\"SIGINT\",\"exit_status\":130}"),
              std::string::npos)
        << out;
}
