// The plugin's log lines: g_log with no log domain, each format after an
// empty "%s", the prefix every line of the plugin begins with; and GLib's
// policy for memory that cannot be had, as g_malloc's: the process ends.
#pragma once

#include <glib.h>

#define QV_LOG(level, format, ...) g_log(nullptr, level, "%s" format, "" __VA_OPT__(, ) __VA_ARGS__)
#define QV_WARNING(...) QV_LOG(G_LOG_LEVEL_WARNING, __VA_ARGS__)
#define QV_MESSAGE(...) QV_LOG(G_LOG_LEVEL_MESSAGE, __VA_ARGS__)

namespace qv
{

// A libdbus or GLib allocation failed while doing what.
[[noreturn]] inline void out_of_memory(const char *what)
{
    g_error("%sout of memory %s", "", what);
}

} // namespace qv
