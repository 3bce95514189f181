// quorvale-workbench: runs actions of the plugin end to end on a desktop, as
// the device's host would.
//
//   quorvale-workbench [OPTION...] ACTION-FILE
//
// See the README's workbench sections and action_file.h for the file.
#include <glib.h>

#include <cstdio>

#include "tools/workbench/workbench.h"

namespace {

// Paths in the build tree, set by the build; an option or the environment
// (QV_PLUGIN_LIBRARY, QV_SIM_BINARY) overrides them.
std::string default_path(const char *option, const char *variable, const char *built)
{
    if (option)
        return option;
    if (const char *value = g_getenv(variable); value && *value)
        return value;
    return built;
}

} // namespace

int main(int argc, char **argv)
{
    g_autofree char *plugin = nullptr;
    g_autofree char *simulator = nullptr;
    g_autofree char *work_dir = nullptr;
    g_autofree char *deadline = nullptr;
    gboolean system_bus = FALSE, interactive = FALSE, json = FALSE, show_calls = FALSE;
    gboolean keep = FALSE, check = FALSE, verbose = FALSE, clock = FALSE;
    g_auto(GStrv) files = nullptr;
    GOptionEntry entries[] = {
        {"interactive", 'i', 0, G_OPTION_ARG_NONE, &interactive,
         "After the scripts, read steps from a prompt", nullptr},
        {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print JSON lines instead of text", nullptr},
        {"show-calls", 'c', 0, G_OPTION_ARG_NONE, &show_calls,
         "Show the D-Bus calls the buffer service receives, and their answers, with their "
         "actions, buffers and serials",
         nullptr},
        {"deadline", 'd', 0, G_OPTION_ARG_STRING, &deadline,
         "How long an expected report may take (default: the file's, else 5s)", "DURATION"},
        {"system-bus", 0, 0, G_OPTION_ARG_NONE, &system_bus,
         "Use the system bus and the device libraries the plugin resolves; start nothing",
         nullptr},
        {"work-dir", 'w', 0, G_OPTION_ARG_FILENAME, &work_dir,
         "Keep the storages, shares and certificates in DIR (kept afterwards)", "DIR"},
        {"keep", 'k', 0, G_OPTION_ARG_NONE, &keep, "Keep the temporary work directory", nullptr},
        {"plugin", 0, 0, G_OPTION_ARG_FILENAME, &plugin,
         "The plugin library to load (default: the build's libquorvale_action.so)", "PATH"},
        {"simulator", 0, 0, G_OPTION_ARG_FILENAME, &simulator,
         "The buffer service simulator to start (default: the build's)", "PATH"},
        {"check", 0, 0, G_OPTION_ARG_NONE, &check,
         "Read the action file and print what it holds; run nothing", nullptr},
        {"clock", 0, 0, G_OPTION_ARG_NONE, &clock,
         "Show times as wall-clock times, not seconds since the start", nullptr},
        {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose,
         "Also the simulator's own log and log lines of levels info and debug", nullptr},
        {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, "ACTION-FILE"},
        {}};
    g_autoptr(GOptionContext) context =
        g_option_context_new("- run plugin actions as the device's host would");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_option_context_set_description(
        context, "Exit status: 0 when every expectation was met, 1 when one failed, 2 when the "
                 "run could not be made.\n");
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        fprintf(stderr, "quorvale-workbench: %s\n", error->message);
        return 2;
    }
    if (!files || g_strv_length(files) != 1) {
        fprintf(stderr, "quorvale-workbench: give one action file (see --help)\n");
        return 2;
    }

    qv::workbench::WorkbenchOptions options;
    options.action_file = files[0];
    options.plugin = default_path(plugin, "QV_PLUGIN_LIBRARY", QV_WB_PLUGIN);
    options.system_bus = system_bus;
    options.interactive = interactive;
    options.json = json;
    options.show_calls = show_calls;
    options.check = check;
    options.debug_log = verbose;
    options.clock = clock;
    if (deadline) {
        try {
            options.deadline_ms = qv::workbench::parse_duration(deadline, "--deadline");
        } catch (const qv::workbench::StepError &e) {
            fprintf(stderr, "quorvale-workbench: %s\n", e.what());
            return 2;
        }
    }
    options.environment.work_dir = work_dir ? work_dir : "";
    options.environment.keep = keep;
    options.environment.simulator = default_path(simulator, "QV_SIM_BINARY", QV_WB_SIMULATOR);
    options.environment.devices = QV_WB_DEVICES;
    options.environment.simulator_log = verbose;
    try {
        return qv::workbench::run_workbench(options);
    } catch (const std::exception &e) {
        fprintf(stderr, "quorvale-workbench: %s\n", e.what());
        return 2;
    }
}
