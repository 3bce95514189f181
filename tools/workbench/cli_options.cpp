#include "tools/workbench/cli_options.h"

#include <string_view>

#include "tools/workbench/script.h"

namespace qv::workbench {

const std::vector<CliGroup> &cli_groups()
{
    static const std::vector<CliGroup> groups = {
        {"run",
         "Run options:",
         {
             {"interactive", 'i', nullptr, "After the scripts, read steps from a prompt",
              "Typed as `[ACTION] STEP`; on a terminal Tab completes steps, actions and "
              "methods, Up recalls earlier lines, Ctrl-C cancels the step that runs or clears "
              "the line, Ctrl-D ends. A wrong step read from a pipe fails the run.",
              ""},
             {"deadline", 'd', "DURATION", "How long an expected report may take",
              "Default: the file's `deadline`, else 5s.", ""},
             {"check", 0, nullptr, "Print what the file holds; run nothing", "", ""},
             {"strict", 0, nullptr, "Refuse a file that has warnings",
              "Unknown keys, values outside their set, keys the buffer type ignores, "
              "start times that are no time.", ""},
             {"work-dir", 'w', "DIR", "Keep the storages and shares in DIR",
              "DIR is kept afterwards.", "dir"},
             {"keep", 'k', nullptr, "Keep the temporary work directory", "", ""},
         }},
        {"output",
         "Output options:",
         {
             {"json", 0, nullptr, "Print JSON lines instead of text", "", ""},
             {"show-calls", 'c', nullptr, "Show the buffer service's D-Bus calls",
              "And their answers, with their actions, buffers and serials.", ""},
             {"verbose", 'v', nullptr, "Also the simulator's log, info and debug lines", "",
              ""},
             {"clock", 0, nullptr, "Show wall-clock times, not seconds", "", ""},
             {"color", 0, "WHEN", "Colour: auto, always or never",
              "auto (the default) colours a terminal, unless `NO_COLOR` is set or `TERM` is "
              "dumb.",
              "auto always never"},
             {"trace", 0, "FILE", "Write the run as a Chrome trace to FILE",
              "A track per action: its commands from step to report, its bus calls from call "
              "to answer, the reasons of its waits, log lines and clips as instants (Perfetto "
              "and speedscope open it).",
              "file"},
             {"plot", 0, "FILE", "Draw the run as an SVG picture in FILE",
              "The same timeline, a lane per action, for any browser.", "file"},
         }},
        {"bus",
         "Bus and device options:",
         {
             {"system-bus", 0, nullptr, "Use the system bus; start nothing",
              "With the device libraries the plugin's dependencies resolve to; faults are "
              "refused.",
              ""},
             {"bus-address", 0, "ADDRESS", "Use the bus at ADDRESS as the system bus",
              "As `--system-bus` does: a device's bus forwarded to this machine.", ""},
             {"bus-policy", 0, "DIR", "Private bus with the policy files in DIR",
              "And the system bus's own configuration; `build/policy/desktop` names the user "
              "who built.",
              "dir"},
             {"plugin", 0, "PATH", "The plugin library to load",
              "Default: `QV_PLUGIN_LIBRARY`, else the build's `libquorvale_action.so`.",
              "file"},
             {"simulator", 0, "PATH", "The buffer service simulator to start",
              "Default: `QV_SIM_BINARY`, else the build's.", "file"},
         }},
        {"info",
         "Information:",
         {
             {"help", 'h', nullptr, "Show this help", "", ""},
             {"version", 0, nullptr, "Print the version and the plugin file loaded", "", ""},
             {"print-key-reference", 0, nullptr, "Print the action files' keys (Markdown)", "",
              ""},
         }},
    };
    return groups;
}

namespace {

const char *const kPromptHelp =
    "At the prompt: [ACTION] STEP, help, actions, quit. Tab completes; Ctrl-C\n"
    "cancels the step that runs, or clears the line; Ctrl-D ends the session.\n";

const char *const kExitStatus =
    "Exit status: 0 when every expectation was met, 1 when one failed, 2 when the\n"
    "run could not be made (a bad file or command line; with --strict a warning),\n"
    "130 after Ctrl-C (SIGINT), 143 after SIGTERM, 129 after SIGHUP. A first\n"
    "signal stops the scripts, lets the plugin finish what is in flight, frees\n"
    "the instances and lists the clips delivered; a second one exits at once.\n";

// Text that reads as one paragraph: the lines of a help text joined.
std::string unwrapped(std::string_view text)
{
    std::string out;
    for (char c : text)
        out += c == '\n' ? ' ' : c;
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

std::string option_words(const CliOption &o, const char *joiner)
{
    std::string words;
    if (o.short_name)
        words = std::string("-") + o.short_name + ", ";
    words += std::string("--") + o.long_name;
    if (o.argument)
        words += joiner + std::string(o.argument);
    return words;
}

// roff: a backslash, a hyphen and a line's leading dot or quote escaped;
// `code` set in bold.
std::string roff(std::string_view text)
{
    std::string out;
    bool bold = false;
    for (char c : text) {
        if (c == '\\')
            out += "\\e";
        else if (c == '-')
            out += "\\-";
        else if (c == '`') {
            out += bold ? "\\fR" : "\\fB";
            bold = !bold;
        } else if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n'))
            out += "\\&" + std::string(1, c);
        else
            out += c;
    }
    return out;
}

} // namespace

std::string help_description()
{
    std::string text = "Steps of a script (\"script = STEP; STEP\") or typed at the prompt (-i):\n";
    for (const auto &[synopsis, meaning] : step_usage())
        text += "  " + synopsis + std::string(synopsis.size() < 24 ? 24 - synopsis.size() : 1, ' ') +
                meaning + "\n";
    text += "  A step may end with an expectation: => ok, => error [CODE] [TEXT],\n"
            "  optionally naming the command: stop => ABORT ok.\n\n";
    text += kPromptHelp;
    text += "\n";
    text += kExitStatus;
    text += "\n"
            "Action files, their keys and the examples: README.md (The workbench),\n"
            "docs/action-files.md and quorvale-workbench(1).\n";
    return text;
}

std::string man_page(const std::string &version)
{
    std::string out = ".\\\" Made by quorvale-workbench --print-doc=man; edit tools/workbench/"
                      "cli_options.cpp instead.\n"
                      ".TH QUORVALE\\-WORKBENCH 1 \"\" \"quorvale-action " +
                      version +
                      "\" \"User Commands\"\n"
                      ".SH NAME\n"
                      "quorvale\\-workbench \\- run the plugin's actions as the device's host "
                      "would\n"
                      ".SH SYNOPSIS\n"
                      ".B quorvale\\-workbench\n"
                      "[\\fIOPTION\\fR...] \\fIACTION-FILE\\fR\n"
                      ".SH DESCRIPTION\n" +
                      roff("quorvale-workbench loads the plugin library as the device's host "
                           "does, creates one instance per action of the action file (a GLib "
                           "key file; `-` reads it from standard input), drives each through "
                           "its script and prints every report as it comes. By default it "
                           "starts a private bus, the buffer service simulator and the device "
                           "stand-ins in a temporary work directory and removes them at the "
                           "end.") +
                      "\n";
    out += ".SH OPTIONS\n";
    for (const CliGroup &g : cli_groups()) {
        std::string title = g.title;
        if (!title.empty() && title.back() == ':')
            title.pop_back();
        out += ".SS " + roff(title) + "\n";
        for (const CliOption &o : g.options) {
            out += ".TP\n.B " + roff(option_words(o, "=")) + "\n" + roff(o.summary) + ".";
            if (*o.detail)
                out += "\n" + roff(o.detail);
            out += "\n";
        }
    }
    out += ".SH STEPS\n" +
           roff("A script (`script = STEP; STEP` in an action's group) and the prompt take "
                "these steps:") +
           "\n";
    for (const auto &[synopsis, meaning] : step_usage())
        out += ".TP\n.B " + roff(synopsis) + "\n" + roff(meaning) + "\n";
    out += ".PP\n" +
           roff("A step may end with an expectation: `=> ok`, or `=> error [CODE] [TEXT]`, "
                "optionally naming the command (`stop => ABORT ok`). The step then waits for "
                "the action's next report, at most the deadline.") +
           "\n";
    out += ".SH PROMPT\n" + roff(unwrapped(kPromptHelp)) + "\n";
    out += ".SH EXIT STATUS\n" + roff(unwrapped(kExitStatus)) + "\n";
    out += ".SH ENVIRONMENT\n";
    const std::pair<const char *, const char *> variables[] = {
        {"NO_COLOR", "When set and not empty, no colour with --color=auto."},
        {"TERM", "dumb: no colour with --color=auto, and no live line."},
        {"DBUS_SYSTEM_BUS_ADDRESS",
         "The system bus of --system-bus; the workbench sets it to its private bus, or to "
         "the address of --bus-address."},
        {"QV_PLUGIN_LIBRARY", "The plugin library, unless --plugin names one."},
        {"QV_SIM_BINARY", "The buffer service simulator, unless --simulator names one."},
        {"XDG_STATE_HOME",
         "The prompt's history is kept in quorvale-workbench/history below it (by default "
         "~/.local/state)."},
    };
    for (const auto &[name, meaning] : variables)
        out += ".TP\n.B " + roff(name) + "\n" + roff(meaning) + "\n";
    out += ".SH SEE ALSO\n" +
           roff("The README's section The workbench, and docs/action-files.md for the keys of "
                "an action file.") +
           "\n";
    return out;
}

std::string bash_completion()
{
    std::string words, dirs, files, flags_with_values;
    std::string values_cases;
    for (const CliGroup &g : cli_groups()) {
        for (const CliOption &o : g.options) {
            const std::string long_form = std::string("--") + o.long_name;
            const std::string short_form =
                o.short_name ? std::string("-") + o.short_name : std::string();
            // An option that takes a value completes with its "=".
            words += (words.empty() ? "" : " ") + long_form + (o.argument ? "=" : "");
            if (!o.argument)
                continue;
            const std::string pattern = long_form + (short_form.empty() ? "" : "|" + short_form);
            const std::string_view completes = o.completes;
            if (completes == "file")
                files += (files.empty() ? "" : "|") + pattern;
            else if (completes == "dir")
                dirs += (dirs.empty() ? "" : "|") + pattern;
            else if (!completes.empty())
                values_cases += "    " + pattern + ")\n        COMPREPLY=($(compgen -W \"" +
                                std::string(completes) + "\" -- \"$cur\"))\n        return ;;\n";
            else
                flags_with_values += (flags_with_values.empty() ? "" : "|") + pattern;
        }
    }
    return "# bash completion for quorvale-workbench\n"
           "# Made by quorvale-workbench --print-doc=bash; edit tools/workbench/"
           "cli_options.cpp instead.\n"
           "_quorvale_workbench()\n"
           "{\n"
           "    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]}\n"
           "    # --option=VALUE comes as three words: --option, =, VALUE.\n"
           "    if [[ $cur == = ]]; then\n"
           "        prev=${COMP_WORDS[COMP_CWORD-1]} cur=\n"
           "    elif [[ $prev == = ]]; then\n"
           "        prev=${COMP_WORDS[COMP_CWORD-2]}\n"
           "    fi\n"
           "    case $prev in\n" +
           values_cases + "    " + files +
           ")\n"
           "        compopt -o filenames 2>/dev/null\n"
           "        COMPREPLY=($(compgen -f -- \"$cur\"))\n"
           "        return 0 ;;\n"
           "    " +
           dirs +
           ")\n"
           "        compopt -o filenames 2>/dev/null\n"
           "        COMPREPLY=($(compgen -d -- \"$cur\"))\n"
           "        return 0 ;;\n"
           "    " +
           flags_with_values +
           ")\n"
           "        return ;;\n"
           "    esac\n"
           "    if [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"" +
           words +
           "\" -- \"$cur\"))\n"
           "        [[ ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null\n"
           "        return 0\n"
           "    fi\n"
           "    # The action file: key files, and folders on the way to them.\n"
           "    compopt -o filenames 2>/dev/null\n"
           "    COMPREPLY=($(compgen -f -X '!*.ini' -- \"$cur\") $(compgen -d -- \"$cur\"))\n"
           "    return 0\n"
           "}\n"
           "complete -F _quorvale_workbench quorvale-workbench\n";
}

std::string readme_options()
{
    std::string out;
    for (const CliGroup &g : cli_groups()) {
        std::string title = g.title;
        if (!title.empty() && title.back() == ':')
            title.pop_back();
        out += "| " + title + " | |\n|---|---|\n";
        for (const CliOption &o : g.options) {
            std::string words;
            if (o.short_name)
                words = std::string("`-") + o.short_name + "`, ";
            words += std::string("`--") + o.long_name + (o.argument ? std::string(" ") + o.argument : "") + "`";
            out += "| " + words + " | " + o.summary + (*o.detail ? std::string(". ") + o.detail : ".") +
                   " |\n";
        }
        out += "\n";
    }
    return out;
}

} // namespace qv::workbench
