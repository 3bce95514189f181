// Frames of a record's own functions on the stack, for a record that a
// callback it makes may ask to release (the host's plugin_free from inside
// its completion callback, a storage_free from inside the tracker's event
// callback): the release waits for the outermost frame to return, and the
// code on the stack meanwhile finds the record still allocated.
#pragma once

#include <glib.h>

namespace qv {

class FrameDepth {
  public:
    bool inside() const { return depth_ > 0; }
    // Asked for while inside a frame: the outermost frame releases the record.
    bool release_requested() const { return release_requested_; }
    void request_release() { release_requested_ = true; }

  private:
    template <typename T> friend class Frame;
    gint32 depth_ = 0;
    bool release_requested_ = false;
};

// One frame of owner (a record with a FrameDepth member named frames).
template <typename T> class Frame {
  public:
    explicit Frame(T *owner) : owner_(owner) { ++owner_->frames.depth_; }
    ~Frame()
    {
        if (--owner_->frames.depth_ == 0 && owner_->frames.release_requested_)
            delete owner_;
    }
    Frame(const Frame &) = delete;
    Frame &operator=(const Frame &) = delete;

  private:
    T *owner_;
};

} // namespace qv
