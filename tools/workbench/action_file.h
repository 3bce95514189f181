// Action files: GLib key files that describe the actions the workbench
// creates and the scripts it runs on them.
//
//   [workbench]                  optional settings of the run
//   description = ...            printed at the start
//   deadline = 5s                how long an expected report may take (default 5s)
//
//   [action NAME]                one action
//   plugin = quorvale            the configuration node's three tags; plugin and
//   sofile = libquorvale_action.so   sofile have these defaults, buffertype has none
//   buffertype = Storage
//   conditions = UserAlarm, Recurring, Interval; ...   topics of each condition
//   event = UserAlarm, Recurring, Pulse                 topics of the event expression
//   script = validate => ok; init => ok; start => ok; wait 300ms; stop => ok
//
//   [parameters NAME]            the action's parameters, as the host passes them
//   [setup NAME]                 its setup parameters; SETUP_PARAMETER_ACTION_TYPE
//                                defaults to continuous, SETUP_PARAMETER_ACTION_NAME
//                                to NAME
//   [start NAME]                 start parameters added to every START
#pragma once

#include <glib.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/workbench/key_file_lines.h"
#include "tools/workbench/script.h"

namespace qv::workbench {

// Keys and values in the order of the file.
using Table = std::vector<std::pair<std::string, std::string>>;

// A subscription expression's topics; an absent topic is empty.
struct TopicList {
    std::optional<std::string> topic0, topic1, topic2;
    bool operator==(const TopicList &) const = default;
};

struct ScriptLine {
    Step step;
    int index; // 1-based position in the script
};

struct ActionDef {
    std::string name;
    int line = 0; // of its [action NAME] group
    std::string plugin_tag = "quorvale";
    std::string sofile_tag = "libquorvale_action.so";
    std::string buffer_type;
    Table parameters;
    Table setup;
    Table start;
    std::vector<TopicList> conditions;
    std::optional<TopicList> event;
    std::vector<ScriptLine> script;

    // A parameter's value, or nullptr.
    const std::string *parameter(std::string_view key) const;
};

struct ActionFile {
    std::string path;
    std::string description;
    gint64 deadline_ms = 5000;
    std::vector<ActionDef> actions;
    KeyFileLines lines; // where each group and key stands

    const ActionDef *find(std::string_view name) const;
};

// An action file that cannot be used; what() is "FILE:LINE: what is wrong"
// (or "FILE: what" when no line applies).
class ActionFileError : public std::runtime_error {
  public:
    explicit ActionFileError(const std::string &what, std::string in_file = {}, int at_line = 0,
                             std::string in_group = {}, std::string of_key = {})
        : std::runtime_error(what), file(std::move(in_file)), line(at_line),
          group(std::move(in_group)), key(std::move(of_key))
    {
    }
    // Where the fault is, as far as known (empty, 0: not known).
    std::string file;
    int line;
    std::string group;
    std::string key;
};

// How messages name an action file read from standard input.
inline constexpr char kStandardInput[] = "(standard input)";

// Both throw ActionFileError. path names the file in messages; "-" is
// standard input, read to its end.
ActionFile load_action_file(const std::string &path);
ActionFile parse_action_file(const std::string &path, std::string_view text);

} // namespace qv::workbench
