// std::unique_ptr over GLib and device records: one deleter per free function.
#pragma once

#include <glib.h>

#include <memory>

namespace qv {

template <typename T, auto Free> struct FreeWith {
    void operator()(T *p) const noexcept
    {
        if (p)
            Free(p);
    }
};

// A string owned with g_free.
using UniqueStr = std::unique_ptr<char, FreeWith<char, g_free>>;

inline UniqueStr dup(const char *s)
{
    return UniqueStr(g_strdup(s));
}

// A source id of the default main context, unsigned as GLib gives it, with 0
// meaning none. Ids grow for the life of the process, so every value above 0
// is a real id, those past 2^31 included.
class SourceId {
  public:
    SourceId() = default;
    SourceId(const SourceId &) = delete;
    SourceId &operator=(const SourceId &) = delete;
    ~SourceId() { remove(); }

    bool pending() const { return id_ != 0; }
    guint get() const { return id_; }

    // Holds a newly armed source; a source held before is removed first.
    void adopt(guint id)
    {
        remove();
        id_ = id;
    }
    // The source ended by itself (its callback returned FALSE): forget it.
    void ended() { id_ = 0; }
    // Destroys the source if it still exists; returns whether it did.
    bool remove()
    {
        if (id_ == 0)
            return false;
        GSource *source = g_main_context_find_source_by_id(nullptr, id_);
        id_ = 0;
        if (!source)
            return false;
        g_source_destroy(source);
        return true;
    }

  private:
    guint id_ = 0;
};

} // namespace qv
