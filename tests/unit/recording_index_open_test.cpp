// The recording index opens once for the whole process. Runs in a process of
// its own: the first tracker here is the first to try.
#include "tests/unit/tracker_fixture.h"

using namespace qv::test;

TEST_F(TrackerTest, IndexOpenedByASecondTrackerEndsTheFirstOnesRetries)
{
    ASSERT_FALSE(ri::is_open());
    ri::script_open(0);
    StorageTracker *first = track(storage_new(nullptr, "disk0", nullptr));
    ri::set_usable("disk0", true);
    EXPECT_FALSE(storage_is_ready(first)); // index not open

    // Make the first tracker's retry fail too, then let a second tracker open it.
    ri::script_open(0);
    ASSERT_TRUE(run_until([] { return ri::open_count() >= 2; }));
    StorageTracker *second = track(storage_new(nullptr, "disk2", nullptr));
    EXPECT_TRUE(ri::is_open());
    const int opens = ri::open_count();
    run_for(40); // the first tracker's timer ticks once more and ends
    EXPECT_EQ(ri::open_count(), opens);
    EXPECT_TRUE(storage_is_ready(first));
    (void)second;

    // A tracker made after the index opened never opens it.
    track(storage_new(nullptr, "disk3", nullptr));
    EXPECT_EQ(ri::open_count(), opens);
}
