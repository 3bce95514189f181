// Who a plugin log line is about: the plugin names an instance by its
// address ("%p"); the workbench shows the action's name in its place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qv::workbench {

struct NamedInstance {
    std::string address; // as "%p" prints it
    std::string name;    // the action's
};

struct AttributedLog {
    std::string action;  // the action it is about; empty: the plugin's own
    std::string message; // every address of an instance replaced by "[name]"
    bool named = false;  // the message names the action itself
};

// A line that names no instance is the plugin's, or, with one instance
// only, that instance's action's.
AttributedLog attribute_log(std::string_view message, const std::vector<NamedInstance> &instances);

} // namespace qv::workbench
