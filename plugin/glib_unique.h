// Every owning pointer type of the project: std::unique_ptr over GLib,
// GObject, libdbus, dbus-glib and device records, one deleter per free
// function, all in this one header.
#pragma once

#include <dbus/dbus-glib.h>
#include <dbus/dbus.h>
#include <glib-object.h>
#include <glib.h>

#include <memory>

#include "platform/storage_manager.h"
#include "storage/storage_tracker.h"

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
using UniqueError = std::unique_ptr<GError, FreeWith<GError, g_error_free>>;
// A counted reference to a hash table.
using UniqueTable = std::unique_ptr<GHashTable, FreeWith<GHashTable, g_hash_table_unref>>;

// A reference to any GObject (a GDBusConnection, a method invocation, ...).
template <typename T> inline void unref_object(T *object)
{
    g_object_unref(object);
}
template <typename T> using UniqueObject = std::unique_ptr<T, FreeWith<T, unref_object<T>>>;

using UniqueBus = std::unique_ptr<DBusGConnection, FreeWith<DBusGConnection, dbus_g_connection_unref>>;
using UniqueProxy = UniqueObject<DBusGProxy>;
// A libdbus connection reference.
using UniqueConnection =
    std::unique_ptr<DBusConnection, FreeWith<DBusConnection, dbus_connection_unref>>;
// A libdbus message reference.
using UniqueMessage = std::unique_ptr<DBusMessage, FreeWith<DBusMessage, dbus_message_unref>>;
// A libdbus pending call reference.
using UniquePendingCall =
    std::unique_ptr<DBusPendingCall, FreeWith<DBusPendingCall, dbus_pending_call_unref>>;

inline void free_tracker(StorageTracker *t)
{
    storage_free(t, nullptr);
}
using UniqueTracker = std::unique_ptr<StorageTracker, FreeWith<StorageTracker, free_tracker>>;
using UniqueStatus = std::unique_ptr<StorageStatus, FreeWith<StorageStatus, storage_status_free>>;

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
