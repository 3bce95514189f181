// The process's live heap bytes, counted by the benchmark's own malloc.
//
// The executable defines malloc, calloc, realloc, free and the aligned
// allocators; every library of the process (GLib, libdbus, dbus-glib, the
// plugin) reaches these first. Each forwards to the C library and adds or
// takes away malloc_usable_size of the block. GLib's slice allocator must be
// off (G_SLICE=always-malloc, see main.cpp), or its caches hide allocations.
#pragma once

#include <cstdint>

namespace qv::bench {

// The counter "heap.live_bytes": usable bytes of every block now allocated.
std::int64_t heap_live_bytes();
// The highest the counter has been since the last reset_heap_peak().
std::int64_t heap_peak_bytes();
void reset_heap_peak();

} // namespace qv::bench
