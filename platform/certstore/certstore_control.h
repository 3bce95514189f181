// Control of the certificate store stand-in, for tests and the workbench.
//
// The store holds named certificate sets. With a root directory
// (set_root_directory) it lives on disk: each set is a subdirectory of the
// root, made by certstore_create_set, and certstore_write stores the set's
// description in it as kSetFile. certstore_root_path() is the root and
// certstore_set_path() is "/" followed by the set's name, so that the two
// concatenated are the set's directory. Without a root directory the store
// keeps its sets in memory and its root path is kMemoryRoot, which is not
// touched on disk.
//
// Set handles belong to one opening of the store: certstore_close ends them
// (a later use of one is a critical), as do find and create calls made while
// the store is not open, which fail.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/certstore.h"

#pragma GCC visibility push(default)

namespace qv::standin::certstore {

inline constexpr const char *kMemoryRoot = "/var/lib/certstore";
inline constexpr const char *kSetFile = "set.ini";

enum class Op { Open, FindSet, CreateSet, Write, RootPath, SetPath, Close };

// The C function's name, e.g. "certstore_create_set".
const char *op_name(Op op);

// Written into Call::args for a NULL string or handle.
inline constexpr const char *kNullArg = "(null)";

struct Call {
    Op op;
    // Open {mode}; FindSet {name}; CreateSet {name, purpose, role, protocol};
    // Write {flags, set name, "out" or "(null)"}; SetPath {set name}.
    std::vector<std::string> args;
    // Open and Write: the value returned; the others: 1 for a result, 0 for NULL.
    gint64 result;
};

std::vector<Call> calls();
std::vector<Call> calls(Op op);
void clear_calls();

// The next certstore_open returns result (1 means failure).
void script_open(gint32 result);
// Result of an open with no script left (default 0).
void set_open_default(gint32 result);
// The next certstore_create_set fails (NULL) and creates nothing.
void script_create_failure();
// The next certstore_write fails: -1, out-status 1, nothing stored.
void script_write_failure();

struct SetInfo {
    std::string name;
    std::string purpose;
    std::string role;
    std::string protocol;
    bool written; // certstore_write has stored it
};
// The sets the store knows of, by name.
std::vector<SetInfo> sets();
// A set that exists before the test or the workbench runs: created and
// written (on disk too, with a root directory). False when it exists already
// or cannot be stored.
bool add_set(const std::string &name, const std::string &purpose, const std::string &role,
             const std::string &protocol);

// Keeps the store under dir from now on (made if missing); sets already on
// disk there are found by certstore_find_set.
void set_root_directory(const std::string &dir);
// What certstore_root_path gives now.
std::string root_path();
// The directory of a set: root_path() + "/" + name.
std::string set_directory(const std::string &name);

// Opens that succeeded minus closes.
int open_balance();
// Set handles given out and not yet ended by certstore_close.
int live_handles();

// Forgets the sets, handles, scripts and the call log, and goes back to a
// store in memory. Nothing on disk is removed.
void reset();

} // namespace qv::standin::certstore

#pragma GCC visibility pop
