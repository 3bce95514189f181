// Driving the default main context from a tool: a test, the workbench, a
// benchmark or a fuzz target. Every timer here is a timeout source attached
// directly, never g_timeout_add, so that a process whose g_timeout_add is
// scaled and recorded (the test seams) neither scales nor records them.
#pragma once

#include <glib.h>

#include <functional>
#include <limits>

namespace qv::kit {

// Iterates the default main context (blocking in poll) until cond() holds
// or timeout_ms of real time have passed. Returns cond()'s last value.
bool run_until(const std::function<bool()> &cond, int timeout_ms = 5000);

// Iterates the default main context for ms of real time.
void run_for(int ms);

// Dispatches whatever is ready now, without blocking, at most limit times.
// Returns how many iterations dispatched something.
int drain(int limit = std::numeric_limits<int>::max());

// A timeout source of the default context, ms from now, at priority.
guint timeout_add(guint ms, GSourceFunc function, gpointer data,
                  GDestroyNotify notify = nullptr, gint priority = G_PRIORITY_DEFAULT);
// Runs fn once from a timeout source, ms from now, the way a timer of the
// plugin's is dispatched. Returns the source's id.
guint call_later(guint ms, std::function<void()> fn);
// Removes a source of the default context if it is still there.
void cancel(guint id);

} // namespace qv::kit
