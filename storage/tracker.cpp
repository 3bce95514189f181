// The storage tracker's exported operations: creation, the event callback
// and its subscription, destroy, free and the three questions.
#include "base/errors.h"
#include "base/export.h"
#include "platform/host.h"
#include "platform/recording_index.h"
#include "storage/tracker_record.h"

namespace qv::storage {

// Keeps a tracker usable while the services under it are still coming up: creation and
// subscription try at once and, on failure, leave the work to 1000 ms timers that run until it
// succeeds. The timers and the event record hold plain pointers to the tracker, so storage_free
// has to end them before the record goes. This flag is shared by all trackers, while each one that
// finds it 0 polls with its own timer.
gint32 index_open = 0;

namespace {

gboolean open_tick(gpointer data)
{
    auto *tracker = static_cast<StorageTracker *>(data);
    tracker->manager_open = storage_manager_open();
    if (!tracker->manager_open)
        return G_SOURCE_CONTINUE;
    // GLib drops the source on G_SOURCE_REMOVE, so the slot is told first and holds no stale id
    // for storage_free to remove.
    tracker->open_timer.ended();
    return G_SOURCE_REMOVE;
}

gboolean index_tick(gpointer data)
{
    auto *tracker = static_cast<StorageTracker *>(data);
    // Another tracker may have opened the index since this timer was armed.
    if (!index_open)
        index_open = recording_index_open();
    if (!index_open)
        return G_SOURCE_CONTINUE;
    tracker->index_timer.ended();
    return G_SOURCE_REMOVE;
}

// Fails without asking the manager while storage_id is unset, as for a share that share_map has
// not resolved yet; the caller then retries.
bool subscribe(StorageTracker *tracker)
{
    if (tracker->storage_id)
        tracker->subscription = storage_manager_subscribe(
            tracker->storage_id.get(), nullptr, on_status_event, tracker->event_callback.get(), nullptr);
    return tracker->subscription > 0;
}

gboolean subscribe_tick(gpointer data)
{
    auto *tracker = static_cast<StorageTracker *>(data);
    if (!subscribe(tracker))
        return G_SOURCE_CONTINUE;
    tracker->subscribe_timer.ended();
    return G_SOURCE_REMOVE;
}

// Leaves result untouched when there is no subscription, so the caller's initial value stands. The
// id is forgotten even if the manager reports failure.
void unsubscribe(StorageTracker *tracker, GError **error, gboolean *result)
{
    if (tracker->subscription > 0) {
        const gboolean ok = storage_manager_unsubscribe(tracker->subscription, error);
        if (result)
            *result = ok;
    }
    tracker->subscription = -1;
}

} // namespace

} // namespace qv::storage

using namespace qv::storage;

QV_EXPORT StorageTracker *storage_new(const char *share_id, const char *storage_id,
                                      const char *upload_path)
{
    // Exactly one id must be given: both NULL or both set yields NULL.
    if ((share_id == nullptr) == (storage_id == nullptr))
        return nullptr;
    auto tracker = std::make_unique<StorageTracker>();
    tracker->manager_open = storage_manager_open();
    tracker->share_id = qv::dup(share_id);
    tracker->upload_path = qv::dup(upload_path);
    tracker->is_share = share_id != nullptr;
    // share_map reads share_id, is_share and manager_open, so they are set before it. It reserves
    // nothing here because writable is still FALSE; the first status event that finds the storage
    // writable begins the setup.
    if (tracker->is_share)
        share_map(tracker.get());
    else
        tracker->storage_id = qv::dup(storage_id);
    if (!tracker->manager_open)
        tracker->open_timer.adopt(g_timeout_add(kRetryPeriodMs, open_tick, tracker.get()));
    if (!index_open) {
        index_open = recording_index_open();
        if (!index_open)
            tracker->index_timer.adopt(g_timeout_add(kRetryPeriodMs, index_tick, tracker.get()));
    }
    return tracker.release();
}

QV_EXPORT void storage_event_callback_add(StorageTracker *tracker, StorageEventCallback func,
                                          gpointer user_data)
{
    g_return_if_fail(tracker != nullptr);
    g_return_if_fail(func != nullptr);
    // The old subscription ends before its record goes: no event can reach it.
    tracker->subscribe_timer.remove();
    unsubscribe(tracker, nullptr, nullptr);
    // The manager gets this record's address as user data, so it must exist before subscribing.
    tracker->event_callback.reset(new EventCallback{func, user_data, tracker});
    if (subscribe(tracker))
        return;
    tracker->subscribe_timer.adopt(g_timeout_add(kRetryPeriodMs, subscribe_tick, tracker));
}

QV_EXPORT gboolean storage_event_callback_remove(StorageTracker *tracker, GError **error)
{
    g_return_val_if_fail(tracker != nullptr, FALSE);
    tracker->subscribe_timer.remove();
    gboolean result = TRUE;
    unsubscribe(tracker, error, &result);
    tracker->event_callback.reset();
    return result;
}

// Calls func with a NULL error, either before returning or once the release ends. A failed release
// is retried, so func can wait through several periods.
QV_EXPORT void storage_destroy(StorageTracker *tracker, StorageDestroyCallback func,
                               gpointer user_data)
{
    g_return_if_fail(tracker != nullptr);
    tracker->destroyed = true;
    // A pending setup counts too, since its request may still end in a reservation.
    if (tracker->reserved || tracker->setup_pending) {
        // Stored before release_begin, which can finish at once and answer it when the setup was
        // only waiting for its timer.
        tracker->destroy_request.reset(new DestroyRequest{func, user_data});
        if (tracker->release_pending)
            return;
        release_begin(tracker);
        return;
    }
    if (func)
        func(nullptr, user_data);
}

// Returns whether the manager closed; a failed unsubscribe shows only in error. A destroy callback
// still waiting is dropped uncalled.
QV_EXPORT gboolean storage_free(StorageTracker *tracker_in, GError **error)
{
    g_return_val_if_fail(tracker_in != nullptr, FALSE);
    if (tracker_in->frames.release_requested())
        return TRUE;
    // Freed from inside its own event callback: released here but for the
    // record itself, which the status handler deletes when it returns.
    std::unique_ptr<StorageTracker> owned(tracker_in->frames.inside() ? nullptr : tracker_in);
    // Also tells a status handler on the stack to send no further notices.
    tracker_in->frames.request_release();
    StorageTracker *tracker = tracker_in;
    storage_event_callback_remove(tracker, error);
    tracker->open_timer.remove();
    tracker->index_timer.remove();
    tracker->map_timer.remove();
    tracker->setup_timer.remove();
    tracker->release_timer.remove();
    // A request still outstanding keeps its context; its reply finds no tracker.
    if (tracker->outstanding)
        tracker->outstanding->tracker = nullptr;
    gboolean closed = TRUE;
    if (tracker->manager_open && !storage_manager_close()) {
        closed = FALSE;
        // An error already set by the unsubscribe is kept, as a GError must not be overwritten.
        if (error && !*error)
            g_set_error_literal(error, action_error_domain(), qv::kCommandFailed,
                                "Could not uninit storage manager");
    }
    return closed;
}

QV_EXPORT gboolean storage_is_ready(StorageTracker *tracker)
{
    if (!tracker)
        return TRUE;
    if (tracker->setup_pending || tracker->severity != 0 || !index_open)
        return FALSE;
    // A share is ready once a status event with a path has built its upload_url.
    if (tracker->is_share)
        return tracker->upload_url != nullptr;
    if (!tracker->storage_id || !recording_index_is_ready(tracker->storage_id.get()))
        return FALSE;
    return recording_index_is_writable(tracker->storage_id.get()) != 0;
}

QV_EXPORT gboolean storage_is_problematic(StorageTracker *tracker)
{
    if (!tracker || !tracker->status)
        return FALSE;
    // Recomputes severity and abort_request from the last status as a side effect. A status with
    // only release_requested set gives problem FALSE but severity 1, hence TRUE.
    const gboolean problem = abort_type_decide(tracker, tracker->status.get());
    return problem || tracker->severity != 0;
}

// Returns a constant string the caller must not free; it is "Halt" until a status decides
// otherwise.
QV_EXPORT const char *storage_get_abort_type(StorageTracker *tracker)
{
    g_return_val_if_fail(tracker != nullptr, kHalt);
    return tracker->abort_request;
}
