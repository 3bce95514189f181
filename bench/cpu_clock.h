// CPU time (user + system, every thread) of this process or of another,
// read from the kernel's per-process CPU clocks in nanoseconds.
#pragma once

#include <sys/types.h>

#include <cstdint>

namespace qv::bench {

std::int64_t cpu_ns_self();
// -1 when the process's clock cannot be read.
std::int64_t cpu_ns_of(pid_t pid);

} // namespace qv::bench
