// What creation works out from the setup parameters and conditions: the
// latency, the on-demand buffer, the instance flags, and an idle instance.
#include <array>
#include <optional>

#include "plugin/buffer_connection.h"
#include "tests/plugin/create_support.h"
#include "tests/support/case_table.h"

using namespace qv;
using namespace qv::test;

namespace {

using qv::test::PrintTo;

// One row holds the two setup parameters that decide the latency and the text expected in the
// client's parameters.
struct LatencyCase {
    const char *name;
    const char *secondary; // nullptr: absent
    const char *tfail;     // nullptr: absent
    // Milliseconds as text, held within a signed 32-bit integer. A tfail of 2147482 gives 2147483
    // * 1000 = 2147483000, which fits; 2147483 would give 2147484000 and ends at 2147483647. On
    // the negative side -2147484 gives -2147483000, while -2147485 would give -2147484000 and ends
    // at -2147483648.
    const char *latency;
};

class Latency : public CreateTest, public ::testing::WithParamInterface<LatencyCase> {};

TEST_P(Latency, IsOneSecondOrOneSecondPerFailureSecondPlusOne)
{
    const LatencyCase &c = GetParam();
    // The client's own latency of 77 must be replaced in every row, including those where neither
    // setup parameter is present.
    Created made = make("Storage", {{"latency", "77"}},
                        {{"SETUP_PARAMETER_ACTION_SECONDARY", c.secondary},
                         {"SETUP_PARAMETER_ACTION_TFAIL", c.tfail}});
    ASSERT_NE(made.inst, nullptr);
    EXPECT_STREQ(client_param(made.inst.get(), "latency"), c.latency);
}

// With the secondary parameter present the result is (tfail + 1) * 1000, so "5" gives 6000 and
// "-1" gives 0. Presence is what counts: an empty secondary is enough, and without it tfail is
// ignored. The number is read from the front of the text, past blanks and a sign, so "5s" counts
// as 5, and text with no number leaves 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, Latency,
    ::testing::Values(LatencyCase{"neither", nullptr, nullptr, "1000"},
                      LatencyCase{"tfail_without_secondary", nullptr, "5", "1000"},
                      LatencyCase{"secondary_with_tfail", "1", "5", "6000"},
                      LatencyCase{"secondary_empty_counts", "", "5", "6000"},
                      LatencyCase{"secondary_without_tfail", "1", nullptr, "1000"},
                      LatencyCase{"tfail_not_a_number", "1", "abc", "1000"},
                      LatencyCase{"tfail_minus_one", "1", "-1", "0"},
                      LatencyCase{"tfail_blanks_and_sign", "1", "  +7", "8000"},
                      LatencyCase{"tfail_digits_then_text", "1", "5s", "6000"},
                      LatencyCase{"tfail_zero", "1", "0", "1000"},
                      LatencyCase{"largest_that_fits", "1", "2147482", "2147483000"},
                      LatencyCase{"just_too_large_saturates", "1", "2147483", "2147483647"},
                      LatencyCase{"beyond_long_saturates", "1", "99999999999999999999",
                                  "2147483647"},
                      LatencyCase{"most_negative_that_fits", "1", "-2147484", "-2147483000"},
                      LatencyCase{"too_negative_saturates", "1", "-2147485", "-2147483648"}),
    CaseName());

// Topics of one expression; nullptr leaves the topic out.
using TopicSet = std::array<const char *, 3>;

// The only set of topics in these cases with which a condition allows an on-demand buffer. The
// comparison is case-sensitive.
constexpr TopicSet kInterval{"UserAlarm", "Recurring", "Interval"};
// Differs from kInterval in the last topic alone. That rules it out as a condition but not as the
// event.
constexpr TopicSet kPulse{"UserAlarm", "Recurring", "Pulse"};

struct OnDemandCase {
    const char *name;
    const char *action_type;
    std::vector<TopicSet> conditions;
    std::optional<TopicSet> event; // absent: no event expression
    bool on_demand;
};

// Frees the conditions together with the links of the list, so a test that leaves early through an
// ASSERT leaks neither.
struct ConditionsFree {
    void operator()(GList *l) const
    {
        g_list_free_full(l, reinterpret_cast<GDestroyNotify>(host_condition_free));
    }
};

struct ExpressionFree {
    void operator()(Expression *e) const { host_expression_free(e); }
};

class OnDemand : public CreateTest, public ::testing::WithParamInterface<OnDemandCase> {};

TEST_P(OnDemand, OnlyForAContinuousRecurringIntervalAction)
{
    const OnDemandCase &c = GetParam();
    GList *list = nullptr;
    for (const TopicSet &t : c.conditions)
        list = g_list_append(list, host_condition_new(t[0], t[1], t[2]));
    // Ownership is taken only when the list is complete, because g_list_append returns the head to
    // keep. A row without conditions leaves a null pointer, which is also what creation then
    // receives. Both owners are declared before the instance and so are destroyed after it.
    std::unique_ptr<GList, ConditionsFree> conditions(list);
    std::unique_ptr<Expression, ExpressionFree> event(
        c.event ? host_expression_new((*c.event)[0], (*c.event)[1], (*c.event)[2]) : nullptr);

    Created made = make("Storage", {{"upload_url", "file:///tmp"}},
                        {{"SETUP_PARAMETER_ACTION_TYPE", c.action_type}}, conditions.get(),
                        event.get());
    ASSERT_NE(made.inst, nullptr);
    EXPECT_EQ(made.inst->buffer_on_demand, c.on_demand ? 1 : 0);
}

// There must be at least one condition, and every condition must match kInterval in all three
// topics; an event alone is not enough. An event, if there is one, is held to less: kPulse passes,
// but another first topic or a missing third one does not. The action type must be exactly
// "continuous".
INSTANTIATE_TEST_SUITE_P(
    Cases, OnDemand,
    ::testing::Values(
        OnDemandCase{"one_interval_condition", "continuous", {kInterval}, std::nullopt, true},
        OnDemandCase{"two_interval_conditions", "continuous", {kInterval, kInterval}, std::nullopt,
                     true},
        OnDemandCase{"event_interval", "continuous", {kInterval}, kInterval, true},
        OnDemandCase{"event_pulse", "continuous", {kInterval}, kPulse, true},
        OnDemandCase{"condition_pulse", "continuous", {kPulse}, std::nullopt, false},
        OnDemandCase{"second_condition_pulse", "continuous", {kInterval, kPulse}, std::nullopt,
                     false},
        OnDemandCase{"first_condition_other", "continuous",
                     {TopicSet{"UserAlarm", "Manual", "Interval"}, kInterval}, std::nullopt, false},
        OnDemandCase{"event_topic0_other", "continuous", {kInterval},
                     TopicSet{"Device", "Recurring", "Interval"}, false},
        OnDemandCase{"event_without_topic2", "continuous", {kInterval},
                     TopicSet{"UserAlarm", "Recurring", nullptr}, false},
        OnDemandCase{"condition_without_topic1", "continuous",
                     {TopicSet{"UserAlarm", nullptr, "Interval"}}, std::nullopt, false},
        OnDemandCase{"topics_case_sensitive", "continuous",
                     {TopicSet{"useralarm", "Recurring", "Interval"}}, std::nullopt, false},
        OnDemandCase{"no_conditions", "continuous", {}, std::nullopt, false},
        OnDemandCase{"no_conditions_event_interval", "continuous", {}, kInterval, false},
        OnDemandCase{"one_shot", "one_shot", {kInterval}, std::nullopt, false},
        OnDemandCase{"type_case_sensitive", "Continuous", {kInterval}, std::nullopt, false}),
    CaseName());

struct CertFlagCase {
    const char *name;
    const char *value; // nullptr: absent
    gint32 flag;
};

class ValidateServerCert : public CreateTest, public ::testing::WithParamInterface<CertFlagCase> {};

TEST_P(ValidateServerCert, IsSetOnlyByOneAndTheKeyGoes)
{
    const CertFlagCase &c = GetParam();
    Created made = make("HTTPS", {{"upload_url", "https://srv/x"}, {"validate_server_cert", c.value}});
    ASSERT_NE(made.inst, nullptr);
    EXPECT_EQ(made.inst->validate_server_cert, c.flag);
    // The key is taken out of the client's parameters whatever its value, so the setting lives on
    // only in the instance's flag.
    EXPECT_EQ(client_param(made.inst.get(), "validate_server_cert"), nullptr);
}

// The value is compared as text, not as a number or a truth value, so "01" and "true" both leave
// the flag at 0.
INSTANTIATE_TEST_SUITE_P(Cases, ValidateServerCert,
                         ::testing::Values(CertFlagCase{"one", "1", 1},
                                           CertFlagCase{"true", "true", 0},
                                           CertFlagCase{"leading_zero", "01", 0},
                                           CertFlagCase{"zero", "0", 0},
                                           CertFlagCase{"absent", nullptr, 0}),
                         CaseName());

TEST_F(CreateTest, OneShotClearsAsLongAsActive)
{
    // The type "other" shows that the flag depends on one_shot alone: an unknown type is treated
    // like continuous here.
    for (const char *type : {"one_shot", "continuous", "other"}) {
        Created made = make("Storage", {{"upload_url", "file:///tmp"}},
                            {{"SETUP_PARAMETER_ACTION_TYPE", type}});
        ASSERT_NE(made.inst, nullptr);
        const bool one_shot = g_strcmp0(type, "one_shot") == 0;
        // The instance's flag and the text in the client's parameters describe the same fact and
        // must agree.
        EXPECT_EQ(made.inst->as_long_as_active, one_shot ? 0 : 1) << type;
        EXPECT_STREQ(client_param(made.inst.get(), "as_long_as_active"), one_shot ? "0" : "1") << type;
    }
}

// A new instance keeps the host's callback and its own copy of the buffer
// type, holds the bus, and does nothing until a command comes.
TEST_F(CreateTest, NewInstanceIsIdle)
{
    // Calls plugin_create directly, so that the test keeps hold of the host's configuration and
    // tables and can compare them with the instance afterwards.
    UniqueConfig config = config_node("HTTP");
    UniqueTable params = host_table({{"upload_url", "http://srv/x"}});
    UniqueTable setup = host_table({{"SETUP_PARAMETER_ACTION_TYPE", "continuous"}});
    UniqueInstance inst(plugin_create(config.get(), params.get(), setup.get(), nullptr, nullptr,
                                      ReportCapture::callback, &reports, nullptr));
    ASSERT_NE(inst, nullptr);
    EXPECT_EQ(inst->callback, &ReportCapture::callback);
    EXPECT_EQ(inst->callback_data, &reports);
    EXPECT_STREQ(inst->buffer_type.get(), "HTTP");
    // Equal text at a different address proves the copy, so the instance does not depend on the
    // configuration node for its type.
    EXPECT_NE(inst->buffer_type.get(), config_find_tag(config.get(), "buffertype")->text);
    EXPECT_NE(inst->bus, nullptr);
    EXPECT_EQ(inst->storage, nullptr);
    EXPECT_FALSE(inst->buffer.connected());
    EXPECT_EQ(inst->ledger.pending_count(), 0);
    for (bool p : inst->ledger.pending_set())
        EXPECT_EQ(p, 0);
    EXPECT_EQ(inst->ledger.broken(), 0);
    EXPECT_FALSE(inst->reconnect_timer.pending());
    EXPECT_FALSE(inst->retry_timer.pending());
    EXPECT_EQ(inst->start_params, nullptr);
    EXPECT_EQ(inst->start_time_us, 0);
    EXPECT_EQ(inst->retry_count, 0);
    EXPECT_EQ(inst->ledger.start_deferred(), 0);
    EXPECT_EQ(inst->ca_path_set, 0);
    // The host's tables are only read.
    EXPECT_EQ(g_hash_table_size(params.get()), 1u);
    // Entries such as as_long_as_active go into the instance's own parameters, so both host tables
    // still hold their single entry.
    EXPECT_EQ(g_hash_table_size(setup.get()), 1u);

    // Running the loop gives a timer or call that creation had wrongly started the time to show
    // itself; without this the three checks below would prove little.
    run_for(30);
    EXPECT_TRUE(timer_requests_for(on_reconnect_timer).empty());
    EXPECT_TRUE(sim->calls().empty());
    EXPECT_TRUE(reports.reports().empty());
}

} // namespace
