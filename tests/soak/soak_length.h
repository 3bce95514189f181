// How many cycles each soak test runs, and how many of them warm up.
//
// Full lengths by default: 100,000 START/STOP cycles, 1,000 crashes, 1,000
// instances. QV_SOAK_CYCLES sets the number of START/STOP cycles, for longer
// runs by hand (a tenth of them warm up, at most 1000); the armhf and arm64
// test presets set 10,000, about 40 s under qemu-user on armhf. Under
// valgrind (QV_TEST_UNDER_VALGRIND=1) every run is a tenth as long or less:
// memcheck finds a leak of every cycle in a few cycles.
#pragma once

#include <glib.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace qv::test {

struct SoakLength {
    size_t cycles;  // in all, warm-up included
    size_t warm_up; // cycles before the first heap figure
};

inline bool soak_under_valgrind()
{
    return g_strcmp0(g_getenv("QV_TEST_UNDER_VALGRIND"), "1") == 0;
}

inline SoakLength start_stop_length()
{
    if (const char *v = g_getenv("QV_SOAK_CYCLES")) {
        const size_t n = std::strtoul(v, nullptr, 10);
        if (n >= 2)
            return {n, std::clamp<size_t>(n / 10, 1, 1000)};
    }
    return soak_under_valgrind() ? SoakLength{1000, 100} : SoakLength{100000, 1000};
}

inline SoakLength crash_length()
{
    return soak_under_valgrind() ? SoakLength{100, 10} : SoakLength{1000, 100};
}

inline SoakLength instance_length()
{
    return soak_under_valgrind() ? SoakLength{100, 10} : SoakLength{1000, 100};
}

} // namespace qv::test
