/*
 * Gives the process one temporary folder of its own and points TMPDIR at it. enter_run_dir() fills
 * the single RunDir behind state(), which the accessors and the exit handler then read, so it has
 * to come before run_dir() and run_dir_url().
 */
#include "tests/support/run_dir.h"

#include "tests/support/temp_dir.h"
#include "tools/scratch/scratch_dir.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <cstdlib>

namespace qv::test {

namespace {

constexpr char kPrefix[] = "qv-run-";

struct RunDir {
    std::string path;
    std::string url;
    pid_t owner = 0; // a forked child that exits leaves the folder alone
};

RunDir &state()
{
    static RunDir dir;
    return dir;
}

// A forked child inherits atexit handlers, so this can run there too; the pid check keeps the
// parent's folder in place.
void remove_at_exit()
{
    RunDir &dir = state();
    if (getpid() == dir.owner)
        TempDir::remove_tree(dir.path);
}

} // namespace

std::vector<std::string> remove_dead_run_dirs(const std::string &parent)
{
    return scratch::remove_dead_process_dirs(parent, kPrefix);
}

void enter_run_dir()
{
    RunDir &dir = state();
    // Both main and PrivateBus::start call this; once a folder exists, further calls change
    // nothing.
    if (!dir.path.empty())
        return;
    // Where GLib would put temporary files; g_get_tmp_dir() itself would
    // keep that answer for the rest of the process.
    const char *env = g_getenv("TMPDIR");
    const std::string parent = env && *env ? env : "/tmp";
    std::string error;
    dir.path = scratch::make_process_dir(parent, kPrefix, &error);
    if (dir.path.empty())
        g_error("cannot make the run folder: %s", error.c_str());
    dir.owner = getpid();
    // The static in state() was built before this registration, so at exit the handler runs before
    // that path is destroyed.
    atexit(remove_at_exit);
    g_setenv("TMPDIR", dir.path.c_str(), TRUE);
    // This lookup also makes GLib keep the new folder as its answer.
    if (dir.path != g_get_tmp_dir())
        g_error("the temporary directory was looked up before the run folder was made: %s",
                g_get_tmp_dir());
}

const std::string &run_dir()
{
    g_assert(!state().path.empty());
    return state().path;
}

const std::string &run_dir_url()
{
    RunDir &dir = state();
    if (dir.url.empty()) {
        const std::string path = run_dir() + "/clips";
        g_mkdir(path.c_str(), 0700);
        g_autofree char *url = g_filename_to_uri(path.c_str(), nullptr, nullptr);
        dir.url = url;
    }
    return dir.url;
}

} // namespace qv::test
