// Subscriptions and status events of the storage manager stand-in, and its
// status records.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>

#include "tests/platform/storage_manager_fixture.h"
#include "tests/support/log_capture.h"

namespace qv::test {
namespace {

using qv::test::PrintTo;

using sm::Op;

class Events : public StorageManagerTest {};

TEST_F(Events, HandlerNeverRunsInsideSubscribe)
{
    sm::add_storage("disk1", "/");
    sm::set_announce_on_subscribe(true);
    StatusRecorder rec;
    ASSERT_GT(rec.subscribe("disk1"), 0);
    EXPECT_TRUE(rec.seen.empty()) << "the announced status comes later, from the main loop";
    EXPECT_EQ(sm::queued_events(), 1u);
    drain();
    ASSERT_EQ(rec.seen.size(), 1u);
    // Flags left out of the initialiser keep their defaults, so this also checks that a newly
    // added storage on an existing directory reports no other condition.
    EXPECT_EQ(rec.seen[0].flags, (sm::StatusFlags{.storage_id = "disk1", .path = "/"}));
}

TEST_F(Events, WithoutAnnounceASubscriptionGetsOnlyEmittedStatuses)
{
    sm::add_storage("disk1", "/");
    StatusRecorder rec;
    ASSERT_GT(rec.subscribe("disk1"), 0);
    drain();
    EXPECT_TRUE(rec.seen.empty());
    sm::emit_status({.storage_id = "disk1", .available = false});
    EXPECT_TRUE(rec.seen.empty()) << "emitting queues; it does not call";
    drain();
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_FALSE(rec.seen[0].flags.available);
}

TEST_F(Events, AQueuedEventIsNotDeliveredAfterUnsubscribeReturns)
{
    StatusRecorder rec;
    const gint32 id = rec.subscribe("disk1");
    ASSERT_GT(id, 0);
    sm::emit_status({.storage_id = "disk1"});
    ASSERT_EQ(sm::queued_events(), 1u);
    g_autoptr(GError) error = nullptr;
    // The event is already queued for this id, so unsubscribing has to stop a delivery that is on
    // its way; a caller may destroy its user data right after this returns.
    ASSERT_TRUE(storage_manager_unsubscribe(id, &error));
    EXPECT_EQ(error, nullptr);
    drain();
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_EQ(sm::queued_events(), 0u);
}

// A handler that ends another subscription before that one's turn.
struct Unsubscriber {
    StatusRecorder rec;
    // Set once both ids are known and before the emission; 0 is no valid id.
    gint32 victim = 0;
    bool result = false;
    static void on_status(const StorageStatus *status, gpointer data)
    {
        auto *self = static_cast<Unsubscriber *>(data);
        // Passes the inner recorder on as user data, because StatusRecorder::on_status casts its
        // data to StatusRecorder and this handler was given the outer object.
        StatusRecorder::on_status(status, &self->rec);
        self->result = storage_manager_unsubscribe(self->victim, nullptr);
    }
};

TEST_F(Events, AHandlerThatEndsALaterSubscriptionStopsItsDelivery)
{
    Unsubscriber first;
    // Subscribed directly, as StatusRecorder::subscribe would install its own handler and skip the
    // unsubscribing; the id is therefore stored by hand.
    first.rec.subscription =
        storage_manager_subscribe("disk1", nullptr, Unsubscriber::on_status, &first, nullptr);
    StatusRecorder second;
    first.victim = second.subscribe("disk1");
    ASSERT_GT(first.victim, first.rec.subscription) << "delivery follows subscription order";

    sm::emit_status({.storage_id = "disk1"});
    drain();
    EXPECT_EQ(first.rec.seen.size(), 1u);
    EXPECT_TRUE(first.result);
    // Both were subscribed when the event was emitted, so it takes a check at delivery time to
    // keep the second handler from running.
    EXPECT_TRUE(second.seen.empty());
}

TEST_F(Events, AStatusReachesTheSubscribersOfItsStorageOnlyAndOnceEach)
{
    StatusRecorder a1, b1, a2;
    ASSERT_GT(a1.subscribe("diskA"), 0);
    ASSERT_GT(b1.subscribe("diskB"), 0);
    ASSERT_GT(a2.subscribe("diskA"), 0);
    sm::emit_status({.storage_id = "diskA", .not_writable = true});
    drain();
    EXPECT_EQ(a1.seen.size(), 1u);
    EXPECT_EQ(a2.seen.size(), 1u);
    EXPECT_TRUE(b1.seen.empty());
    EXPECT_TRUE(a1.seen[0].flags.not_writable);
    EXPECT_NE(a1.seen[0].record, a2.seen[0].record) << "a record of its own for each call";
}

TEST_F(Events, ASubscriptionMadeAfterTheEmissionDoesNotGetIt)
{
    StatusRecorder early, late;
    ASSERT_GT(early.subscribe("disk1"), 0);
    sm::emit_status({.storage_id = "disk1"});
    // Subscribed between emission and delivery: the receivers are fixed when the status is
    // emitted, not when the loop runs.
    ASSERT_GT(late.subscribe("disk1"), 0);
    drain();
    EXPECT_EQ(early.seen.size(), 1u);
    EXPECT_TRUE(late.seen.empty());
}

struct SubscribeFailureCase {
    const char *name;
    // Valid ids are positive, so callers must treat both 0 and negative values as failure.
    gint32 value;
};

class SubscribeFailures : public StorageManagerTest,
                          public ::testing::WithParamInterface<SubscribeFailureCase> {};

TEST_P(SubscribeFailures, ReturnTheScriptedValueAndSubscribeNothing)
{
    sm::script_subscribe_failure(GetParam().value);
    StatusRecorder rec;
    EXPECT_EQ(rec.subscribe("disk1"), GetParam().value);
    // The recorder must not stay registered, since the caller got no id with which to end the
    // subscription.
    EXPECT_TRUE(sm::subscriptions().empty());
    sm::emit_status({.storage_id = "disk1"});
    drain();
    EXPECT_TRUE(rec.seen.empty());
    EXPECT_GT(rec.subscribe("disk1"), 0) << "the failure was used once";
}

INSTANTIATE_TEST_SUITE_P(, SubscribeFailures,
                         ::testing::Values(SubscribeFailureCase{"zero", 0},
                                           SubscribeFailureCase{"minus_one", -1}),
                         CaseName());

TEST_F(Events, SubscriptionIdsArePositiveAndNeverComeBack)
{
    StatusRecorder a, b;
    const gint32 first = a.subscribe("disk1");
    const gint32 second = b.subscribe("disk1");
    EXPECT_GT(first, 0);
    EXPECT_GT(second, first);
    const auto subs = sm::subscriptions();
    ASSERT_EQ(subs.size(), 2u);
    EXPECT_EQ(subs[0].user_data, &a);
    EXPECT_EQ(subs[0].storage_id, "disk1");

    // The reset ends both subscriptions but does not restart the ids, so a stale id held by a
    // client cannot match a new subscription.
    sm::reset();
    StatusRecorder c;
    EXPECT_GT(c.subscribe("disk1"), second) << "an id from before a reset stays invalid";
    EXPECT_FALSE(storage_manager_unsubscribe(first, nullptr));
}

TEST_F(Events, UnsubscribeFailuresReportAnErrorAndStillEndTheSubscription)
{
    StatusRecorder rec;
    const gint32 id = rec.subscribe("disk1");
    // Queued before the failing unsubscribe, so the empty recorder below shows that even a failed
    // call stops delivery.
    sm::emit_status({.storage_id = "disk1"});
    sm::script_unsubscribe_failure("manager gone");
    g_autoptr(GError) error = nullptr;
    EXPECT_FALSE(storage_manager_unsubscribe(id, &error));
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(error->message, "manager gone");
    EXPECT_TRUE(sm::subscriptions().empty());
    drain();
    EXPECT_TRUE(rec.seen.empty());

    // A second location is needed: GLib expects NULL in it on entry, and error still owns the
    // first failure. This time the id is unknown, because the failed call had already removed it.
    g_autoptr(GError) unknown = nullptr;
    EXPECT_FALSE(storage_manager_unsubscribe(id, &unknown));
    ASSERT_NE(unknown, nullptr);
    EXPECT_EQ(unknown->domain, sm::error_domain());
}

// How the named flags land in the device's record: each row turns one flag
// away from its default and names the 32-bit word it must change. The record
// has the natural C layout of the target: two pointers, then the words.
struct FlagCase {
    const char *name;
    bool sm::StatusFlags::*flag;
    // Counted from the first word after the two pointers. Words 0, 8 and 9 have no row, so the
    // test says nothing about them.
    std::size_t word;
};

// Used twice: as the test parameters and as the list of words the handler reads in each test.
const FlagCase kFlags[] = {
    {"not_writable", &sm::StatusFlags::not_writable, 1},
    {"available", &sm::StatusFlags::available, 2},
    {"abort_flag_a", &sm::StatusFlags::abort_flag_a, 3},
    {"halt_flag_a", &sm::StatusFlags::halt_flag_a, 4},
    {"halt_flag_b", &sm::StatusFlags::halt_flag_b, 5},
    {"abort_flag_b", &sm::StatusFlags::abort_flag_b, 6},
    {"release_requested", &sm::StatusFlags::release_requested, 7},
    {"abort_flag_c", &sm::StatusFlags::abort_flag_c, 10},
};

// Reads one word by its position rather than by field name, so the check covers the binary layout
// itself. With 8-byte pointers, word 2 is at 2*8 + 2*4 = 24.
gint32 word_at(const StorageStatus *status, std::size_t word)
{
    const std::size_t offset = 2 * sizeof(char *) + word * sizeof(gint32);
    gint32 value;
    // Copying the bytes avoids reading the record through a pointer of an unrelated type.
    std::memcpy(&value, reinterpret_cast<const char *>(status) + offset, sizeof value);
    return value;
}

class Flags : public StorageManagerTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(Flags, LandInTheirWordsOfTheDeliveredRecord)
{
    const FlagCase &c = GetParam();
    sm::StatusFlags flags{.storage_id = "disk1", .path = "/mnt/disk1"};
    // Flipped rather than set, because available defaults to true and its row must turn it off.
    flags.*(c.flag) = !(flags.*(c.flag));

    // Words read inside the handler, while the record is valid.
    struct Reader {
        std::vector<gint32> words;
        static void on_status(const StorageStatus *status, gpointer data)
        {
            auto *self = static_cast<Reader *>(data);
            // Reads the words of all rows, so that a flag which also changes another flag's word
            // shows up.
            for (const FlagCase &f : kFlags)
                self->words.push_back(word_at(status, f.word));
            EXPECT_STREQ(status->storage_id, "disk1");
            EXPECT_STREQ(status->path, "/mnt/disk1");
        }
    } reader;
    ASSERT_GT(storage_manager_subscribe("disk1", nullptr, Reader::on_status, &reader, nullptr), 0);
    sm::emit_status(flags);
    drain();
    ASSERT_EQ(reader.words.size(), std::size(kFlags));

    const sm::StatusFlags defaults;
    for (std::size_t i = 0; i < std::size(kFlags); ++i) {
        // In the available row its word must be 0; in the other rows it keeps its default and
        // reads 1.
        const bool expected = (kFlags[i].flag == c.flag) ? !(defaults.*(c.flag))
                                                         : defaults.*(kFlags[i].flag);
        EXPECT_EQ(reader.words[i], expected ? 1 : 0) << kFlags[i].name;
    }
}

INSTANTIATE_TEST_SUITE_P(, Flags, ::testing::ValuesIn(kFlags), CaseName());

TEST_F(Events, EachHandlerRecordIsFreedWhenTheHandlerReturns)
{
    // Later counts are taken relative to this one, so the test does not assume that no record is
    // alive at its start.
    const long baseline = sm::live_status_records();
    struct Keeper {
        sm::StatusPtr copy;
        long live_during = 0;
        static void on_status(const StorageStatus *status, gpointer data)
        {
            auto *self = static_cast<Keeper *>(data);
            // Counted before the copy below exists, so it covers two records and not three.
            self->live_during = sm::live_status_records();
            self->copy.reset(storage_status_copy(status));
            EXPECT_NE(self->copy->storage_id, status->storage_id) << "a deep copy";
        }
    } keeper;
    ASSERT_GT(storage_manager_subscribe("disk1", nullptr, Keeper::on_status, &keeper, nullptr), 0);
    sm::emit_status({.storage_id = "disk1", .path = "/mnt/d"});
    EXPECT_EQ(sm::live_status_records(), baseline + 1) << "the queued event";
    drain();
    EXPECT_EQ(keeper.live_during, baseline + 2) << "the queued event and the handler's record";
    EXPECT_EQ(sm::live_status_records(), baseline + 1) << "only the handler's own copy is left";
    ASSERT_TRUE(keeper.copy);
    EXPECT_STREQ(keeper.copy->path, "/mnt/d");
    keeper.copy.reset();
    EXPECT_EQ(sm::live_status_records(), baseline);
}

TEST_F(Events, CopiesAreDeepAndIndependentOfTheOriginal)
{
    const long baseline = sm::live_status_records();
    sm::StatusPtr original = sm::make_status(
        {.storage_id = "disk1", .path = "/mnt/x", .halt_flag_b = true, .abort_flag_c = true});
    sm::StatusPtr copy(storage_status_copy(original.get()));
    ASSERT_TRUE(copy);
    EXPECT_NE(copy->storage_id, original->storage_id);
    EXPECT_NE(copy->path, original->path);
    // Taken while the original is alive; once that is freed, the copy must hold strings of its own
    // to compare equal.
    const sm::StatusFlags before = sm::flags_of(*original);
    original.reset();
    EXPECT_EQ(sm::flags_of(*copy), before);

    sm::StatusPtr no_path = sm::make_status({.storage_id = "disk2"});
    sm::StatusPtr no_path_copy(storage_status_copy(no_path.get()));
    EXPECT_EQ(no_path_copy->path, nullptr);

    // Null is accepted by both calls, and the copy call is logged all the same, which makes the
    // third entry checked below.
    EXPECT_EQ(storage_status_copy(nullptr), nullptr);
    storage_status_free(nullptr);

    copy.reset();
    no_path.reset();
    no_path_copy.reset();
    EXPECT_EQ(sm::live_status_records(), baseline);
    const auto copies = sm::calls(Op::StatusCopy);
    ASSERT_EQ(copies.size(), 3u);
    EXPECT_EQ(copies[0].args, std::vector<std::string>{"disk1"});
    EXPECT_EQ(copies[2].args, std::vector<std::string>{sm::kNullArg});
    EXPECT_EQ(copies[2].result, 0);
}

TEST_F(Events, ARecordTheStandInDidNotMakeIsRefusedWithACritical)
{
    // Zero-filled and large enough for the stand-in's own fields, so that
    // only the check of its marker decides.
    gpointer block = g_malloc0(256);
    auto *foreign = static_cast<StorageStatus *>(block);
    const long baseline = sm::live_status_records();
    LogCapture log;
    log.expect_critical("is not a live status record");
    storage_status_free(foreign);
    sm::StatusPtr copy(storage_status_copy(foreign));
    EXPECT_EQ(log.messages(G_LOG_LEVEL_CRITICAL).size(), 2u);
    ASSERT_TRUE(copy) << "a copy of the public fields all the same";
    EXPECT_EQ(copy->storage_id, nullptr);
    copy.reset();
    EXPECT_EQ(sm::live_status_records(), baseline);
    // The refused free left the block alone, so the test still owns it.
    g_free(block);
}

TEST_F(Events, EmittingAPublicRecordReadsOnlyItsPublicFields)
{
    StatusRecorder rec;
    ASSERT_GT(rec.subscribe("disk1"), 0);
    char id[] = "disk1";
    StorageStatus plain{};
    plain.storage_id = id;
    plain.available = 1;
    plain.release_requested = 1;
    sm::emit_status_record(plain);
    drain();
    ASSERT_EQ(rec.seen.size(), 1u);
    EXPECT_TRUE(rec.seen[0].flags.release_requested);
    EXPECT_FALSE(rec.seen[0].flags.path.has_value());
}

} // namespace
} // namespace qv::test
