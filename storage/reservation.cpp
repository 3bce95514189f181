// Mapping a share to its storage, and reserving and releasing it with the
// storage manager. At most one request is outstanding at any time: a setup
// waits for a release under way, a release for a setup under way.
#include <unistd.h>

#include "base/log.h"
#include "base/utf8_text.h"
#include "storage/tracker_record.h"

namespace qv::storage {

namespace {

constexpr const char *kClientPrefix = "action_engine_plugin_quorvale";
constexpr const char *kOptions = ".";

UniqueStr client_name(StorageTracker *tracker)
{
    return UniqueStr(g_strdup_printf("%s_%ld_%p", kClientPrefix, static_cast<long>(getpid()),
                                     static_cast<void *>(tracker)));
}

gboolean share_map_tick(gpointer data)
{
    auto *tracker = static_cast<StorageTracker *>(data);
    tracker->map_timer.ended();
    return share_map(tracker);
}

gboolean setup_tick(gpointer data)
{
    auto *tracker = static_cast<StorageTracker *>(data);
    tracker->setup_timer.ended();
    return setup_begin(tracker);
}

gboolean release_tick(gpointer data)
{
    auto *tracker = static_cast<StorageTracker *>(data);
    tracker->release_timer.ended();
    return release_begin(tracker);
}

bool setup_outstanding(const StorageTracker *tracker)
{
    return tracker->outstanding && tracker->outstanding->kind == RequestContext::Kind::Setup;
}

// Takes the request's context back from the storage manager's reply; NULL
// when the tracker was freed in the meantime.
StorageTracker *reply_tracker(gpointer data)
{
    std::unique_ptr<RequestContext> context(static_cast<RequestContext *>(data));
    StorageTracker *tracker = context->tracker;
    if (tracker)
        tracker->outstanding = nullptr;
    return tracker;
}

enum class SetupRestart { Now, OnTimer };

// The end of every release, whether the storage manager confirmed it or
// there was nothing to release: answers a destroy request, else lets a
// wanted setup go on.
void release_finished(StorageTracker *tracker, SetupRestart restart)
{
    tracker->release_pending = FALSE;
    tracker->reserved = FALSE;
    if (auto request = std::move(tracker->destroy_request)) {
        tracker->setup_pending = FALSE;
        tracker->setup_timer.remove();
        if (request->func)
            request->func(nullptr, request->user_data);
        return;
    }
    if (!tracker->setup_pending)
        return;
    if (restart == SetupRestart::Now)
        setup_begin(tracker);
    else if (!tracker->setup_timer.pending())
        arm_retry(tracker, tracker->setup_timer, setup_tick);
}

void on_setup_reply(gboolean ok, gpointer, gpointer data, GError *error_in)
{
    UniqueError error(error_in);
    StorageTracker *tracker = reply_tracker(data);
    if (!tracker)
        return;
    if (ok) {
        tracker->reserved = TRUE;
        tracker->setup_pending = FALSE;
        if (tracker->release_pending)
            release_begin(tracker);
        return;
    }
    QV_WARNING("Could not setup storage '%s', error: %s",
               log_text(tracker->storage_id.get()).c_str(),
               log_text(error ? error->message : "").c_str());
    if (tracker->release_pending) {
        // Nothing was reserved: the release that waited for this setup has
        // nothing to undo.
        release_finished(tracker, SetupRestart::OnTimer);
        return;
    }
    arm_retry(tracker, tracker->setup_timer, setup_tick);
}

void on_release_reply(gboolean ok, gpointer data, GError *error_in)
{
    UniqueError error(error_in);
    StorageTracker *tracker = reply_tracker(data);
    if (!tracker)
        return;
    if (ok) {
        release_finished(tracker, SetupRestart::Now);
        return;
    }
    QV_WARNING("Could not release storage '%s', error: %s",
               log_text(tracker->storage_id.get()).c_str(),
               log_text(error ? error->message : "").c_str());
    arm_retry(tracker, tracker->release_timer, release_tick);
}

} // namespace

void arm_retry(StorageTracker *tracker, SourceId &slot, GSourceFunc tick)
{
    slot.adopt(g_timeout_add(kRetryPeriodMs, tick, tracker));
}

gboolean share_map(StorageTracker *tracker)
{
    if (!tracker->manager_open) {
        arm_retry(tracker, tracker->map_timer, share_map_tick);
        return FALSE;
    }
    UniqueError error;
    UniqueStatus info(storage_manager_lookup_share(tracker->share_id.get(), out(error)));
    const bool failed = !info || !info->storage_id;
    if (failed) {
        QV_WARNING("unable to map share %s to disk id: %s", tracker->share_id.get(),
                   log_text(error ? error->message : "no storage id").c_str());
    } else {
        tracker->storage_id = dup(info->storage_id);
    }
    if (tracker->storage_id && tracker->is_share && !tracker->reserved && !tracker->setup_pending &&
        !tracker->release_pending && tracker->writable)
        setup_begin(tracker);
    if (failed)
        arm_retry(tracker, tracker->map_timer, share_map_tick);
    return FALSE;
}

gboolean setup_begin(StorageTracker *tracker)
{
    if (tracker->destroyed) {
        // After storage_destroy nothing new is reserved: storage_free
        // releases nothing, so such a reservation would stay for good.
        tracker->setup_pending = FALSE;
        return FALSE;
    }
    tracker->setup_pending = TRUE;
    if (tracker->release_pending)
        return FALSE;
    if (!tracker->manager_open || !tracker->storage_id || !tracker->writable) {
        arm_retry(tracker, tracker->setup_timer, setup_tick);
        return FALSE;
    }
    UniqueStr name = client_name(tracker);
    auto context = std::make_unique<RequestContext>(RequestContext{RequestContext::Kind::Setup, tracker});
    UniqueError error;
    if (storage_manager_setup_async(tracker->storage_id.get(), name.get(), kOptions, on_setup_reply,
                                    nullptr, context.get(), out(error))) {
        tracker->outstanding = context.release();
        return FALSE;
    }
    QV_WARNING("Could not initialize setup storage '%s', error: %s",
               log_text(tracker->storage_id.get()).c_str(),
               log_text(error ? error->message : "").c_str());
    arm_retry(tracker, tracker->setup_timer, setup_tick);
    return FALSE;
}

gboolean release_begin(StorageTracker *tracker)
{
    tracker->release_pending = TRUE;
    if (tracker->setup_pending) {
        if (setup_outstanding(tracker))
            return FALSE; // the setup's reply starts the release
        // The setup waits for its retry timer: nothing has been reserved,
        // so there is nothing to release.
        release_finished(tracker, SetupRestart::OnTimer);
        return FALSE;
    }
    UniqueStr name = client_name(tracker);
    auto context =
        std::make_unique<RequestContext>(RequestContext{RequestContext::Kind::Release, tracker});
    UniqueError error;
    if (storage_manager_release_async(tracker->storage_id.get(), name.get(), kOptions,
                                      on_release_reply, nullptr, context.get(), out(error))) {
        tracker->outstanding = context.release();
        return FALSE;
    }
    QV_WARNING("Could not initialize release storage '%s', error: %s",
               log_text(tracker->storage_id.get()).c_str(),
               log_text(error ? error->message : "").c_str());
    arm_retry(tracker, tracker->release_timer, release_tick);
    return FALSE;
}

} // namespace qv::storage
