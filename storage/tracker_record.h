// The storage tracker's record and the steps its modules share.
#pragma once

#include <glib.h>

#include <memory>

#include "base/frame.h"
#include "base/unique.h"
#include "platform/storage_manager.h"
#include "storage/storage_tracker.h"

namespace qv::storage {

using qv::UniqueStatus;

struct EventCallback {
    StorageEventCallback func;
    gpointer user_data;
    StorageTracker *tracker; // the status handler finds its tracker here
};

struct DestroyRequest {
    StorageDestroyCallback func;
    gpointer user_data;
};

// The user data of one setup or release request with the storage manager.
// The request owns it; the tracker only points at it while the request is
// outstanding, and storage_free detaches it so that a late reply finds no
// tracker.
struct RequestContext {
    enum class Kind { Setup, Release } kind;
    StorageTracker *tracker;
};

constexpr guint kRetryPeriodMs = 1000;
constexpr const char *kHalt = "Halt";
constexpr const char *kAbort = "Abort";

} // namespace qv::storage

struct StorageTracker {
    gint32 manager_open = 0;
    gint32 subscription = -1; // a subscription exists only when > 0
    qv::storage::UniqueStatus status;
    std::unique_ptr<qv::storage::EventCallback> event_callback;
    qv::SourceId open_timer;
    qv::SourceId subscribe_timer;
    gboolean is_share = FALSE;
    guint32 severity = 0;
    const char *abort_request = qv::storage::kHalt;
    qv::SourceId map_timer;
    gboolean writable = FALSE;
    gboolean setup_pending = FALSE;
    gboolean reserved = FALSE;
    qv::SourceId setup_timer;
    gboolean release_pending = FALSE;
    qv::SourceId release_timer;
    std::unique_ptr<qv::storage::DestroyRequest> destroy_request;
    qv::SourceId index_timer;
    qv::UniqueStr storage_id;
    qv::UniqueStr share_id;
    qv::UniqueStr upload_url;
    qv::UniqueStr upload_path;
    // Set by storage_destroy: no new setup starts afterwards.
    bool destroyed = false;
    // The setup or release request outstanding with the storage manager, if any.
    qv::storage::RequestContext *outstanding = nullptr;
    // Status events being handled: the event callback may free the tracker
    // (its instance is released), which then waits for the handler to return.
    qv::FrameDepth frames;
};

namespace qv::storage {

// Process-wide: the recording index, once open, stays open.
extern gint32 index_open;

// status_events.cpp
void on_status_event(const StorageStatus *status, gpointer record);
gboolean abort_type_decide(StorageTracker *tracker, const StorageStatus *status);

// reservation.cpp
gboolean share_map(StorageTracker *tracker);
gboolean setup_begin(StorageTracker *tracker);
gboolean release_begin(StorageTracker *tracker);

// Arms a 1000 ms retry timer of the tracker into slot.
void arm_retry(StorageTracker *tracker, SourceId &slot, GSourceFunc tick);

} // namespace qv::storage
