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
#include <optional>
#include <string_view>
#include <vector>

#include <algorithm>
#include <string>

#include "tools/workbench/cli_options.h"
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
    // The first source given wins. The option counts even when its text is empty, since just the
    // pointer is tested, while an empty environment variable reads as unset.
    if (option)
        return option;
    if (const char *value = g_getenv(variable); value && *value)
        return value;
    return built;
}

// The first argument that names no option of entries ("--colour", "-x"),
// or empty.
std::string unknown_option(const std::vector<std::string> &args, const GOptionEntry *entries)
{
    // Starts at 1 because args[0] is the program's own name.
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string &arg = args[i];
        if (arg == "--")
            break;
        // A lone "-" is shorter than two characters and so passes as an operand, like an argument
        // with no leading dash.
        if (arg.size() < 2 || arg[0] != '-')
            continue;
        if (arg == "--help" || arg == "-h" || arg == "-?" || arg.starts_with("--help-"))
            continue;
        bool known = false;
        for (const GOptionEntry *e = entries; e->long_name; ++e) {
            // For "--colour=red" the '=' is at 8, so six characters from position 2 give "colour".
            // Without an '=' the count is npos - 2, still longer than any argument, and the whole
            // rest is taken.
            if (arg[1] == '-') {
                const std::string name = arg.substr(2, arg.find('=') - 2);
                known = known || name == e->long_name;
            } else {
                // Just the first letter after the dash is compared, so "-ix" counts as known when
                // -i is. Entries without a short name hold 0 there and are passed over.
                known = known || (e->short_name && arg[1] == e->short_name);
            }
        }
        // Cut at the '=' so that the error names the option alone: "--colour=red" is told as
        // "--colour".
        if (!known)
            return arg.substr(0, arg.find('='));
    }
    return {};
}

// A command line that cannot be run: said on standard error, and with
// --json as an "error" event.
int refuse(bool json, const std::string &why, const std::string &option = {})
{
    // An Output for this one message, as the run and its own options do not exist yet.
    // Output::error writes the plain line in either format; Json adds the event.
    qv::workbench::Output out(json ? qv::workbench::Output::Format::Json
                                   : qv::workbench::Output::Format::Text);
    qv::workbench::ErrorPlace place;
    place.option = option;
    out.error(why, place);
    return 2;
}

// Loads the plugin for real, so --version also tells whether it can be loaded: if not, the
// loader's message is printed and the status is 2.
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
    // dladdr names the loaded object that holds the plugin's create function. That is the file in
    // use even if plugin_path is a bare name the loader had to search for. If the lookup fails,
    // plugin_path is printed as given.
    Dl_info info = {};
    const char *file = plugin_path.c_str();
    if (dladdr(reinterpret_cast<void *>(plugin->create), &info) && info.dli_fname)
        file = info.dli_fname;
    g_autofree char *absolute = g_canonicalize_filename(file, nullptr);
    printf("plugin: %s\n", absolute);
    return 0;
}

// Where each option of the tables in cli_options.h lands.
struct Parsed {
    // GLib stores the parsed values straight into these members, and a null pointer means that the
    // option was not given.
    char *plugin = nullptr, *simulator = nullptr, *work_dir = nullptr, *deadline = nullptr;
    char *bus_policy = nullptr, *bus_address = nullptr, *color = nullptr;
    char *trace = nullptr, *plot = nullptr, *print_doc = nullptr;
    gboolean system_bus = FALSE, interactive = FALSE, json = FALSE, show_calls = FALSE;
    gboolean keep = FALSE, check = FALSE, verbose = FALSE, strict = FALSE, version = FALSE;
    gboolean print_keys = FALSE, clock = FALSE, help = FALSE;
    char **files = nullptr;

    // Not copyable: the object owns its strings, so a copy would free them twice, and the option
    // entries hold the addresses of these very members.
    Parsed() = default;
    Parsed(const Parsed &) = delete;
    Parsed &operator=(const Parsed &) = delete;
    ~Parsed()
    {
        // Options that were not given are still null here, which g_free and g_strfreev both
        // accept.
        for (char *text : {plugin, simulator, work_dir, deadline, bus_policy, bus_address, color,
                           trace, plot, print_doc})
            g_free(text);
        g_strfreev(files);
    }

    // The value an option sets: its GOptionArg and where it goes.
    std::pair<GOptionArg, gpointer> target(std::string_view name)
    {
        // The list a name stands in decides its kind. An option added to the tables of
        // cli_options.h needs a member and a line in one of these three lists.
        const std::pair<const char *, gboolean *> flags[] = {
            {"system-bus", &system_bus}, {"interactive", &interactive}, {"json", &json},
            {"show-calls", &show_calls}, {"keep", &keep},               {"check", &check},
            {"verbose", &verbose},       {"strict", &strict},           {"version", &version},
            {"print-key-reference", &print_keys}, {"clock", &clock},    {"help", &help}};
        for (const auto &[n, flag] : flags)
            if (name == n)
                return {G_OPTION_ARG_NONE, flag};
        // Paths are of the FILENAME kind, which GLib leaves in the file system's encoding; the
        // STRING kind further down is converted to UTF-8.
        const std::pair<const char *, char **> filenames[] = {
            {"plugin", &plugin}, {"simulator", &simulator}, {"work-dir", &work_dir},
            {"bus-policy", &bus_policy}, {"trace", &trace}, {"plot", &plot}};
        for (const auto &[n, text] : filenames)
            if (name == n)
                return {G_OPTION_ARG_FILENAME, text};
        const std::pair<const char *, char **> strings[] = {
            {"deadline", &deadline}, {"bus-address", &bus_address}, {"color", &color}};
        for (const auto &[n, text] : strings)
            if (name == n)
                return {G_OPTION_ARG_STRING, text};
        // g_error aborts, so no return follows. As main asks for the target of each option before
        // it parses, a table entry without a member stops the program on any command line, not
        // just when that option is used.
        g_error("the option --%.*s has no place", static_cast<int>(name.size()), name.data());
    }
};

// "auto", "always" or "never" as a colour choice.
std::optional<qv::workbench::ColourChoice> colour_choice(const char *word)
{
    using qv::workbench::ColourChoice;
    // An option left out is the same as "auto".
    const std::string_view w = word ? word : "auto";
    if (w == "auto")
        return ColourChoice::Auto;
    if (w == "always")
        return ColourChoice::Always;
    if (w == "never")
        return ColourChoice::Never;
    return std::nullopt;
}

} // namespace

// The order of the checks decides which request wins: --help, then --print-doc, the check of
// --color, --version, --print-key-reference and last the action file. So "--help --version" prints
// the help, and the requests that only print need no action file.
int main(int argc, char **argv)
{
    // Messages and --help in the user's language and character set.
    setlocale(LC_ALL, "");
    // Declared before the context, so destroyed after it: the context's entries point into p.
    Parsed p;
    g_autoptr(GOptionContext) context = g_option_context_new("- run the plugin's actions");
    // --help shows every group: the help is an option of the last one.
    g_option_context_set_help_enabled(context, FALSE);
    // The option tables last as long as the context.
    std::vector<std::vector<GOptionEntry>> tables;
    for (const qv::workbench::CliGroup &g : qv::workbench::cli_groups()) {
        // A later emplace_back may move this inner vector, but its array stays where it is on the
        // heap, so a data() pointer handed to GLib remains good.
        std::vector<GOptionEntry> &entries = tables.emplace_back();
        for (const qv::workbench::CliOption &o : g.options) {
            const auto [kind, where] = p.target(o.long_name);
            entries.push_back({o.long_name, o.short_name, 0, kind, where, o.summary, o.argument});
        }
        // The last group is told by its address, which works as long as cli_groups() returns the
        // same container on each call. --print-doc is added by hand because it is not in the
        // tables, and its hidden flag keeps it out of the help.
        if (&g == &qv::workbench::cli_groups().back())
            entries.push_back({"print-doc", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_STRING,
                               &p.print_doc, "Print the manual page, the bash completion or the "
                                             "README's options (man, bash, readme)",
                               "KIND"});
        // The empty entry ends the array for GLib. It has to be in before data() is taken, since a
        // push_back may move the array.
        entries.push_back({});
        GOptionGroup *group = g_option_group_new(g.name, g.title, g.title, nullptr, nullptr);
        g_option_group_add_entries(group, entries.data());
        g_option_context_add_group(context, group);
    }
    // Every option, for naming the one a command line gets wrong.
    std::vector<GOptionEntry> all_entries;
    // The last entry of each table is its end mark. Copied along, it would make unknown_option
    // stop after the first group.
    for (const std::vector<GOptionEntry> &table : tables)
        all_entries.insert(all_entries.end(), table.begin(), table.end() - 1);
    all_entries.push_back({});
    const GOptionEntry remaining[] = {
        {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &p.files, nullptr, "ACTION-FILE"},
        {}};
    g_option_context_add_main_entries(context, remaining, nullptr);
    const std::string description = qv::workbench::help_description();
    g_option_context_set_description(context, description.c_str());
    g_autoptr(GError) error = nullptr;
    // Copied before the parse, which takes the options it recognises out of argv; the error path
    // needs the full command line.
    const std::vector<std::string> args(argv, argv + argc);
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        // The parse stops at the fault: --json may not have been read yet.
        const bool wants_json =
            std::find(args.begin(), args.end(), std::string("--json")) != args.end();
        // The option stays empty when each one is known and the fault is another, such as a
        // missing value.
        return refuse(wants_json, std::string(error->message) + " (see --help)",
                      unknown_option(args, all_entries.data()));
    }
    if (p.help) {
        // FALSE asks for the help of all the groups, not of the main one alone.
        g_autofree char *help = g_option_context_get_help(context, FALSE, nullptr);
        fputs(help, stdout);
        return 0;
    }
    if (p.print_doc) {
        const std::string_view kind = p.print_doc;
        if (kind == "man")
            fputs(qv::workbench::man_page(QV_VERSION).c_str(), stdout);
        else if (kind == "bash")
            fputs(qv::workbench::bash_completion().c_str(), stdout);
        else if (kind == "readme")
            fputs(qv::workbench::readme_options().c_str(), stdout);
        else
            return refuse(p.json, "--print-doc takes man, bash or readme", "--print-doc");
        return 0;
    }
    const auto colour = colour_choice(p.color);
    // p.color is not null in the message: a missing option was read as "auto" above and gave a
    // choice.
    if (!colour)
        return refuse(p.json,
                      std::string("--color takes auto, always or never, not '") + p.color + "'",
                      "--color");
    const char *plugin = p.plugin, *simulator = p.simulator, *work_dir = p.work_dir;
    const char *deadline = p.deadline, *bus_policy = p.bus_policy, *bus_address = p.bus_address;
    const bool version = p.version, print_keys = p.print_keys, json = p.json;
    char **files = p.files;
    if (p.system_bus && bus_address)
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
    // files stays null when there is no operand at all, so it is tested before its length. Two
    // files are refused just as none is.
    if (!files || g_strv_length(files) != 1)
        return refuse(json, "give one action file (see --help)");

    if (g_str_equal(files[0], "-") && p.interactive)
        return refuse(json, "-i reads steps from standard input: the action file cannot come "
                            "from it too",
                      "--interactive");

    qv::workbench::WorkbenchOptions options;
    options.action_file = files[0];
    options.plugin = plugin_path;
    // A bus address alone turns the system bus on, and bus_option then names --bus-address as the
    // option that did.
    options.system_bus = p.system_bus || bus_address;
    options.bus_address = bus_address ? bus_address : "";
    options.bus_option = bus_address ? "--bus-address" : "--system-bus";
    // TRUE replaces a value that the environment already has.
    if (bus_address) {
        // Before anything looks the system bus up.
        g_setenv("DBUS_SYSTEM_BUS_ADDRESS", bus_address, TRUE);
    }
    options.strict = p.strict;
    options.interactive = p.interactive;
    options.json = p.json;
    options.show_calls = p.show_calls;
    options.check = p.check;
    options.debug_log = p.verbose;
    options.clock = p.clock;
    options.colour = *colour;
    options.trace_file = p.trace ? p.trace : "";
    options.plot_file = p.plot ? p.plot : "";
    // Without the option, deadline_ms keeps the default of WorkbenchOptions. A StepError from the
    // parser is turned into a refusal that names the option.
    if (deadline) {
        try {
            options.deadline_ms = qv::workbench::parse_duration(deadline, "--deadline");
        } catch (const qv::workbench::StepError &e) {
            return refuse(json, e.what(), "--deadline");
        }
    }
    options.environment.work_dir = work_dir ? work_dir : "";
    options.environment.keep = p.keep;
    options.environment.simulator = default_path(simulator, "QV_SIM_BINARY", QV_WB_SIMULATOR);
    options.environment.devices = QV_WB_DEVICES;
    options.environment.simulator_log = p.verbose;
    options.environment.bus_policy = bus_policy ? bus_policy : "";
    try {
        // The status of the run is the program's own. An exception that gets this far ends in one
        // line on standard error and status 2, the same status refuse gives.
        return qv::workbench::run_workbench(options);
    } catch (const std::exception &e) {
        fprintf(stderr, "quorvale-workbench: %s\n", e.what());
        return 2;
    }
}
