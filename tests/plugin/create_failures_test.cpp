// Creation that fails: argument checks, the configuration node, text that
// cannot travel over D-Bus, a share directory that leaves the share, and
// what is left of a creation that failed.
#include "tests/plugin/create_support.h"
#include "tests/support/case_table.h"

using namespace qv;
using namespace qv::test;

namespace {

using qv::test::PrintTo;

// Returns the critical lines in the order they were logged, each prefixed with "domain: " if it
// has a log domain. The expected texts below have no such prefix, so they also require that the
// line was logged without a domain.
std::vector<std::string> criticals(const LogCapture &log)
{
    std::vector<std::string> out;
    for (const auto &l : log.lines())
        if (l.level == G_LOG_LEVEL_CRITICAL)
            out.push_back((l.has_domain ? l.domain + ": " : std::string()) + l.message);
    return out;
}

// The three flags tell what plugin_create is given. A false parameters or setup passes a null
// table; a false action_type passes a setup table whose action type is null.
struct PreconditionCase {
    const char *name;
    bool parameters;
    bool setup;
    bool action_type;
    const char *critical;
};

class Precondition : public CreateTest, public ::testing::WithParamInterface<PreconditionCase> {};

// A C build of g_return_val_if_fail prints the plain function name and the
// expression; no error is set.
TEST_P(Precondition, IsACriticalLineWithoutError)
{
    const PreconditionCase &c = GetParam();
    LogCapture log;
    log.expect_critical("assertion");
    // The node has to be valid here. It is checked before the action type, so a corrupt one would
    // end the creation with an error and the "action_type" row would never reach its critical
    // line.
    UniqueConfig config = config_node("Storage");
    UniqueTable params = host_table({{"upload_url", "file:///tmp"}});
    UniqueTable setup =
        host_table({{"SETUP_PARAMETER_ACTION_TYPE", c.action_type ? "continuous" : nullptr}});
    GError *error = nullptr;
    PluginInstance *inst =
        plugin_create(config.get(), c.parameters ? params.get() : nullptr,
                      c.setup ? setup.get() : nullptr, nullptr, nullptr, ReportCapture::callback,
                      &reports, &error);
    EXPECT_EQ(inst, nullptr);
    EXPECT_EQ(error, nullptr);
    g_clear_error(&error);
    // Comparing with a vector of one element also rules out a second critical line, for example
    // from code that went on with a null table.
    EXPECT_EQ(criticals(log), std::vector<std::string>{c.critical});
}

// The first row passes neither table and expects the complaint about setup_parameters, which fixes
// the order of the two checks.
INSTANTIATE_TEST_SUITE_P(
    Cases, Precondition,
    ::testing::Values(
        PreconditionCase{"setup_parameters_first", false, false, true,
                         "plugin_create: assertion 'setup_parameters != NULL' failed"},
        PreconditionCase{"setup_parameters", true, false, true,
                         "plugin_create: assertion 'setup_parameters != NULL' failed"},
        PreconditionCase{"parameters", false, true, true,
                         "plugin_create: assertion 'parameters != NULL' failed"},
        PreconditionCase{"action_type", true, true, false,
                         "plugin_create: assertion 'action_type != NULL' failed"}),
    CaseName());

using Tags = std::vector<std::pair<const char *, const char *>>;

// The tags are added to the node in the order given, and a tag may have null text. action_type
// false leaves the setup parameters faulty as well, to show which fault is reported first.
struct ConfigCase {
    const char *name;
    Tags tags;
    bool action_type;
    const char *message;
};

class ConfigNodeFailure : public CreateTest, public ::testing::WithParamInterface<ConfigCase> {};

TEST_P(ConfigNodeFailure, IsACorruptConfiguration)
{
    const ConfigCase &c = GetParam();
    UniqueConfig config(host_config_new());
    for (const auto &[name, text] : c.tags)
        host_config_add_tag(config.get(), name, text);
    // The storage_id matters: with it, a creation that got past the node would make a tracker and
    // call the storage manager. Without it, the check for no calls below would prove nothing.
    UniqueTable params = host_table({{"upload_url", "file:///tmp"}, {"storage_id", "disk0"}});
    UniqueTable setup =
        host_table({{"SETUP_PARAMETER_ACTION_TYPE", c.action_type ? "continuous" : nullptr}});
    GError *error = nullptr;
    PluginInstance *inst = plugin_create(config.get(), params.get(), setup.get(), nullptr, nullptr,
                                         ReportCapture::callback, &reports, &error);
    // Takes ownership at once, so the error is freed even if an ASSERT returns early. The plain
    // pointer stays usable for reading until the end of the test.
    UniqueError owned(error);
    EXPECT_EQ(inst, nullptr);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->domain, action_error_domain());
    EXPECT_EQ(error->code, 0);
    EXPECT_STREQ(error->message, c.message);
    // Nothing was started for the storage.
    EXPECT_TRUE(sm::calls().empty());

    // Without an error location the failure is the same, only unreported.
    EXPECT_EQ(plugin_create(config.get(), params.get(), setup.get(), nullptr, nullptr,
                            ReportCapture::callback, &reports, nullptr),
              nullptr);
}

constexpr const char *kPlugin = "plugin";
constexpr const char *kSofile = "sofile";
constexpr const char *kType = "buffertype";

// The number of tags is checked before their names, and <plugin> is the first name looked for. A
// repeated tag counts towards the three, so plugin, plugin, buffertype passes the count and fails
// on <sofile>. A tag without text is counted too, but is then treated as not found.
INSTANTIATE_TEST_SUITE_P(
    Cases, ConfigNodeFailure,
    ::testing::Values(
        ConfigCase{"no_tags", {}, true,
                   "Corrupt plugin configuration, expected 3 xml tags and got 0"},
        ConfigCase{"two_tags", {{kPlugin, "p"}, {kSofile, "s"}}, true,
                   "Corrupt plugin configuration, expected 3 xml tags and got 2"},
        ConfigCase{"four_tags", {{kPlugin, "p"}, {kSofile, "s"}, {kType, "Storage"}, {"x", "y"}},
                   true, "Corrupt plugin configuration, expected 3 xml tags and got 4"},
        ConfigCase{"type_instead_of_buffertype", {{kPlugin, "p"}, {kSofile, "s"}, {"type", "Storage"}},
                   true, "Corrupt plugin configuration, could not find <buffertype> xml tag"},
        ConfigCase{"no_plugin", {{"x", "p"}, {kSofile, "s"}, {kType, "Storage"}}, true,
                   "Corrupt plugin configuration, could not find <plugin> xml tag"},
        ConfigCase{"no_sofile", {{kPlugin, "p"}, {"x", "s"}, {kType, "Storage"}}, true,
                   "Corrupt plugin configuration, could not find <sofile> xml tag"},
        ConfigCase{"plugin_is_looked_for_first", {{"x", "1"}, {"y", "2"}, {"z", "3"}}, true,
                   "Corrupt plugin configuration, could not find <plugin> xml tag"},
        ConfigCase{"plugin_twice", {{kPlugin, "p"}, {kPlugin, "p"}, {kType, "Storage"}}, true,
                   "Corrupt plugin configuration, could not find <sofile> xml tag"},
        ConfigCase{"buffertype_without_text", {{kPlugin, "p"}, {kSofile, "s"}, {kType, nullptr}},
                   true, "Corrupt plugin configuration, could not find <buffertype> xml tag"},
        // The node is checked before the setup parameters.
        ConfigCase{"count_before_action_type", {{kPlugin, "p"}}, false,
                   "Corrupt plugin configuration, expected 3 xml tags and got 1"},
        ConfigCase{"tags_before_action_type", {{kPlugin, "p"}, {kSofile, "s"}, {"x", "y"}}, false,
                   "Corrupt plugin configuration, could not find <buffertype> xml tag"}),
    CaseName());

// After a failed creation nothing it started is left: no subscription, no
// open storage manager, no timer.
void expect_nothing_left()
{
    // Pending main loop work runs first, so that a release that is deferred to the loop is not
    // mistaken for a leak.
    drain();
    EXPECT_TRUE(sm::subscriptions().empty());
    // A balance of 0 means that each successful open has been matched by a close.
    EXPECT_EQ(sm::open_balance(), 0);
    // The recorded requests outlive their timers, so their ids can be looked up in the default
    // main context. A source found there would still fire after its instance is gone.
    for (const TimerRequest &t : timer_requests())
        EXPECT_EQ(g_main_context_find_source_by_id(nullptr, t.id), nullptr) << t.interval_ms;
}

// Parameters and setup entries carry raw bytes that may be invalid UTF-8. The expected message
// names the place where the bad text was found, which need not be the parameter it came from.
struct Utf8Case {
    const char *name;
    const char *buffer_type;
    Pairs params;
    Pairs setup;
    const char *message; // nullptr: created
};

class Utf8 : public CreateTest, public ::testing::WithParamInterface<Utf8Case> {};

TEST_P(Utf8, WhatTravelsMustBeValidWhatStaysNeedNot)
{
    const Utf8Case &c = GetParam();
    Created made = make(c.buffer_type, c.params, c.setup);
    if (!c.message) {
        // The streamed operand is evaluated only if the expectation fails, so error is not
        // dereferenced on success, when it may be null.
        EXPECT_NE(made.inst, nullptr) << made.error->message;
        return;
    }
    EXPECT_EQ(made.inst, nullptr);
    ASSERT_NE(made.error, nullptr);
    EXPECT_EQ(made.error->domain, action_error_domain());
    EXPECT_EQ(made.error->code, 0);
    EXPECT_STREQ(made.error->message, c.message);
    // The message has to be valid UTF-8 although it quotes invalid text; bad bytes are therefore
    // written as escapes, the byte 0xFF as the four characters \xFF.
    EXPECT_TRUE(g_utf8_validate(made.error->message, -1, nullptr));
    expect_nothing_left();
}

// Text is checked in the form in which it would be sent: a bad FTP host is reported as
// "upload_url", since it has become part of the URL, and a bad action name as "name". Rows with a
// null message have bad bytes only in values that are removed or stay local. When adding rows,
// note that a C hex escape swallows following hex digits, so a bad byte must not be followed
// directly by a digit or by a letter from a to f.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8,
    ::testing::Values(
        Utf8Case{"parameter_key", "Storage", {{"upload_url", "file:///tmp"}, {"no\xfft\xc3", "x"}}, {},
                 "The parameter key \"no\\xFFt\\xC3\" is not valid UTF-8"},
        Utf8Case{"parameter_value", "Storage", {{"upload_url", "file:///tmp"}, {"note", "caf\xe9"}},
                 {}, "The value of parameter \"note\" is not valid UTF-8"},
        Utf8Case{"buffer_type", "Storage\xc3", {{"upload_url", "file:///tmp"}}, {},
                 "The buffer type \"Storage\\xC3\" is not valid UTF-8"},
        Utf8Case{"action_name", "Storage", {{"upload_url", "file:///tmp"}},
                 {{"SETUP_PARAMETER_ACTION_NAME", "Fr\xf6nt"}},
                 "The value of parameter \"name\" is not valid UTF-8"},
        Utf8Case{"storage_id_after_its_tracker", "Storage", {{"storage_id", "disk\xff"}}, {},
                 "The value of parameter \"storage_id\" is not valid UTF-8"},
        Utf8Case{"ftp_host_in_the_url", "FTP", {{"host", "s\xffrv"}}, {},
                 "The value of parameter \"upload_url\" is not valid UTF-8"},
        Utf8Case{"recipients", "SMTP", {{"host", "srv"}, {"email_to", "a@x; b\xff@y"}}, {},
                 "The value of parameter \"email_to\" is not valid UTF-8"},
        Utf8Case{"share_directory", "Storage", {{"share_id", "share1"}, {"upload_path", "clips\xff"}},
                 {}, "The parameter \"upload_path\" \"clips\\xFF\" is not valid UTF-8"},
        Utf8Case{"removed_certificate_flag", "HTTPS",
                 {{"upload_url", "https://srv/x"}, {"validate_server_cert", "\xff"}}, {}, nullptr},
        Utf8Case{"removed_sftp_key", "SFTP", {{"host", "srv"}, {"ssh_private_key", "\xff\xfe"}}, {},
                 nullptr},
        Utf8Case{"removed_encryption", "SMTP", {{"host", "srv"}, {"encryption", "\xff"}}, {},
                 nullptr},
        Utf8Case{"local_storage_directory", "Storage",
                 {{"storage_id", "disk0"}, {"upload_path", "clips\xff"}}, {}, nullptr},
        Utf8Case{"directory_of_both_ids", "Storage",
                 {{"share_id", "s1"}, {"storage_id", "disk0"}, {"upload_path", "clips\xff"}}, {},
                 nullptr},
        Utf8Case{"setup_parameters_that_stay", "Storage", {{"upload_url", "file:///tmp"}},
                 {{"SETUP_PARAMETER_ACTION_TYPE", "continuous\xff"},
                  {"SETUP_PARAMETER_ACTION_SECONDARY", "\xff"},
                  {"SETUP_PARAMETER_ACTION_TFAIL", "5\xff"},
                  {"OTHER\xff", "\xfe"}},
                 nullptr}),
    CaseName());

// The tracker made before the failure is freed with everything it started:
// here a retry timer for the storage manager that does not open.
TEST_F(CreateTest, FailureAfterTheTrackerLeavesNothing)
{
    // Makes opening the storage manager fail, which is what brings the tracker to start its retry
    // timer.
    sm::set_open_default(0);
    for (const char *id_key : {"storage_id", "share_id"}) {
        // Timers of the previous round must not satisfy the check of this one that a timer was
        // requested.
        clear_timer_requests();
        // The id is valid and the bad byte sits in an unrelated parameter, so the creation gets as
        // far as the tracker and fails only afterwards.
        Created made = make("Storage", {{id_key, "disk0"}, {"note", "\xff"}});
        EXPECT_EQ(made.inst, nullptr) << id_key;
        ASSERT_NE(made.error, nullptr);
        // Together with the timer request below, this proves that the tracker was really at work
        // before the failure. Otherwise the check that nothing is left would pass trivially.
        EXPECT_GE(sm::calls(sm::Op::Open).size(), 1u) << id_key;
        EXPECT_FALSE(timer_requests().empty()) << id_key;
        expect_nothing_left();
        // Clears the recorded calls, so that the Open seen for share_id is not the one left over
        // from storage_id.
        sm::clear_calls();
    }
}

// refused tells whether the creation must fail because of upload_path. Rows with false must give
// an instance, even if the directory contains "..".
struct SharePathCase {
    const char *name;
    const char *buffer_type;
    Pairs params;
    bool refused;
};

class SharePath : public CreateTest, public ::testing::WithParamInterface<SharePathCase> {};

TEST_P(SharePath, MustNotLeaveTheShare)
{
    const SharePathCase &c = GetParam();
    LogCapture log; // an unknown share is a warning of the tracker
    Created made = make(c.buffer_type, c.params);
    if (!c.refused) {
        EXPECT_NE(made.inst, nullptr) << made.error->message;
        return;
    }
    EXPECT_EQ(made.inst, nullptr);
    ASSERT_NE(made.error, nullptr);
    EXPECT_EQ(made.error->domain, action_error_domain());
    EXPECT_EQ(made.error->code, 0);
    // Picks the directory out of the row to build the expected message, which quotes it exactly as
    // given. A refused row must therefore contain an upload_path.
    const char *path = nullptr;
    for (const auto &[k, v] : c.params)
        if (g_strcmp0(k, "upload_path") == 0)
            path = v;
    g_autofree char *message =
        g_strdup_printf("The parameter \"upload_path\" must not leave the share: \"%s\"", path);
    EXPECT_STREQ(made.error->message, message);
    // Refused before any tracker was made.
    EXPECT_TRUE(sm::calls().empty());
}

// The rule looks at whole path components and does not resolve them: "a/../b" is refused although
// it would end up inside the share, while "a..b/.../..c/d.." is accepted because no component is
// exactly "..". It applies only where the directory is used on a share, so the same ".." passes
// for a local storage and for a plain upload URL.
INSTANTIATE_TEST_SUITE_P(
    Cases, SharePath,
    ::testing::Values(
        SharePathCase{"leading_parent", "Storage", {{"share_id", "s1"}, {"upload_path", "../x"}}, true},
        SharePathCase{"inner_parent", "Storage", {{"share_id", "s1"}, {"upload_path", "a/../b"}}, true},
        SharePathCase{"only_parent", "Storage", {{"share_id", "s1"}, {"upload_path", ".."}}, true},
        SharePathCase{"trailing_parent", "Storage", {{"share_id", "s1"}, {"upload_path", "clips/.."}},
                      true},
        SharePathCase{"absolute_parent", "Storage", {{"share_id", "s1"}, {"upload_path", "/../x"}},
                      true},
        SharePathCase{"dots_in_names", "Storage",
                      {{"share_id", "s1"}, {"upload_path", "a..b/.../..c/d.."}}, false},
        SharePathCase{"local_storage", "Storage", {{"storage_id", "disk0"}, {"upload_path", ".."}},
                      false},
        // No tracker is made for both ids, so the directory goes nowhere.
        SharePathCase{"both_ids", "Storage",
                      {{"share_id", "s1"}, {"storage_id", "disk0"}, {"upload_path", "../x"}}, false},
        SharePathCase{"no_storage", "Storage", {{"upload_url", "file:///tmp"}, {"upload_path", ".."}},
                      false},
        // The FTP translation takes the directory as a remote one.
        SharePathCase{"ftp_share", "FTP", {{"share_id", "s1"}, {"host", "srv"}, {"upload_path", "../x"}},
                      false},
        SharePathCase{"sftp_share", "SFTP",
                      {{"share_id", "s1"}, {"host", "srv"}, {"upload_path", "../x"}}, false}),
    CaseName());

} // namespace
