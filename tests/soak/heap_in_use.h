// Heap bytes in use in the test process, as the allocator counts them.
#pragma once

#include <cstdint>

namespace qv::test {

// Bytes of the blocks now allocated by every thread of the process: the
// sanitizer allocator's own count in an AddressSanitizer build, otherwise
// glibc's (mallinfo2: chunks in use in every arena plus mmapped blocks).
// Freed blocks that glibc keeps in its per-thread caches count as in use,
// so a leak check runs with GLIBC_TUNABLES=glibc.malloc.tcache_count=0; and
// with G_SLICE=always-malloc, or GLib's slice caches hide allocations.
std::int64_t heap_in_use();

// Whether heap_in_use() counts this process's allocations: not under
// valgrind, whose allocator glibc's statistics do not see.
bool heap_in_use_counted();

} // namespace qv::test
