// The recording index stand-in: scripted opens and per-storage answers.
#include <gtest/gtest.h>

#include "platform/recording_index/recording_index_control.h"
#include "tests/support/case_table.h"

namespace qv::test {
namespace {

using qv::test::PrintTo;

namespace ri = qv::standin::recording_index;

class RecordingIndex : public ::testing::Test {
  protected:
    void SetUp() override { ri::reset(); }
    void TearDown() override { ri::reset(); }
};

struct OpenCase {
    const char *name;
    // Each scripted failure makes one open return 0, then the fallback answers: with 2 and 1,
    // three opens give 0, 0, 1.
    int failures;        // scripted failures first
    gint32 fallback;     // then the default
    std::vector<gint32> results;
};

class Opens : public RecordingIndex, public ::testing::WithParamInterface<OpenCase> {};

TEST_P(Opens, FollowTheScriptThenTheDefault)
{
    const OpenCase &c = GetParam();
    ri::script_open_failures(c.failures);
    ri::set_open_default(c.fallback);
    std::vector<gint32> results;
    for (std::size_t i = 0; i < c.results.size(); ++i)
        results.push_back(recording_index_open());
    EXPECT_EQ(results, c.results);
    EXPECT_EQ(ri::open_count(), static_cast<int>(c.results.size()));
    EXPECT_EQ(ri::calls(ri::Op::Open).size(), c.results.size());
}

INSTANTIATE_TEST_SUITE_P(
    , Opens,
    ::testing::Values(OpenCase{"opens_at_once", 0, 1, {1, 1}},
                      OpenCase{"fails_twice_then_opens", 2, 1, {0, 0, 1}},
                      OpenCase{"always_fails", 0, 0, {0, 0, 0, 0}}),
    CaseName());

TEST_F(RecordingIndex, AnOpenThatSucceededKeepsTheIndexOpenAcrossReset)
{
    // The scripted 0 is used up by the first open; the second gets the default, 1, and that
    // success leaves the index open.
    ri::script_open(0);
    EXPECT_EQ(recording_index_open(), 0);
    EXPECT_EQ(recording_index_open(), 1);
    EXPECT_TRUE(ri::is_open());
    ri::reset();
    EXPECT_TRUE(ri::is_open()) << "open for the whole process";
    EXPECT_EQ(ri::open_count(), 0);
}

TEST_F(RecordingIndex, AnswersReadinessAndWritabilityPerStorage)
{
    ri::set_ready("ready-only", true);
    ri::set_usable("usable", true);
    ri::set_writable("writable-only", true);
    struct Row {
        const char *storage_id;
        gint32 ready;
        gint32 writable;
    };
    const Row rows[] = {
        {"ready-only", 1, 0},
        {"usable", 1, 1},
        {"writable-only", 0, 1},
        {"never-set", 0, 0},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(recording_index_is_ready(r.storage_id), r.ready) << r.storage_id;
        EXPECT_EQ(recording_index_is_writable(r.storage_id), r.writable) << r.storage_id;
    }
    EXPECT_EQ(recording_index_is_ready(nullptr), 0);

    const auto calls = ri::calls();
    // Four rows with two queries each and the null query make 9 entries. Row i logs readiness at
    // 2*i and writability at 2*i+1, so entries 2 and 3 belong to "usable" and entry 8 is the null
    // query.
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(calls[2].op, ri::Op::IsReady);
    EXPECT_EQ(calls[2].storage_id, "usable");
    EXPECT_EQ(calls[2].result, 1);
    EXPECT_EQ(calls[3].op, ri::Op::IsWritable);
    EXPECT_EQ(calls[8].storage_id, "(null)");

    ri::set_usable("usable", false);
    EXPECT_EQ(recording_index_is_writable("usable"), 0);
    ri::reset();
    EXPECT_EQ(recording_index_is_ready("ready-only"), 0) << "reset forgets the answers";
    // The reset emptied the log as well, which leaves just the readiness query above.
    EXPECT_EQ(ri::calls().size(), 1u);
}

} // namespace
} // namespace qv::test
