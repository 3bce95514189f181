// The test process's own folder in the temporary directory, named for its
// process id: "qv-run-<pid>". TMPDIR points into it, so that everything the
// process and its children make there (the bus's socket, the simulator's
// clips, stand-in storages, the workbench's work folders) goes with it.
//
// The process removes it when it exits. A process that dies without exiting
// (a crash, an abort, killed at its time-out) leaves it behind: the next
// process to start removes the folders of processes that no longer exist.
#pragma once

#include <string>
#include <vector>

namespace qv::test {

// Makes the folder, removes those of dead processes and points TMPDIR at
// the new one. Must run first in main, before anything asks GLib for the
// temporary directory (GLib keeps the first answer). Aborts the process if
// the folder cannot be made.
void enter_run_dir();

// The folder, once entered.
const std::string &run_dir();

// A file:// URL of a folder in it, made on first use: a "Storage" buffer
// can deliver there.
const std::string &run_dir_url();

// Removes the run folders (qv-run-<pid>) in parent whose process is gone;
// returns their names. Folders of live processes, and everything else, stay.
std::vector<std::string> remove_dead_run_dirs(const std::string &parent);

} // namespace qv::test
