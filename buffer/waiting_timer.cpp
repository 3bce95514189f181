#include "buffer/waiting_timer.h"

#include <map>
#include <vector>

#include "base/unique.h"

namespace qv {

namespace buffer {

namespace {

// A held loop shorter than this leaves the timer as it is.
constexpr gint64 kHeldUs = 100 * G_TIME_SPAN_MILLISECOND;

struct Waiter {
    WaitingTick tick;
    void *data;
};

struct SharedTimer {
    guint64 next_id = 1;
    // In the order the instances began to wait.
    std::map<guint64, Waiter> waiting;
    SourceId source;

    void arm() { source.adopt(g_timeout_add(kReconnectPeriodMs, on_reconnect_timer, this)); }
};

SharedTimer &shared()
{
    static auto *timer = new SharedTimer(); // the process's, as the main context is
    return *timer;
}

} // namespace

guint WaitingSlot::get() const
{
    return id_ ? shared().source.get() : 0;
}

void WaitingSlot::start(WaitingTick tick, void *data)
{
    if (id_)
        return;
    SharedTimer &t = shared();
    id_ = t.next_id++;
    t.waiting.emplace(id_, Waiter{tick, data});
    if (!t.source.pending())
        t.arm();
}

bool WaitingSlot::remove()
{
    if (!id_)
        return false;
    SharedTimer &t = shared();
    t.waiting.erase(id_);
    id_ = 0;
    if (t.waiting.empty())
        t.source.remove();
    return true;
}

void waiting_timer_rearm_after_block(gint64 held_us)
{
    SharedTimer &t = shared();
    if (held_us >= kHeldUs && t.source.pending())
        t.arm();
}

} // namespace buffer

gboolean on_reconnect_timer(gpointer data)
{
    auto *t = static_cast<buffer::SharedTimer *>(data);
    // Those waiting now; one that a tick before it ended is passed over,
    // one that begins to wait meanwhile waits for the next tick.
    std::vector<guint64> ids;
    ids.reserve(t->waiting.size());
    for (const auto &[id, waiter] : t->waiting)
        ids.push_back(id);
    for (guint64 id : ids) {
        auto it = t->waiting.find(id);
        if (it != t->waiting.end())
            it->second.tick(it->second.data);
    }
    return TRUE;
}

} // namespace qv
