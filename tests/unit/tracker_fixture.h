// A storage tracker against the storage manager and recording index
// stand-ins, with what it tells its event and destroy callbacks.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/recording_index/recording_index_control.h"
#include "platform/storage_manager/storage_manager_control.h"
#include "storage/storage_tracker.h"
#include "tests/support/interpose.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_loop.h"

namespace qv::test {

namespace sm = qv::standin::storage_manager;
namespace ri = qv::standin::recording_index;

// Holds a std::string rather than the callback's pointer, so a recorded event stays valid after
// the callback returns. The defaulted == lets a test compare whole vectors of events.
struct Notification {
    bool problem;
    std::string url; // "(null)" for NULL
    bool operator==(const Notification &) const = default;
};

inline std::ostream &operator<<(std::ostream &os, const Notification &n)
{
    return os << "{" << (n.problem ? "TRUE" : "FALSE") << ", " << n.url << "}";
}

class TrackerTest : public ::testing::Test {
  public:
    void SetUp() override
    {
        sm::reset();
        ri::reset();
        clear_timer_requests();
        set_timer_scale(0.01);
    }

    void TearDown() override
    {
        for (StorageTracker *t : trackers_)
            storage_free(t, nullptr);
        drain();
        sm::drop_pending_replies();
        sm::reset();
        ri::reset();
    }

    // A tracker freed at the end of the test, unless the test frees it.
    StorageTracker *track(StorageTracker *t)
    {
        // A null tracker is passed through but not listed, so TearDown has no null to free.
        if (t)
            trackers_.push_back(t);
        return t;
    }
    // A test that frees a tracker itself must call this, or TearDown frees the same pointer a
    // second time.
    void forget(StorageTracker *t) { std::erase(trackers_, t); }

    StorageTracker *share_tracker(const char *upload_path = "clips")
    {
        // The share is registered before the tracker that names it is created.
        sm::add_share("share1", "disk1", "/mnt/share");
        StorageTracker *t = track(storage_new("share1", nullptr, upload_path));
        // on_event casts its data pointer back to TrackerTest, so exactly this must be passed
        // here.
        storage_event_callback_add(t, on_event, this);
        return t;
    }

    StorageTracker *local_tracker()
    {
        StorageTracker *t = track(storage_new(nullptr, "disk0", nullptr));
        storage_event_callback_add(t, on_event, this);
        return t;
    }

    // Emits a status and waits until it has been delivered.
    void emit(const sm::StatusFlags &flags)
    {
        sm::emit_status(flags);
        // A failed ASSERT leaves only this helper, not the calling test, which then carries on.
        ASSERT_TRUE(run_until([] { return sm::queued_events() == 0; }));
        drain();
    }

    // Same disk and path as the share registered by share_tracker(), so the status concerns that
    // tracker; a test changes just the flags it is about.
    static sm::StatusFlags share_status()
    {
        sm::StatusFlags f;
        f.storage_id = "disk1";
        f.path = "/mnt/share";
        return f;
    }

    // Waits until the stand-in holds n replies of op.
    static bool wait_held(sm::Op op, size_t n)
    {
        return run_until([op, n] {
            size_t count = 0;
            // Adds 1 for a reply that matches op and is held, otherwise 0.
            for (const auto &r : sm::pending_replies())
                count += r.op == op && r.held;
            return count >= n;
        });
    }

    static void on_event(gpointer data, gboolean problem, const char *url)
    {
        // gboolean is an int, so a nonzero value other than TRUE is turned into true by the
        // comparison.
        static_cast<TrackerTest *>(data)->events.push_back({problem != FALSE, url ? url : "(null)"});
    }

    static void on_destroyed(GError *error, gpointer data)
    {
        auto *self = static_cast<TrackerTest *>(data);
        // The count shows whether the callback ran more than once, while destroy_error reflects
        // only the latest call.
        self->destroyed += 1;
        self->destroy_error = error != nullptr;
    }

    std::vector<Notification> events;
    int destroyed = 0;
    bool destroy_error = false;

  private:
    // Trackers that TearDown still has to free; track() adds to the list and forget() takes out.
    std::vector<StorageTracker *> trackers_;
};

} // namespace qv::test
