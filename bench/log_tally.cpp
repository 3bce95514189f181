/*
 * Takes over GLib's default log handler and counts messages by domain and text, with pointers
 * masked so that instances share an entry; the counts are totals since installation.
 */
#include "bench/log_tally.h"

#include <glib.h>

#include <cstdio>
#include <map>
#include <string>

namespace qv::bench {

namespace {

std::map<std::string, int> &seen()
{
    // Left allocated on purpose, so that a message logged during static destruction still finds
    // the map.
    static auto *lines = new std::map<std::string, int>();
    return *lines;
}

// Pointers differ per instance: "0x55d0c3a1f2b0" counts as "%p".
std::string without_pointers(const char *message)
{
    std::string out;
    for (const char *p = message; *p;) {
        if (p[0] == '0' && p[1] == 'x' && g_ascii_isxdigit(p[2])) {
            out += "%p";
            p += 2;
            while (g_ascii_isxdigit(*p))
                ++p;
        } else {
            out += *p++;
        }
    }
    return out;
}

void on_log(const char *domain, GLogLevelFlags level, const char *message, gpointer)
{
    if (level & (G_LOG_LEVEL_DEBUG | G_LOG_LEVEL_INFO))
        return;
    const std::string line =
        std::string(domain ? domain : "") + ": " + without_pointers(message ? message : "");
    // The count comes first in the condition, so errors are counted too; they are printed each
    // time, as GLib aborts after them.
    if (seen()[line]++ == 0 || (level & G_LOG_LEVEL_ERROR))
        fprintf(stderr, "  [log] %s\n", line.c_str());
}

} // namespace

void install_log_tally()
{
    g_log_set_default_handler(on_log, nullptr);
}

int logged_lines_containing(const char *text)
{
    int n = 0;
    for (const auto &[line, count] : seen())
        if (line.find(text) != std::string::npos)
            n += count;
    return n;
}

} // namespace qv::bench
