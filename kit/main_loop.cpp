/*
 * Runs the default main context for a set time, until a condition holds, or until nothing is
 * ready. Blocking waits are ended by a timer that timeout_add attaches, so an idle context still
 * returns in time.
 */
#include "kit/main_loop.h"

namespace qv::kit {

namespace {

// A wake-up so that an iteration never blocks past the deadline.
gboolean wake(gpointer)
{
    return G_SOURCE_REMOVE;
}

gboolean set_flag(gpointer flag)
{
    *static_cast<bool *>(flag) = true;
    return G_SOURCE_REMOVE;
}

gboolean run_once(gpointer data)
{
    (*static_cast<std::function<void()> *>(data))();
    return G_SOURCE_REMOVE;
}

void delete_function(gpointer data)
{
    delete static_cast<std::function<void()> *>(data);
}

} // namespace

guint timeout_add(guint ms, GSourceFunc function, gpointer data, GDestroyNotify notify,
                  gint priority)
{
    GSource *source = g_timeout_source_new(ms);
    if (priority != G_PRIORITY_DEFAULT)
        g_source_set_priority(source, priority);
    g_source_set_callback(source, function, data, notify);
    const guint id = g_source_attach(source, nullptr);
    g_source_unref(source);
    return id;
}

void cancel(guint id)
{
    if (GSource *s = g_main_context_find_source_by_id(nullptr, id))
        g_source_destroy(s);
}

bool run_until(const std::function<bool()> &cond, int timeout_ms)
{
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    while (!cond()) {
        const gint64 now = g_get_monotonic_time();
        if (now >= deadline)
            return cond();
        // Rounded up: 1500 microseconds left give 2 ms, and 1 gives 1 ms. Rounding down would give
        // 0 within the last millisecond and make the loop spin.
        const guint left_ms = static_cast<guint>((deadline - now + 999) / 1000);
        const guint id = timeout_add(left_ms, wake, nullptr);
        g_main_context_iteration(nullptr, TRUE);
        cancel(id);
    }
    return true;
}

void run_for(int ms)
{
    bool done = false;
    // The source holds a pointer to a local, which stays valid because the loop does not end
    // before set_flag has run.
    timeout_add(static_cast<guint>(ms), set_flag, &done);
    while (!done)
        g_main_context_iteration(nullptr, TRUE);
}

int drain(int limit)
{
    int n = 0;
    while (n < limit && g_main_context_iteration(nullptr, FALSE))
        ++n;
    return n;
}

guint call_later(guint ms, std::function<void()> fn)
{
    // The heap copy belongs to the source: delete_function frees it after the run, and also when
    // cancel() removes the source first.
    return timeout_add(ms, run_once, new std::function<void()>(std::move(fn)), delete_function);
}

} // namespace qv::kit
