// The exported storage_ functions; the tracker itself arrives with its module.
#include "plugin/export.h"
#include "storage/storage_tracker.h"

// The result is null whatever the arguments are. The other functions below do not read their
// tracker argument, so they accept that null as they would a real tracker.
QV_EXPORT StorageTracker *storage_new(const char *, const char *, const char *) { return nullptr; }
QV_EXPORT void storage_event_callback_add(StorageTracker *, StorageEventCallback, gpointer) {}
QV_EXPORT gboolean storage_event_callback_remove(StorageTracker *, GError **) { return TRUE; }
QV_EXPORT void storage_destroy(StorageTracker *, StorageDestroyCallback func, gpointer user_data)
{
    // Runs before storage_destroy returns, so a caller that waits for this callback goes on at
    // once.
    if (func)
        func(nullptr, user_data);
}
QV_EXPORT gboolean storage_free(StorageTracker *, GError **) { return TRUE; }
QV_EXPORT gboolean storage_is_problematic(StorageTracker *) { return FALSE; }
QV_EXPORT gboolean storage_is_ready(StorageTracker *) { return TRUE; }
QV_EXPORT const char *storage_get_abort_type(StorageTracker *) { return "Halt"; }
