// One reconnect timer for every instance waiting for a buffer, instead of a
// GLib source each: a main-loop iteration then walks one source, however
// many instances wait. Each tick of the shared timer ticks every instance
// that waited when it fired, in the order they began to wait; an instance
// that begins to wait is ticked first at the next tick, at most a period
// later.
#pragma once

#include <glib.h>

namespace qv {

// The shared timer's callback (its data is not an instance).
gboolean on_reconnect_timer(gpointer timer);

// The shared timer's period.
constexpr guint kReconnectPeriodMs = 1000;

namespace buffer {

using WaitingTick = void (*)(void *data);

// An instance's place among the waiting; it leaves when removed or dropped.
class WaitingSlot {
  public:
    WaitingSlot() = default;
    WaitingSlot(const WaitingSlot &) = delete;
    WaitingSlot &operator=(const WaitingSlot &) = delete;
    ~WaitingSlot() { remove(); }

    bool pending() const { return id_ != 0; }
    // The shared timer's source id while waiting, 0 otherwise.
    guint get() const;

    // Begins to wait unless waiting already.
    void start(WaitingTick tick, void *data);
    // Stops waiting; returns whether it was waiting.
    bool remove();

  private:
    guint64 id_ = 0;
};

// After a call that held the main loop: the shared timer's next tick comes a
// whole period from now, not at once because the loop was held.
void waiting_timer_rearm_after_block(gint64 held_us);

} // namespace buffer
} // namespace qv
