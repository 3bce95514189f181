#include "tests/support/run_dir.h"

#include "tests/support/temp_dir.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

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

void remove_at_exit()
{
    RunDir &dir = state();
    if (getpid() == dir.owner)
        TempDir::remove_tree(dir.path);
}

// The pid a run folder's name carries, or 0 for any other name.
pid_t pid_of(const char *name)
{
    if (!g_str_has_prefix(name, kPrefix))
        return 0;
    const char *digits = name + sizeof(kPrefix) - 1;
    if (!*digits || strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 9)
        return 0;
    return static_cast<pid_t>(atol(digits));
}

bool process_exists(pid_t pid)
{
    return kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

std::vector<std::string> remove_dead_run_dirs(const std::string &parent)
{
    std::vector<std::string> removed;
    GDir *dir = g_dir_open(parent.c_str(), 0, nullptr);
    if (!dir)
        return removed;
    while (const char *name = g_dir_read_name(dir)) {
        const pid_t pid = pid_of(name);
        if (pid <= 0 || process_exists(pid))
            continue;
        const std::string path = parent + "/" + name;
        GStatBuf st;
        // Only this user's folders; another run may be removing it as well.
        if (g_lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
            continue;
        TempDir::remove_tree(path);
        removed.push_back(name);
    }
    g_dir_close(dir);
    return removed;
}

void enter_run_dir()
{
    RunDir &dir = state();
    if (!dir.path.empty())
        return;
    // Where GLib would put temporary files; g_get_tmp_dir() itself would
    // keep that answer for the rest of the process.
    const char *env = g_getenv("TMPDIR");
    const std::string parent = env && *env ? env : "/tmp";
    remove_dead_run_dirs(parent);
    dir.path = parent + "/" + kPrefix + std::to_string(getpid());
    if (g_mkdir(dir.path.c_str(), 0700) != 0)
        g_error("cannot make the run folder %s: %s", dir.path.c_str(), g_strerror(errno));
    dir.owner = getpid();
    atexit(remove_at_exit);
    g_setenv("TMPDIR", dir.path.c_str(), TRUE);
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
