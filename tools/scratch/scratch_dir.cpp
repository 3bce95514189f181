/*
 * Keeps a folder per process under a parent and clears out those left by processes that are gone.
 * Making a folder first sweeps the parent: a name yields a pid, the pid is probed, and a folder
 * that passes the checks is deleted recursively. The state is all in the file system, so processes
 * share nothing else.
 */
#include "tools/scratch/scratch_dir.h"

#include <glib.h>
#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace qv::scratch {

namespace {

// The pid a folder's name carries after prefix, or 0 for any other name.
pid_t pid_of(const char *name, const char *prefix)
{
    if (!g_str_has_prefix(name, prefix))
        return 0;
    const char *digits = name + strlen(prefix);
    // Nine digits at most keep the value within a 32-bit pid_t. With prefix "run-", "run-42" gives
    // 42, while "run-" and "run-42a" give 0.
    if (!*digits || strspn(digits, "0123456789") != strlen(digits) || strlen(digits) > 9)
        return 0;
    return static_cast<pid_t>(atol(digits));
}

bool process_exists(pid_t pid)
{
    // Signal 0 delivers nothing and only probes. EPERM means that the process exists but may not
    // be signalled by this user.
    return kill(pid, 0) == 0 || errno == EPERM;
}

} // namespace

void remove_tree(const std::string &path)
{
    // The directory test follows links, so a link to a directory needs the second test to end up
    // unlinked.
    if (g_file_test(path.c_str(), G_FILE_TEST_IS_DIR) &&
        !g_file_test(path.c_str(), G_FILE_TEST_IS_SYMLINK)) {
        if (GDir *dir = g_dir_open(path.c_str(), 0, nullptr)) {
            while (const char *name = g_dir_read_name(dir))
                remove_tree(path + "/" + name);
            g_dir_close(dir);
        }
        g_rmdir(path.c_str());
    } else {
        g_unlink(path.c_str());
    }
}

std::vector<std::string> remove_dead_process_dirs(const std::string &parent, const char *prefix)
{
    std::vector<std::string> removed;
    GDir *dir = g_dir_open(parent.c_str(), 0, nullptr);
    if (!dir)
        return removed;
    while (const char *name = g_dir_read_name(dir)) {
        const pid_t pid = pid_of(name, prefix);
        // Zero must not reach kill, where it means the caller's own process group.
        if (pid <= 0 || process_exists(pid))
            continue;
        const std::string path = parent + "/" + name;
        GStatBuf st;
        // Only this user's folders; another run may be removing it as well.
        if (g_lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid())
            continue;
        remove_tree(path);
        removed.push_back(name);
    }
    g_dir_close(dir);
    return removed;
}

std::string make_process_dir(const std::string &parent, const char *prefix, std::string *error)
{
    remove_dead_process_dirs(parent, prefix);
    std::string path = parent + "/" + prefix + std::to_string(getpid());
    int made = g_mkdir(path.c_str(), 0700);
    if (made != 0 && errno == EEXIST) {
        // Left by an earlier process that had this pid.
        remove_tree(path);
        made = g_mkdir(path.c_str(), 0700);
    }
    if (made != 0) {
        *error = "cannot make " + path + ": " + g_strerror(errno);
        return {};
    }
    return path;
}

} // namespace qv::scratch
