// What a status event of the storage manager does to the tracker.
#include "storage/tracker_record.h"

namespace qv::storage {

gboolean abort_type_decide(StorageTracker *tracker, const StorageStatus *s)
{
    struct Row {
        guint32 severity;
        const char *request;
        gboolean problem;
    };
    const Row row = [s]() -> Row {
        if (s->abort_flag_a || s->abort_flag_c || s->abort_flag_b)
            return {2, kAbort, FALSE};
        if (!s->available && s->release_requested)
            return {1, kHalt, FALSE};
        if (!s->available)
            return {2, kAbort, FALSE};
        if (s->release_requested || s->halt_flag_b || s->halt_flag_a)
            return {1, kHalt, FALSE};
        if (s->not_writable)
            return {2, kAbort, TRUE};
        return {0, kHalt, FALSE};
    }();
    tracker->severity = row.severity;
    tracker->abort_request = row.request;
    return row.problem;
}

void on_status_event(const StorageStatus *status, gpointer data)
{
    auto *record = static_cast<EventCallback *>(data);
    StorageTracker *tracker = record->tracker;
    auto notify = [record](gboolean problem, const char *url) {
        record->func(record->user_data, problem, url);
    };

    tracker->status.reset(storage_status_copy(status));
    // Everything below reads the tracker's own copy.
    const StorageStatus *s = tracker->status.get();

    const bool needs_release = !s->available || s->release_requested;
    tracker->writable = !s->not_writable;

    const char *built_url = nullptr;
    if (s->path && !tracker->upload_url && tracker->share_id) {
        const char *dir = tracker->upload_path ? tracker->upload_path.get() : "";
        tracker->upload_url.reset(g_strdup_printf("file://%s/%s/", s->path, dir));
        built_url = tracker->upload_url.get();
        notify(FALSE, built_url);
    }

    const guint32 old_severity = tracker->severity;
    const gboolean problem = abort_type_decide(tracker, s);
    if (problem)
        notify(TRUE, built_url);

    if (needs_release && !tracker->release_pending && (tracker->reserved || tracker->setup_pending))
        release_begin(tracker);

    if (tracker->severity > old_severity)
        notify(TRUE, nullptr);

    if (tracker->storage_id && tracker->is_share && !tracker->reserved && !tracker->setup_pending &&
        !needs_release && tracker->writable)
        setup_begin(tracker);
}

} // namespace qv::storage
