// The C library's wall clock and local-time conversion with 64-bit seconds,
// also on a 32-bit device whose time_t (and GLib's clock with it) ends in
// January 2038. Nothing here carries a time_t: its unit alone is built with
// a 64-bit one.
#pragma once

#include <cstdint>
#include <ctime>

namespace qv {

// The wall clock (timespec_get, TIME_UTC) in microseconds since the epoch.
std::int64_t real_time_us();

// mktime of a broken-down local time, in seconds since the epoch; -1 where
// mktime fails.
std::int64_t local_mktime(struct tm tm);

} // namespace qv
