// Log lines of the plugin and the libraries: counted, and each distinct
// line shown once on stderr, so that a thousand instances do not flood it.
#pragma once

namespace qv::bench {

void install_log_tally();
// Lines so far whose message contains text.
int logged_lines_containing(const char *text);

} // namespace qv::bench
