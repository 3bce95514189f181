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

namespace {

// The handler of one status event on the stack, in a frame of the tracker:
// a storage_free from inside the event callback leaves the tracker to it; a
// storage_destroy or storage_free there ends the event's notices.
class Dispatch {
  public:
    explicit Dispatch(StorageTracker *tracker)
        : tracker_(tracker), frame_(tracker), was_destroyed_(tracker->destroyed)
    {
    }

    bool ended() const
    {
        return tracker_->frames.release_requested() || (tracker_->destroyed && !was_destroyed_);
    }

  private:
    StorageTracker *tracker_;
    Frame<StorageTracker> frame_;
    bool was_destroyed_;
};

} // namespace

void on_status_event(const StorageStatus *status, gpointer data)
{
    auto *record = static_cast<EventCallback *>(data);
    StorageTracker *tracker = record->tracker;
    // Copied: the callback may end the subscription, and the record with it.
    const StorageEventCallback func = record->func;
    const gpointer user_data = record->user_data;
    Dispatch dispatch(tracker);
    auto notify = [&](gboolean problem, const char *url) {
        func(user_data, problem, url);
        return !dispatch.ended();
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
        if (!notify(FALSE, built_url))
            return;
    }

    const guint32 old_severity = tracker->severity;
    const gboolean problem = abort_type_decide(tracker, s);
    if (problem && !notify(TRUE, built_url))
        return;

    if (needs_release && !tracker->release_pending && (tracker->reserved || tracker->setup_pending))
        release_begin(tracker);

    if (tracker->severity > old_severity && !notify(TRUE, nullptr))
        return;

    if (tracker->storage_id && tracker->is_share && !tracker->reserved && !tracker->setup_pending &&
        !needs_release && tracker->writable)
        setup_begin(tracker);
}

} // namespace qv::storage
