// The command ledger's state: which commands are under way, whether the
// instance is broken, a START waiting for a buffer, and the generation that
// tells a handler whether the ledger was reset behind its back. Its
// operations are the only writers; what they mean for the buffer and the
// host (teardown, reports) is in the ledger functions of instance.h.
#pragma once

#include <glib.h>

#include <array>
#include <utility>

#include "platform/host.h"

namespace qv {

enum Command : CommandId {
    VALIDATE = 0,
    INIT = 1,
    START = 2,
    STOP = 3,
    ABORT = 4,
    DESTROY = 5,
};
constexpr int kCommandCount = 6;

// "VALIDATE", "INIT", ...; "UNKNOWN" outside the six.
const char *command_name(CommandId cmd);

using CommandSet = std::array<bool, kCommandCount>;

class Ledger {
  public:
    bool pending(CommandId cmd) const { return pending_[cmd]; }
    const CommandSet &pending_set() const { return pending_; }
    // Begins minus ends since the last reset.
    gint32 pending_count() const { return count_; }
    // The broken-instance rule: the buffer is torn down once no command is
    // pending. Only the buffer's teardown clears the mark.
    bool broken() const { return broken_; }
    // A START that came while there was no buffer, issued again once the
    // reconnect tick has made one.
    bool start_deferred() const { return start_deferred_; }
    // Bumped by reset and by DESTROY. A handler that went on after a call
    // into the host compares it with the value it read before.
    guint32 generation() const { return generation_; }

    void begin(CommandId cmd)
    {
        pending_[cmd] = true;
        count_ += 1;
    }
    void end(CommandId cmd)
    {
        pending_[cmd] = false;
        count_ -= 1;
    }
    // Nothing pending any more: what was under way ended with the buffer.
    void reset()
    {
        generation_ += 1;
        pending_.fill(false);
        count_ = 0;
    }
    // DESTROY: nothing under way before it is reported after it.
    void new_generation() { generation_ += 1; }

    void mark_broken() { broken_ = true; }
    void clear_broken() { broken_ = false; }

    // The order in which the host issued its STARTs and the commands whose
    // answer destroys the buffer (ABORT, STOP on an on-demand instance): a
    // START issued after the latest of these is not ended by it.
    void note_start() { start_order_ = ++order_; }
    void note_buffer_ender() { ender_order_ = ++order_; }
    bool start_since_ender() const { return start_order_ > ender_order_; }

    void defer_start() { start_deferred_ = true; }
    // Whether a START was deferred; clears the mark.
    bool take_deferred_start() { return std::exchange(start_deferred_, false); }
    void drop_deferred_start() { start_deferred_ = false; }

  private:
    CommandSet pending_ = {};
    gint32 count_ = 0;
    bool broken_ = false;
    bool start_deferred_ = false;
    guint32 generation_ = 0;
    guint32 order_ = 0;
    guint32 start_order_ = 0;
    guint32 ender_order_ = 0;
};

} // namespace qv
