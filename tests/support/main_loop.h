// Running the default main context from a test.
#pragma once

#include <functional>

namespace qv::test {

// Iterates the default main context until cond() holds or timeout_ms of real
// (unscaled) time have passed. Returns cond()'s last value.
bool run_until(const std::function<bool()> &cond, int timeout_ms = 5000);

// Iterates the default main context for ms of real time.
void run_for(int ms);

// Dispatches whatever is ready now, without blocking.
void drain();

} // namespace qv::test
