// The workbench's command line, described once: --help, the manual page,
// the README's table of options and the bash completion are all made from
// these tables.
#pragma once

#include <string>
#include <vector>

namespace qv::workbench {

struct CliOption {
    const char *long_name;   // "deadline"
    char short_name;         // 'd', or 0
    const char *argument;    // "DURATION"; nullptr for a flag
    const char *summary;     // the line of --help, at most 48 columns
    const char *detail;      // more for the manual and the README; may be ""
    // What completes the argument: "file", "dir", a list of words, or "".
    const char *completes;
};

struct CliGroup {
    const char *name;  // the GOptionGroup's: "output" (--help-output)
    const char *title; // "Output options:"
    std::vector<CliOption> options;
};

// The groups in the order --help shows them.
const std::vector<CliGroup> &cli_groups();

// After the options in --help: the steps, the prompt, the exit statuses.
std::string help_description();

// The manual page quorvale-workbench(1), in roff.
std::string man_page(const std::string &version);
// A bash completion script for quorvale-workbench.
std::string bash_completion();
// The README's table of options, in Markdown.
std::string readme_options();

} // namespace qv::workbench
