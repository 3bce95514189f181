#include "tests/workbench/workbench_process.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

namespace qv::test {

std::vector<std::string> RunResult::lines(const std::vector<const char *> &pieces) const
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

RunResult run_workbench(std::vector<std::string> args, const std::string &input,
                        const Environment &env)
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
    for (const auto &[name, value] : env)
        g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GSubprocess) process = g_subprocess_launcher_spawnv(launcher, argv.data(), &error);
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

} // namespace qv::test
