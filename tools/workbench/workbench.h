// A whole run: the environment, the plugin, the actions of one action file,
// their scripts and the prompt, and the summary at the end.
#pragma once

#include <glib.h>

#include <string>

#include "tools/workbench/environment.h"

namespace qv::workbench {

enum class ColourChoice { Auto, Always, Never };

struct WorkbenchOptions {
    std::string action_file;
    std::string plugin;       // path of libquorvale_action.so
    bool system_bus = false;  // no embedded environment
    std::string bus_option = "--system-bus"; // the option that chose it, for messages
    bool interactive = false; // the prompt after the scripts
    bool json = false;        // JSON lines instead of text
    bool show_calls = false;  // the D-Bus calls the buffer service receives
    bool check = false;       // read the action file, print it, run nothing
    bool debug_log = false;   // also the log lines of levels info and debug
    bool clock = false;       // times as wall-clock times
    bool strict = false;      // warnings about the file's keys refuse it
    ColourChoice colour = ColourChoice::Auto;
    std::string bus_address;  // --bus-address: the system bus's address given
    gint64 deadline_ms = -1;  // -1: the action file's
    std::string trace_file;   // the run as a Chrome trace; empty: none
    std::string plot_file;    // the run as an SVG picture; empty: none
    EnvironmentOptions environment;
};

// Standard output is a terminal that takes cursor movements (TERM is not
// dumb).
bool terminal_output();
// Whether text lines are in colour: always, never, or (auto) on such a
// terminal unless NO_COLOR is set.
bool colour_wanted(ColourChoice choice);

// Exit status: 0 when every expectation was met, 1 when one failed (or an
// action could not be created), 2 when the run could not be made (a bad
// action file, with strict a warning, the plugin or the environment
// missing), 128 + the signal's number when SIGINT or SIGTERM stopped it.
int run_workbench(const WorkbenchOptions &options);

} // namespace qv::workbench
