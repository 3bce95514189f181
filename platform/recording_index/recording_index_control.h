// Control of the recording index stand-in, for tests and the workbench.
//
// recording_index_open takes its results from a script (a queue, one result
// per call) and then from a default; once an open has succeeded the index
// stays open for the process, as on the device. Readiness and writability
// are set per storage id; a storage id that was never set is neither.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

#include "platform/recording_index.h"

#pragma GCC visibility push(default)

namespace qv::standin::recording_index {

enum class Op { Open, IsReady, IsWritable };

// The C function's name, e.g. "recording_index_is_ready".
const char *op_name(Op op);

struct Call {
    Op op;
    std::string storage_id; // empty for Open; "(null)" for a NULL argument
    gint32 result;
};

std::vector<Call> calls();
std::vector<Call> calls(Op op);
void clear_calls();

// The next open returns result (nonzero: open).
void script_open(gint32 result);
// Result of an open with no script left (default 1).
void set_open_default(gint32 result);
// Opens that fail failures times, then open.
void script_open_failures(int failures);
// An open has succeeded in this process (not changed by reset()).
bool is_open();
// Calls of recording_index_open since the last reset.
int open_count();

void set_ready(const std::string &storage_id, bool ready);
void set_writable(const std::string &storage_id, bool writable);
// Both at once: a storage whose recordings can be written now.
void set_usable(const std::string &storage_id, bool usable);

// Clears the call log, the scripts and the per-storage answers and restores
// the default; the index stays open if it was.
void reset();

} // namespace qv::standin::recording_index

#pragma GCC visibility pop
