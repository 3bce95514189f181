// Every owning pointer type of the project: std::unique_ptr over GLib,
// GObject, libdbus, dbus-glib and device records, one deleter per free
// function, and SourceId, the owner of a main-loop source. (The storage
// tracker's own owner, UniqueTracker, stands beside its one holder in
// plugin/instance.h: this folder includes no product folder.)
#pragma once

#include <dbus/dbus-glib.h>
#include <dbus/dbus.h>
#include <glib-object.h>
#include <glib.h>

#include <memory>

#include "platform/storage_manager.h"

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
// A libdbus connection reference.
using UniqueConnection =
    std::unique_ptr<DBusConnection, FreeWith<DBusConnection, dbus_connection_unref>>;
// A libdbus message reference.
using UniqueMessage = std::unique_ptr<DBusMessage, FreeWith<DBusMessage, dbus_message_unref>>;
// A libdbus pending call reference.
using UniquePendingCall =
    std::unique_ptr<DBusPendingCall, FreeWith<DBusPendingCall, dbus_pending_call_unref>>;

using UniqueStatus = std::unique_ptr<StorageStatus, FreeWith<StorageStatus, storage_status_free>>;

inline UniqueStr dup(const char *s)
{
    return UniqueStr(g_strdup(s));
}

// An owner as the out-parameter of a C function, such as the GError ** of
// most GLib and dbus-glib calls: f(out(error)). What the function stored is
// owned once the full expression that holds the call has ended.
template <typename T, typename D> class OutParam {
  public:
    explicit OutParam(std::unique_ptr<T, D> &owner) : owner_(owner) {}
    ~OutParam()
    {
        if (raw_)
            owner_.reset(raw_);
    }
    OutParam(const OutParam &) = delete;
    OutParam &operator=(const OutParam &) = delete;
    operator T **() { return &raw_; }

  private:
    std::unique_ptr<T, D> &owner_;
    T *raw_ = nullptr;
};
template <typename T, typename D> OutParam<T, D> out(std::unique_ptr<T, D> &owner)
{
    return OutParam<T, D>(owner);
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
