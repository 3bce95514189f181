// The storage manager stand-in with storages that are directories, as the
// workbench runs it: shares mounted at directories, statuses that follow
// the storage's state.
#include <gtest/gtest.h>

#include <functional>

#include "tests/platform/storage_manager_fixture.h"
#include "tests/support/temp_dir.h"

namespace qv::test {
namespace {

using qv::test::PrintTo;

using sm::Op;

class Directories : public StorageManagerTest {
  protected:
    TempDir tmp_;
};

TEST_F(Directories, LookupOfAShareGivesItsStorageIdAndMountDirectory)
{
    const std::string mount = tmp_.sub("share1");
    ASSERT_EQ(g_mkdir(mount.c_str(), 0755), 0);
    sm::add_share("nas-share", "disk7", mount);

    g_autoptr(GError) error = nullptr;
    sm::StatusPtr info(storage_manager_lookup_share("nas-share", &error));
    ASSERT_TRUE(info) << (error ? error->message : "");
    EXPECT_EQ(error, nullptr);
    EXPECT_STREQ(info->storage_id, "disk7");
    EXPECT_STREQ(info->path, mount.c_str());
    EXPECT_TRUE(info->available);
    EXPECT_FALSE(info->not_writable);
    // A logged call holds the op, its string arguments, whether the reserved argument was null,
    // whether an error location was given, the user data and the result. A lookup has no reserved
    // argument or user data and logs true and nullptr for them.
    EXPECT_EQ(sm::calls(Op::LookupShare),
              (std::vector<sm::Call>{{Op::LookupShare, {"nas-share"}, true, true, nullptr, 1}}));
}

TEST_F(Directories, AStorageWhoseDirectoryIsMissingStartsUnavailable)
{
    sm::add_storage("disk1", tmp_.sub("absent"));
    ASSERT_TRUE(sm::storage_state("disk1"));
    EXPECT_FALSE(sm::storage_state("disk1")->available);
    sm::add_storage("disk2", tmp_.path());
    EXPECT_TRUE(sm::storage_state("disk2")->available);
    // An id that was not added gives an empty state, which differs from a storage that is present
    // but unavailable.
    EXPECT_FALSE(sm::storage_state("disk3"));
}

struct LookupFailureCase {
    const char *name;
    const char *share_id;
    const char *scripted; // nullptr: no scripted failure
    const char *message;
};

class LookupFailures : public Directories,
                       public ::testing::WithParamInterface<LookupFailureCase> {};

TEST_P(LookupFailures, GiveNullAndAnErrorThatTheCallerFrees)
{
    const LookupFailureCase &c = GetParam();
    // The share exists in both rows, so in the scripted row the failure can only come from the
    // script.
    sm::add_share("nas-share", "disk7", tmp_.path());
    if (c.scripted)
        sm::script_lookup_failure(c.scripted);
    g_autoptr(GError) error = nullptr;
    EXPECT_EQ(storage_manager_lookup_share(c.share_id, &error), nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, sm::error_domain());
    EXPECT_STREQ(error->message, c.message);

    // This lookup passes no error location and must succeed even in the row whose first lookup
    // failed for the same share.
    sm::StatusPtr later(storage_manager_lookup_share("nas-share", nullptr));
    EXPECT_TRUE(later) << "a scripted failure is used once";
}

INSTANTIATE_TEST_SUITE_P(
    , LookupFailures,
    ::testing::Values(
        LookupFailureCase{"unknown_share", "other", nullptr, "unknown share 'other'"},
        LookupFailureCase{"scripted", "nas-share", "storage manager busy", "storage manager busy"}),
    CaseName());

// A change of a storage's state and what the emitted status must show.
struct ChangeCase {
    const char *name;
    std::function<bool()> change;
    sm::StatusFlags expected; // storage_id and path are filled in by the test
};

class Changes : public Directories, public ::testing::WithParamInterface<ChangeCase> {};

TEST_P(Changes, AreEmittedToTheStoragesSubscribers)
{
    const ChangeCase &c = GetParam();
    sm::add_share("nas-share", "disk7", tmp_.path());
    sm::set_announce_on_subscribe(true);
    StatusRecorder rec;
    ASSERT_GT(rec.subscribe("disk7"), 0);
    drain();
    ASSERT_EQ(rec.seen.size(), 1u) << "the announced status";

    ASSERT_TRUE(c.change());
    EXPECT_EQ(rec.seen.size(), 1u) << "delivered from the main loop";
    drain();
    ASSERT_EQ(rec.seen.size(), 2u);
    // The row holds just the changed flag, since the temporary path is not known yet when the
    // table is built.
    sm::StatusFlags expected = c.expected;
    expected.storage_id = "disk7";
    expected.path = tmp_.path();
    EXPECT_EQ(rec.seen[1].flags, expected);
    EXPECT_EQ(sm::storage_state("disk7"), expected);
}

INSTANTIATE_TEST_SUITE_P(
    , Changes,
    ::testing::Values(
        ChangeCase{"unavailable", [] { return sm::set_available("disk7", false); },
                   {.available = false}},
        ChangeCase{"not_writable", [] { return sm::set_writable("disk7", false); },
                   {.not_writable = true}},
        ChangeCase{"release_requested", [] { return sm::set_release_requested("disk7", true); },
                   {.release_requested = true}},
        ChangeCase{"whole_state",
                   [] {
                       // Fields left out here take their defaults, so the path is read back from
                       // the current state; dereferencing that state needs disk7 to be added
                       // first.
                       return sm::set_storage_state({.storage_id = "disk7",
                                                     .path = sm::storage_state("disk7")->path,
                                                     .halt_flag_a = true});
                   },
                   {.halt_flag_a = true}}),
    CaseName());

TEST_F(Directories, ChangesOfAStorageThatWasNotAddedAreRefused)
{
    EXPECT_FALSE(sm::set_available("nowhere", false));
    EXPECT_FALSE(sm::rescan("nowhere"));
    EXPECT_EQ(sm::queued_events(), 0u);
}

TEST_F(Directories, RescanFollowsTheDirectoryAndEmitsOnlyChanges)
{
    const std::string mount = tmp_.sub("mnt");
    ASSERT_EQ(g_mkdir(mount.c_str(), 0755), 0);
    sm::add_storage("disk1", mount);
    StatusRecorder rec;
    ASSERT_GT(rec.subscribe("disk1"), 0);

    // The directory is still there as it was when the storage was added, so the state stays equal
    // and no event is queued, though the rescan reports success.
    ASSERT_TRUE(sm::rescan("disk1"));
    drain();
    EXPECT_TRUE(rec.seen.empty()) << "nothing changed";

    ASSERT_EQ(g_rmdir(mount.c_str()), 0);
    ASSERT_TRUE(sm::rescan("disk1"));
    drain();
    // The unchanged rescan added nothing, so this is the first event; the third rescan brings the
    // total to 2.
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_FALSE(rec.seen[0].flags.available);

    ASSERT_EQ(g_mkdir(mount.c_str(), 0755), 0);
    ASSERT_TRUE(sm::rescan("disk1"));
    drain();
    ASSERT_EQ(rec.seen.size(), 2u);
    EXPECT_TRUE(rec.seen[1].flags.available);
}

TEST_F(Directories, TheWorkbenchRoundTripReservesAndReleasesTheShare)
{
    sm::add_share("nas-share", "disk7", tmp_.path());
    sm::set_announce_on_subscribe(true);
    sm::StatusPtr info(storage_manager_lookup_share("nas-share", nullptr));
    ASSERT_TRUE(info);
    StatusRecorder status;
    ASSERT_GT(status.subscribe(info->storage_id), 0);
    ReplyRecorder rec;
    ASSERT_TRUE(rec.request(Op::SetupAsync, info->storage_id, "workbench"));
    drain();
    EXPECT_EQ(sm::reservations(), (std::vector<sm::Reservation>{{"disk7", "workbench", 1}}));
    // The storage goes away between setup and release, and the release must still be accepted and
    // take the reservation off.
    ASSERT_TRUE(sm::set_available("disk7", false));
    ASSERT_TRUE(rec.request(Op::ReleaseAsync, info->storage_id, "workbench"));
    drain();
    EXPECT_TRUE(sm::reservations().empty());
    // One status comes from the announcement and one from set_available; the setup and release
    // replies emit none.
    ASSERT_EQ(status.seen.size(), 2u);
    EXPECT_FALSE(status.seen[1].flags.available);
}

} // namespace
} // namespace qv::test
