// Scratch folders named for the process that made them: "<prefix><pid>".
// A process that dies without cleaning up (killed, crashed, aborted) leaves
// its folder behind; the next process to make a folder of the same prefix
// removes those whose process is gone.
#pragma once

#include <string>
#include <vector>

namespace qv::scratch {

// Removes path and everything below it; links are removed, never followed.
void remove_tree(const std::string &path);

// Removes the folders prefix<pid> in parent whose process is gone; returns
// their names. Folders of live processes, other users' folders, links and
// every other name stay.
std::vector<std::string> remove_dead_process_dirs(const std::string &parent, const char *prefix);

// Removes the dead ones of prefix in parent, then makes parent/prefix<pid>
// for this process (mode 0700). Empty, with *error set, when it cannot.
std::string make_process_dir(const std::string &parent, const char *prefix, std::string *error);

} // namespace qv::scratch
