// quorvale-workbench: runs actions of the plugin end to end on a desktop, as
// the device's host would.
//
//   quorvale-workbench [OPTION...] ACTION-FILE
//
// See the README's workbench sections and action_file.h for the file.
#include <dlfcn.h>
#include <glib.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>

#include <algorithm>
#include <string>
#include <vector>

#include "tools/workbench/key_reference.h"
#include "tools/workbench/line_editor.h"
#include "kit/plugin_library.h"
#include "tools/workbench/output.h"
#include "tools/workbench/script.h"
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

// After the options in --help: the steps, the prompt, the exit statuses.
std::string help_description()
{
    std::string text = "Steps of a script (\"script = STEP; STEP\") or typed at the prompt (-i):\n";
    for (const auto &[synopsis, meaning] : qv::workbench::step_usage())
        text += "  " + synopsis + std::string(synopsis.size() < 24 ? 24 - synopsis.size() : 1, ' ') +
                meaning + "\n";
    text += "  A step may end with an expectation: => ok, => error [CODE] [TEXT],\n"
            "  optionally naming the command: stop => ABORT ok.\n"
            "\n"
            "At the prompt: [ACTION] STEP, help, actions, quit; Ctrl-C clears the line,\n"
            "Ctrl-D ends the session.\n"
            "\n"
            "Exit status: 0 when every expectation was met, 1 when one failed, 2 when the\n"
            "run could not be made (a bad file or command line; with --strict a warning),\n"
            "130 after Ctrl-C (SIGINT), 143 after SIGTERM. A first Ctrl-C stops the\n"
            "scripts, lets the plugin finish what is in flight, frees the instances and\n"
            "lists the clips delivered; a second one exits at once.\n"
            "\n"
            "Action files, their keys and the examples: README.md (The workbench) and\n"
            "docs/action-files.md.\n";
    return text;
}

// The first argument that names no option of entries ("--colour", "-x"),
// or empty.
std::string unknown_option(const std::vector<std::string> &args, const GOptionEntry *entries)
{
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--")
            break;
        if (arg.size() < 2 || arg[0] != '-')
            continue;
        if (arg == "--help" || arg == "-h" || arg == "-?" || arg.starts_with("--help-"))
            continue;
        bool known = false;
        for (const GOptionEntry *e = entries; e->long_name; ++e) {
            if (arg[1] == '-') {
                const std::string name = arg.substr(2, arg.find('=') - 2);
                known = known || name == e->long_name;
            } else {
                known = known || (e->short_name && arg[1] == e->short_name);
            }
        }
        if (!known)
            return arg.substr(0, arg.find('='));
    }
    return {};
}

// A command line that cannot be run: said on standard error, and with
// --json as an "error" event.
int refuse(bool json, const std::string &why, const std::string &option = {})
{
    qv::workbench::Output out(json ? qv::workbench::Output::Format::Json
                                   : qv::workbench::Output::Format::Text);
    qv::workbench::ErrorPlace place;
    place.option = option;
    out.error(why, place);
    return 2;
}

int print_version(const std::string &plugin_path)
{
    printf("quorvale-workbench %s (line editing: %s)\n", QV_VERSION,
           qv::workbench::line_editing_library());
    std::string error;
    const std::optional<qv::kit::PluginLibrary> plugin =
        qv::kit::PluginLibrary::load(plugin_path, &error);
    if (!plugin) {
        printf("plugin: %s\n", error.c_str());
        return 2;
    }
    Dl_info info = {};
    const char *file = plugin_path.c_str();
    if (dladdr(reinterpret_cast<void *>(plugin->create), &info) && info.dli_fname)
        file = info.dli_fname;
    g_autofree char *absolute = g_canonicalize_filename(file, nullptr);
    printf("plugin: %s\n", absolute);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    // Messages and --help in the user's language and character set.
    setlocale(LC_ALL, "");
    g_autofree char *plugin = nullptr;
    g_autofree char *simulator = nullptr;
    g_autofree char *work_dir = nullptr;
    g_autofree char *deadline = nullptr;
    g_autofree char *bus_policy = nullptr;
    gboolean system_bus = FALSE, interactive = FALSE, json = FALSE, show_calls = FALSE;
    gboolean keep = FALSE, check = FALSE, verbose = FALSE, strict = FALSE, version = FALSE;
    gboolean print_keys = FALSE, clock = FALSE;
    g_autofree char *bus_address = nullptr;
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
        {"bus-address", 0, 0, G_OPTION_ARG_STRING, &bus_address,
         "Use the bus at ADDRESS as the system bus, as --system-bus does (a device's bus "
         "forwarded to this machine)",
         "ADDRESS"},
        {"work-dir", 'w', 0, G_OPTION_ARG_FILENAME, &work_dir,
         "Keep the storages, shares and certificates in DIR (kept afterwards)", "DIR"},
        {"bus-policy", 0, 0, G_OPTION_ARG_FILENAME, &bus_policy,
         "Run the private bus with the system bus's configuration and the policy files in DIR",
         "DIR"},
        {"keep", 'k', 0, G_OPTION_ARG_NONE, &keep, "Keep the temporary work directory", nullptr},
        {"plugin", 0, 0, G_OPTION_ARG_FILENAME, &plugin,
         "The plugin library to load (default: the build's libquorvale_action.so)", "PATH"},
        {"simulator", 0, 0, G_OPTION_ARG_FILENAME, &simulator,
         "The buffer service simulator to start (default: the build's)", "PATH"},
        {"check", 0, 0, G_OPTION_ARG_NONE, &check,
         "Read the action file, print what it holds and warn about its keys; run nothing",
         nullptr},
        {"strict", 0, 0, G_OPTION_ARG_NONE, &strict,
         "Refuse an action file that has warnings (unknown keys, values outside their set, "
         "start times that are no time)",
         nullptr},
        {"clock", 0, 0, G_OPTION_ARG_NONE, &clock,
         "Show times as wall-clock times, not seconds since the start", nullptr},
        {"print-key-reference", 0, 0, G_OPTION_ARG_NONE, &print_keys,
         "Print the reference of the keys the plugin and the buffer service read (Markdown)",
         nullptr},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version,
         "Print the workbench's version and the plugin file it loads", nullptr},
        {"verbose", 'v', 0, G_OPTION_ARG_NONE, &verbose,
         "Also the simulator's own log and log lines of levels info and debug", nullptr},
        {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &files, nullptr, "ACTION-FILE"},
        {}};
    g_autoptr(GOptionContext) context =
        g_option_context_new("- run plugin actions as the device's host would");
    g_option_context_add_main_entries(context, entries, nullptr);
    const std::string description = help_description();
    g_option_context_set_description(context, description.c_str());
    g_autoptr(GError) error = nullptr;
    const std::vector<std::string> args(argv, argv + argc);
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        // The parse stops at the fault: --json may not have been read yet.
        const bool wants_json =
            std::find(args.begin(), args.end(), std::string("--json")) != args.end();
        return refuse(wants_json, error->message, unknown_option(args, entries));
    }
    if (system_bus && bus_address)
        return refuse(json, "--system-bus and --bus-address exclude each other: --bus-address "
                            "names the bus to use as the system bus",
                      "--bus-address");
    const std::string plugin_path = default_path(plugin, "QV_PLUGIN_LIBRARY", QV_WB_PLUGIN);
    if (version)
        return print_version(plugin_path);
    if (print_keys) {
        fputs(qv::workbench::key_reference_markdown().c_str(), stdout);
        return 0;
    }
    if (!files || g_strv_length(files) != 1)
        return refuse(json, "give one action file (see --help)");

    qv::workbench::WorkbenchOptions options;
    options.action_file = files[0];
    options.plugin = plugin_path;
    options.system_bus = system_bus || bus_address;
    options.bus_option = bus_address ? "--bus-address" : "--system-bus";
    if (bus_address) {
        // Before anything looks the system bus up.
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address, TRUE);
    }
    options.strict = strict;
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
            return refuse(json, e.what(), "--deadline");
        }
    }
    options.environment.work_dir = work_dir ? work_dir : "";
    options.environment.keep = keep;
    options.environment.simulator = default_path(simulator, "QV_SIM_BINARY", QV_WB_SIMULATOR);
    options.environment.devices = QV_WB_DEVICES;
    options.environment.simulator_log = verbose;
    options.environment.bus_policy = bus_policy ? bus_policy : "";
    try {
        return qv::workbench::run_workbench(options);
    } catch (const std::exception &e) {
        fprintf(stderr, "quorvale-workbench: %s\n", e.what());
        return 2;
    }
}
