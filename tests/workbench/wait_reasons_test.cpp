// Why a report is awaited: the buffer state kept from bus events, and the
// reason said for each state, the SMTP hint included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/case_table.h"
#include "tools/workbench/wait_reasons.h"

using namespace qv::workbench;

namespace {

using qv::test::PrintTo;

// Builds an event for the action "rec". The time is fixed at 1000, as the tests using it check
// state and not durations.
BusEvent event(BusEvent::Kind kind, const std::string &method, uint32_t serial,
               unsigned buffer = 0, const std::string &arguments = "")
{
    BusEvent e;
    e.kind = kind;
    e.method = method;
    e.action = "rec";
    e.buffer = buffer;
    e.arguments = arguments;
    // A call or signal carries its own serial, while a reply or error names the call it answers in
    // reply_serial. Callers pass one number for both, so an answer built with 5 belongs to the
    // call built with 5.
    if (kind == BusEvent::Kind::Call || kind == BusEvent::Kind::Signal)
        e.serial = serial;
    else
        e.reply_serial = serial;
    e.at_us = 1000;
    return e;
}

constexpr char kMissingUrl[] = "com.vexa.Streamer.BufferFactory.Error.MissingUploadUrl";

} // namespace

TEST(BusWatch, FollowsTheBufferThroughCreateRefusalLossAndDestroy)
{
    BusWatch watch;
    // Null means nothing has been seen for the action yet, which is different from a state whose
    // create is None.
    EXPECT_EQ(watch.state("rec"), nullptr);

    watch.take(event(BusEvent::Kind::Call, "Create", 5));
    ASSERT_NE(watch.state("rec"), nullptr);
    EXPECT_EQ(watch.state("rec")->create, BufferState::Create::InFlight);

    // The message arrives in the arguments with double quotes around it, and the state must hold
    // it without them.
    BusEvent refusal = event(BusEvent::Kind::Error, "Create", 5, 0,
                             "\"an upload_url is needed for buffer type 'SMTP'\"");
    refusal.error_name = kMissingUrl;
    watch.take(refusal);
    // This pointer is used through many later take calls, so the test relies on the state of an
    // action staying at the same address while it is updated.
    const BufferState *s = watch.state("rec");
    EXPECT_EQ(s->create, BufferState::Create::Refused);
    EXPECT_EQ(s->error_name, kMissingUrl);
    EXPECT_EQ(s->error_message, "an upload_url is needed for buffer type 'SMTP'");
    // An error answers its call just as a reply does, so Create #5 must no longer be pending.
    EXPECT_TRUE(s->pending.empty());

    // A new Create after the refusal must replace the old outcome completely, including the error
    // name checked below.
    watch.take(event(BusEvent::Kind::Call, "Create", 9));
    watch.take(event(BusEvent::Kind::Reply, "Create", 9, 2));
    EXPECT_EQ(s->create, BufferState::Create::Made);
    EXPECT_EQ(s->buffer, 2u);
    EXPECT_EQ(s->error_name, "");

    // A call stays pending until its own answer comes.
    watch.take(event(BusEvent::Kind::Call, "PlayAt", 11, 2));
    watch.take(event(BusEvent::Kind::Call, "Reset", 12, 2));
    // Answers #11 only. Matching by method or by order alone would not show that Reset #12 is the
    // one left.
    watch.take(event(BusEvent::Kind::Reply, "PlayAt", 11, 2));
    ASSERT_EQ(s->pending.size(), 1u);
    EXPECT_EQ(s->pending[0].method, "Reset");

    // Another buffer's connection leaving changes nothing; this one's does.
    watch.take(event(BusEvent::Kind::Signal, "NameOwnerChanged", 0, 1));
    // The signal named buffer 1, but the action holds buffer 2.
    EXPECT_EQ(s->create, BufferState::Create::Made);
    watch.take(event(BusEvent::Kind::Signal, "NameOwnerChanged", 0, 2));
    EXPECT_EQ(s->create, BufferState::Create::None);

    watch.take(event(BusEvent::Kind::Call, "Create", 20));
    watch.take(event(BusEvent::Kind::Reply, "Create", 20, 3));
    // The call alone is enough to drop the buffer; no reply to Destroy is fed in before the check.
    watch.take(event(BusEvent::Kind::Call, "Destroy", 21, 3));
    EXPECT_EQ(s->create, BufferState::Create::None);

    // Events of no known action are left out.
    BusEvent stray = event(BusEvent::Kind::Call, "Create", 30);
    // Without an action there is no one to keep the state for, and no entry under the empty name
    // may appear.
    stray.action.clear();
    watch.take(stray);
    EXPECT_EQ(watch.state(""), nullptr);
}

namespace {

// One row sets the facts given to wait_reason and the exact sentence expected from it.
struct ReasonCase {
    const char *name;
    // The command whose report is awaited. Empty means any report, and the sentence then speaks of
    // the action instead: "the action has no buffer".
    std::string awaited;
    std::string buffer_type;
    // Only the SMTP hint reads these in the expected texts, either to list the keys given or to
    // show the values of host, port and encryption.
    Table parameters;
    bool watched;
    // Kept apart from state because a row always holds a BufferState. When false, wait_reason gets
    // a null pointer, as it would before the first bus event of an action.
    bool has_state;
    BufferState state;
    // Why the storage is not ready, as a finished phrase; empty when nothing is wrong with it.
    std::string storage;
    // Compared in full. An empty string means that the workbench has nothing to say about the
    // wait.
    std::string reason;
    // Last and with a default, so that only the rows about a missing service need to give it.
    bool service_present = true;
};

BufferState refused(const std::string &name, const std::string &message)
{
    BufferState s;
    s.create = BufferState::Create::Refused;
    s.error_name = name;
    s.error_message = message;
    return s;
}

// A buffer that was created, always number 1, with the given calls still open. An empty list
// stands for a buffer with nothing outstanding.
BufferState made_with(std::vector<PendingCall> pending)
{
    BufferState s;
    s.create = BufferState::Create::Made;
    s.buffer = 1;
    s.pending = std::move(pending);
    return s;
}

BufferState in_flight()
{
    BufferState s;
    s.create = BufferState::Create::InFlight;
    return s;
}

// A fixed clock, so that the age of a pending call is exact to the microsecond. The rows state
// call times relative to it.
constexpr gint64 kNow = 10'000'000;
const std::string kSmtpRefusal = "an upload_url is needed for buffer type 'SMTP'";

class WaitReason : public ::testing::TestWithParam<ReasonCase> {};

} // namespace

TEST(BusWatch, FollowsTheOwnerOfTheServicesName)
{
    BusWatch watch;
    // The name counts as absent until an owner is set or seen in a signal.
    EXPECT_FALSE(watch.service_present());
    watch.set_service_owner(":1.3");
    EXPECT_TRUE(watch.service_present());
    BusEvent gone = event(BusEvent::Kind::Signal, "NameOwnerChanged", 0);
    // The signal concerns the service itself and not the buffer of an action, so the helper's
    // "rec" is removed.
    gone.action.clear();
    gone.owner_of = "com.vexa.Streamer";
    // An empty new owner means that nobody holds the name any more.
    gone.new_owner = "";
    watch.take(gone);
    EXPECT_FALSE(watch.service_present());
    // Another name's change is not the service's.
    BusEvent other = gone;
    other.owner_of = ":1.7";
    // This owner is not empty, so the service would wrongly count as present again if owner_of
    // were not compared.
    other.new_owner = ":1.7";
    watch.take(other);
    EXPECT_FALSE(watch.service_present());
    // Copied from the loss and not from the other name's event, so it still speaks of the
    // service's name.
    BusEvent back = gone;
    back.new_owner = ":1.9";
    watch.take(back);
    EXPECT_TRUE(watch.service_present());
}

TEST_P(WaitReason, SaysWhatTheWorkbenchKnows)
{
    const ReasonCase &c = GetParam();
    WaitFacts facts;
    facts.awaited = c.awaited;
    facts.buffer_type = c.buffer_type;
    // Points into the test parameter, which lives for the whole test, so nothing is copied.
    facts.parameters = &c.parameters;
    facts.bus_watched = c.watched;
    facts.bus = c.has_state ? &c.state : nullptr;
    facts.storage = c.storage;
    facts.service_present = c.service_present;
    facts.now_us = kNow;
    EXPECT_EQ(wait_reason(facts), c.reason);
}

// The rows fix which fact wins. A storage that is not ready comes before a missing service, and a
// missing service before an earlier refusal. With a buffer in hand the storage phrase stands
// alone; without one it explains why no Create is sent. A call counts as slow at exactly
// kSlowCallUs and not one microsecond earlier. An empty host is treated like a missing one,
// whereas with a host given the hint shows the values, an absent port as ''. With the bus
// unwatched nothing is claimed about buffers, but the storage is still reported.
INSTANTIATE_TEST_SUITE_P(
    Cases, WaitReason,
    ::testing::Values(
        ReasonCase{"NothingSeenYet", "START", "Storage", {}, true, false, {}, "",
                   "START waits for a buffer: none yet; the plugin asks for one (Create) every "
                   "second"},
        ReasonCase{"AnyReportWithoutBuffer", "", "Storage", {}, true, false, {}, "",
                   "the action has no buffer: none yet; the plugin asks for one (Create) every "
                   "second"},
        ReasonCase{"CreateInFlight", "START", "Storage", {}, true, true, in_flight(), "",
                   "START waits for a buffer: Create is not answered yet"},
        ReasonCase{"CreateRefused", "START", "Storage", {}, true, true,
                   refused("com.vexa.Streamer.BufferFactory.Error.BadStorageId",
                           "storage_id 'a/b' is not a plain name"),
                   "",
                   "START waits for a buffer: Create is refused: "
                   "com.vexa.Streamer.BufferFactory.Error.BadStorageId: storage_id 'a/b' is not "
                   "a plain name"},
        ReasonCase{"SmtpRefusalWithoutHostNamesTheKeysGiven", "START", "SMTP",
                   {{"server", "mail.example.com"}, {"smtp_port", "465"}}, true, true,
                   refused(kMissingUrl, kSmtpRefusal), "",
                   "START waits for a buffer: Create is refused: " + std::string(kMissingUrl) +
                       ": " + kSmtpRefusal +
                       "; for SMTP the plugin makes upload_url from the parameters host, port "
                       "and encryption, and this action gives no host (its parameters: server, "
                       "smtp_port)"},
        ReasonCase{"SmtpRefusalWithEmptyHost", "START", "SMTP", {{"host", ""}}, true, true,
                   refused(kMissingUrl, kSmtpRefusal), "",
                   "START waits for a buffer: Create is refused: " + std::string(kMissingUrl) +
                       ": " + kSmtpRefusal +
                       "; for SMTP the plugin makes upload_url from the parameters host, port "
                       "and encryption, and this action gives no host (its parameters: host)"},
        ReasonCase{"SmtpRefusalOfAUrlMadeFromTheKeys", "START", "SMTP",
                   {{"host", "mail"}, {"encryption", "starttls"}}, true, true,
                   refused("com.vexa.Streamer.BufferFactory.Error.BadUploadUrl",
                           "upload_url 'smtp://mail/cam' does not suit"),
                   "",
                   "START waits for a buffer: Create is refused: "
                   "com.vexa.Streamer.BufferFactory.Error.BadUploadUrl: upload_url "
                   "'smtp://mail/cam' does not suit; for SMTP the plugin makes upload_url from "
                   "the parameters host, port and encryption: host 'mail', port '', encryption "
                   "'starttls'"},
        // A URL the user gave for another type is the user's own: no hint.
        ReasonCase{"FtpRefusalHasNoSmtpHint", "START", "FTP", {{"server", "x"}}, true, true,
                   refused(kMissingUrl, "an upload_url is needed for buffer type 'FTP'"), "",
                   "START waits for a buffer: Create is refused: " + std::string(kMissingUrl) +
                       ": an upload_url is needed for buffer type 'FTP'"},
        ReasonCase{"StorageNotReadyHoldsCreateBack", "START", "Storage", {}, true, false, {},
                   "the storage SD is unavailable (unplug)",
                   "START waits for a buffer, and the plugin asks for none while the storage SD "
                   "is unavailable (unplug)"},
        ReasonCase{"StorageNotReadyWithABuffer", "STOP", "Storage", {}, true, true,
                   made_with({}), "the storage SD is not writable (unwritable)",
                   "the storage SD is not writable (unwritable)"},
        ReasonCase{"CallNotAnswered", "START", "Storage", {}, true, true,
                   made_with({{"PlayAt", 1, 11, kNow - kSlowCallUs}}), "",
                   "PlayAt #11 to buffer 1 is not answered yet"},
        ReasonCase{"CallAnsweredSoonIsNoReason", "START", "Storage", {}, true, true,
                   made_with({{"PlayAt", 1, 11, kNow - kSlowCallUs + 1}}), "", ""},
        ReasonCase{"BufferAndStorageReady", "STOP", "Storage", {}, true, true, made_with({}), "",
                   ""},
        // Nobody owns the service's name: the plugin sends nothing.
        ReasonCase{"NoServiceOwner", "START", "FTP", {}, true, false, {}, "",
                   "START waits for a buffer: com.vexa.Streamer has no owner on the bus, and the "
                   "plugin sends nothing until the service appears (it looks again every second)",
                   false},
        ReasonCase{"NoServiceOwnerAfterARefusal", "", "Storage", {}, true, true,
                   refused(kMissingUrl, "x"), "",
                   "the action has no buffer: com.vexa.Streamer has no owner on the bus, and the "
                   "plugin sends nothing until the service appears (it looks again every second)",
                   false},
        // The plugin looks at the storage first.
        ReasonCase{"NoServiceOwnerAndNoStorage", "START", "Storage", {}, true, false, {},
                   "the storage 'SD' is not known to the storage manager stand-in",
                   "START waits for a buffer, and the plugin asks for none while the storage 'SD' "
                   "is not known to the storage manager stand-in",
                   false},
        ReasonCase{"BusNotWatchedClaimsNoBuffer", "START", "Storage", {}, false, false, {}, "",
                   ""},
        ReasonCase{"BusNotWatchedStillTellsTheStorage", "START", "Storage", {}, false, false, {},
                   "the share 'x' is not mapped", "the share 'x' is not mapped"}),
    qv::test::CaseName());
