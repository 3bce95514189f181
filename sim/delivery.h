// Clip files: what a buffer delivers into a directory.
#pragma once

#include <glib.h>

#include <string>

#include "sim/target.h"

namespace qv::sim {

struct Clip {
    guint buffer; // the buffer's number
    std::string buffer_type;
    guint64 start_us;       // the start time given with PlayAt
    Table start_parameters; // as given with PlayAt
};

// "clip-<buffer>-<start us>.txt"
std::string clip_file_name(const Clip &clip);

// The file's text: the buffer type, the start time, how the clip ended, and
// the start parameters, masked. One "name: value" line each.
std::string clip_text(const Clip &clip, const char *ending);

// Writes the clip into directory, creating the directory first when
// create_directory. Returns the file's path, or an empty string with *error
// set to a readable message.
std::string write_clip(const std::string &directory, bool create_directory, const Clip &clip,
                       const char *ending, std::string *error);

} // namespace qv::sim
