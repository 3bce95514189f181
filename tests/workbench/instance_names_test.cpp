// Plugin log lines: the instance's address replaced by its action's name,
// and whose a line is that names none.
#include <gtest/gtest.h>

#include "tests/support/case_table.h"
#include "tools/workbench/instance_names.h"

using namespace qv::workbench;

namespace {

using qv::test::PrintTo;

// action and named are separate results: a line can be given to an action although it contains no
// address. The struct shares its namespace with the using-declaration above, so argument-dependent
// lookup finds PrintTo for it.
struct NameCase {
    const char *name;
    std::vector<NamedInstance> instances;
    std::string message;
    std::string action;
    std::string shown;
    bool named;
};

class AttributeLog : public ::testing::TestWithParam<NameCase> {};

// The two addresses overlap on purpose. Replacing kMail's text wherever it occurs would turn
// kRec's address into "[mail]0e0", so a match has to end where the address ends.
const NamedInstance kRec{"0x60e0000010e0", "rec"};
const NamedInstance kMail{"0x60e000001", "mail"};

} // namespace

TEST_P(AttributeLog, ShowsTheActionInPlaceOfTheAddress)
{
    const NameCase &c = GetParam();
    // The result carries the owner, the rewritten text and whether an address was found; each is
    // checked, since a fallback can set the owner and leave the text alone.
    const AttributedLog line = attribute_log(c.message, c.instances);
    EXPECT_EQ(line.action, c.action);
    EXPECT_EQ(line.message, c.shown);
    EXPECT_EQ(line.named, c.named);
}

// An address counts at the start, inside or at the end of a line, and each occurrence is replaced.
// The cases list kRec and kMail in both orders, so the result must not depend on which is tried
// first. Without a known address the text stays as it is: a single action still gets the line,
// with named false, but with two actions the owner would be a guess. 0x5555 belongs to neither
// instance and is left in the text.
INSTANTIATE_TEST_SUITE_P(
    Cases, AttributeLog,
    ::testing::Values(
        NameCase{"AddressFirst", {kRec, kMail}, "0x60e0000010e0 the buffer is busy", "rec",
                 "[rec] the buffer is busy", true},
        NameCase{"AddressInside", {kMail, kRec},
                 "Instance 0x60e0000010e0: error from command START: x", "rec",
                 "Instance [rec]: error from command START: x", true},
        // kMail's address is the start of kRec's: only the whole one counts.
        NameCase{"AddressAtTheEnd", {kMail, kRec},
                 "Plugin_abort_cb will not be called for instance 0x60e000001", "mail",
                 "Plugin_abort_cb will not be called for instance [mail]", true},
        NameCase{"EveryOccurrence", {kRec}, "0x60e0000010e0 and 0x60e0000010e0", "rec",
                 "[rec] and [rec]", true},
        NameCase{"NoneNamedWithOneAction", {kRec},
                 "The start time is outside the pre-buffer time window", "rec",
                 "The start time is outside the pre-buffer time window", false},
        NameCase{"NoneNamedWithSeveral", {kRec, kMail}, "unable to map share", "",
                 "unable to map share", false},
        NameCase{"UnknownAddressStays", {kRec, kMail}, "0x5555 is no instance", "",
                 "0x5555 is no instance", false},
        // An action without an instance has no address to find.
        NameCase{"ActionNotCreated", {{"", "rec"}}, "no instance", "rec", "no instance",
                 false}),
    qv::test::CaseName());
