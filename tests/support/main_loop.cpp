/*
 * Turns GLib's default main context by hand until a condition holds, a stretch of real time passes
 * or nothing is ready. Both timed loops use unscaled_timeout_add, so a test's timer scale does not
 * shorten them.
 */
#include "tests/support/main_loop.h"

#include <glib.h>

#include "tests/support/interpose.h"

namespace qv::test {

namespace {

// A wake-up so that an iteration never blocks past the deadline.
gboolean wake(gpointer)
{
    return G_SOURCE_REMOVE;
}

} // namespace

bool run_until(const std::function<bool()> &cond, int timeout_ms)
{
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    while (!cond()) {
        const gint64 now = g_get_monotonic_time();
        if (now >= deadline)
            return cond();
        // Rounds up to whole milliseconds: 1 us left gives (1 + 999) / 1000 = 1, where plain
        // division would give 0 and spin.
        const guint left_ms = static_cast<guint>((deadline - now + 999) / 1000);
        const guint id = unscaled_timeout_add(left_ms, wake, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        // Another source may have ended the iteration with the wake-up still pending. If wake ran,
        // G_SOURCE_REMOVE already destroyed it and the lookup finds nothing.
        if (GSource *s = g_main_context_find_source_by_id(nullptr, id))
            g_source_destroy(s);
    }
    return true;
}

void run_for(int ms)
{
    bool done = false;
    const guint id = unscaled_timeout_add(
        static_cast<guint>(ms),
        [](gpointer data) -> gboolean {
            *static_cast<bool *>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &done);
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
    (void)id;
}

void drain()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

} // namespace qv::test
