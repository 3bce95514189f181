/* Storage tracker: follows one local storage or network share.
 * Exported with C linkage. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct StorageTracker StorageTracker;
/* upload_url is null unless the status event being handled has just built the URL from the
   storage's path. */
typedef void (*StorageEventCallback)(gpointer user_data, gboolean problem, const char *upload_url);
/* May run inside storage_destroy itself or later, when the release ends. */
typedef void (*StorageDestroyCallback)(GError *error, gpointer user_data);

/* Exactly one of share_id and storage_id must be given, else the result is null. upload_path may
   be null. */
StorageTracker *storage_new(const char *share_id, const char *storage_id, const char *upload_path);
void storage_event_callback_add(StorageTracker *tracker, StorageEventCallback func,
                                gpointer user_data);
gboolean storage_event_callback_remove(StorageTracker *tracker, GError **error);
void storage_destroy(StorageTracker *tracker, StorageDestroyCallback func, gpointer user_data);
gboolean storage_free(StorageTracker *tracker, GError **error);
gboolean storage_is_problematic(StorageTracker *tracker);
gboolean storage_is_ready(StorageTracker *tracker);
const char *storage_get_abort_type(StorageTracker *tracker);

G_END_DECLS
