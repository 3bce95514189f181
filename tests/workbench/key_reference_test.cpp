// Action files checked against the key reference: unknown keys with the
// nearest known one, values outside their set, keys the buffer type
// ignores; and docs/action-files.md carrying the reference as generated.
#include <gtest/gtest.h>

#include <glib.h>

#include <string>

#include "tests/support/case_table.h"
#include "tools/workbench/action_file.h"
#include "tools/workbench/key_reference.h"

namespace qv::workbench {
namespace {

using qv::test::PrintTo;

struct CheckCase {
    const char *name;
    const char *buffer_type;
    const char *group; // "parameters", "setup" or "start"
    const char *entry; // "key = value"
    const char *warning; // a piece of the one warning expected; "" for none
};

class KeyCheck : public ::testing::TestWithParam<CheckCase> {};

TEST_P(KeyCheck, WarnsAsTheReferenceSays)
{
    const CheckCase &c = GetParam();
    const std::string text = std::string("[action a]\nbuffertype = ") + c.buffer_type +
                             "\n[" + c.group + " a]\n" + c.entry + "\n";
    const std::vector<KeyWarning> warnings = check_keys(parse_action_file("a.ini", text));
    if (!*c.warning) {
        EXPECT_TRUE(warnings.empty()) << warnings.front().text;
        return;
    }
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].line, 4);
    EXPECT_TRUE(g_str_has_prefix(warnings[0].text.c_str(), "a.ini:4: [")) << warnings[0].text;
    EXPECT_NE(warnings[0].text.find(c.warning), std::string::npos) << warnings[0].text;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyCheck,
    ::testing::Values(
        // Known keys with good values pass.
        CheckCase{"OneShot", "Storage", "setup", "SETUP_PARAMETER_ACTION_TYPE = one_shot", ""},
        CheckCase{"SmtpHost", "SMTP", "parameters", "host = mail.example.com", ""},
        CheckCase{"SftpKey", "SFTP", "parameters", "ssh_private_key = k", ""},
        CheckCase{"FtpIpv6Host", "FTP", "parameters", "host = fd00::5", ""},
        CheckCase{"SftpBracketedIpv6Host", "SFTP", "parameters", "host = [fd00::5]", ""},
        CheckCase{"PopIpv6Host", "SMTP", "parameters", "pop_host = fd00::9", ""},
        CheckCase{"HttpsUrl", "HTTPS", "parameters", "upload_url = https://h/x", ""},
        CheckCase{"Timestamp", "Storage", "start",
                  "START_PARAMETER_ACTION_START_TIMESTAMP = 2026-01-31T12:00:00Z", ""},
        // Values outside their set, with the nearest allowed value.
        CheckCase{"OneShotWithDash", "Storage", "setup", "SETUP_PARAMETER_ACTION_TYPE = one-shot",
                  "'one-shot' is not one of continuous, one_shot: it runs as a continuous "
                  "action that never gets its buffer on demand (did you mean 'one_shot'?)"},
        CheckCase{"Starttls", "SMTP", "parameters", "encryption = starttls",
                  "'starttls' is not one of ssl, tls: it sends in the clear (smtp://, "
                  "\"use_ssl\" 0) (did you mean 'tls'?)"},
        CheckCase{"EncryptionInCapitals", "SMTP", "parameters", "encryption = SSL",
                  "(did you mean 'ssl'?)"},
        CheckCase{"ValidateTrue", "HTTPS", "parameters", "validate_server_cert = true",
                  "'true' is not one of 0, 1"},
        CheckCase{"PortNotANumber", "FTP", "parameters", "port = ftp",
                  "port: 'ftp' is not a decimal number"},
        CheckCase{"DurationWithUnit", "Storage", "parameters", "pre_duration = 5s",
                  "'5s' is not a decimal number"},
        CheckCase{"StorageIdPath", "Storage", "parameters", "storage_id = ../x",
                  "'../x' is not a plain name"},
        CheckCase{"BadTimestamp", "Storage", "start",
                  "START_PARAMETER_ACTION_START_TIMESTAMP = yesterday",
                  "'yesterday' is not an ISO 8601 date and time"},
        // Unknown keys, with the nearest known key of the buffer type.
        CheckCase{"MisspeltStorageId", "Storage", "parameters", "storage_di = SD",
                  "storage_di: unknown key: neither the plugin nor the buffer service reads it "
                  "(did you mean 'storage_id'?)"},
        CheckCase{"Server", "SMTP", "parameters", "server = mail.example.com",
                  "(did you mean 'host'?)"},
        CheckCase{"SmtpHostGuessed", "SMTP", "parameters", "smtp_host = mail.example.com",
                  "(did you mean 'host'?)"},
        CheckCase{"Recipients", "SMTP", "parameters", "to = a@example.com",
                  "(did you mean 'email_to'?)"},
        CheckCase{"SetupCase", "Storage", "setup", "setup_parameter_action_type = one_shot",
                  "(did you mean 'SETUP_PARAMETER_ACTION_TYPE'?)"},
        CheckCase{"NothingNear", "Storage", "parameters", "colour = blue", "reads it"},
        // Keys the buffer type ignores, and keys the plugin sets.
        CheckCase{"HostOnStorage", "Storage", "parameters", "host = h",
                  "host: ignored for buffer type 'Storage': only FTP, SFTP and SMTP targets"},
        CheckCase{"KeyOnFtp", "FTP", "parameters", "ssh_private_key = k",
                  "ignored for buffer type 'FTP': only SFTP targets use keys"},
        CheckCase{"UploadUrlOnFtp", "FTP", "parameters", "upload_url = ftp://h/",
                  "ignored for buffer type 'FTP': the plugin builds it"},
        CheckCase{"Latency", "Storage", "parameters", "latency = 5",
                  "latency: ignored: the plugin sets it from SECONDARY and TFAIL"}),
    qv::test::CaseName());

TEST(KeyCheck, UnknownBufferTypeAndBothStoragesAreNamed)
{
    const ActionFile file = parse_action_file(
        "b.ini", "[action a]\nbuffertype = Disk\n[action b]\nbuffertype = Storage\n"
                 "[parameters b]\nstorage_id = SD\nshare_id = NAS\n");
    const std::vector<KeyWarning> warnings = check_keys(file);
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_EQ(warnings[0].text, "b.ini:2: [action a] buffertype: 'Disk' contains none of SFTP, "
                                "FTP, SMTP, HTTP, Storage (case-sensitive): the buffer service "
                                "refuses it");
    EXPECT_EQ(warnings[1].text, "b.ini:7: [parameters b] share_id: both storage_id and share_id: "
                                "the plugin follows neither");
}

struct StartCase {
    const char *name;
    const char *setup;   // the [setup a] entries
    const char *start;   // the start step's time
    const char *warning; // a piece of the one warning; "" for none
    bool strict;         // --strict refuses the file for it
};

class StartTimeCheck : public ::testing::TestWithParam<StartCase> {};

// Start times that are no time, and one-shot start times that cannot fall
// inside the pre-buffer window (5 s of pre_duration plus a latency of 1 s,
// or TFAIL + 1 s for a secondary action).
TEST_P(StartTimeCheck, WarnsOfTimesThatAreNoneOrOutsideTheWindow)
{
    const StartCase &c = GetParam();
    const std::string text = std::string("[action a]\nbuffertype = Storage\nscript = init; start ") +
                             c.start + " => ok\n[parameters a]\nstorage_id = SD\n"
                             "pre_duration = 5000\n[setup a]\n" + c.setup + "\n";
    const std::vector<KeyWarning> warnings = check_keys(parse_action_file("a.ini", text));
    if (!*c.warning) {
        EXPECT_TRUE(warnings.empty()) << warnings.front().text;
        return;
    }
    ASSERT_EQ(warnings.size(), 1u);
    const KeyWarning &w = warnings[0];
    EXPECT_EQ(w.line, 3);
    EXPECT_EQ(w.group, "action a");
    EXPECT_EQ(w.key, "script");
    EXPECT_EQ(w.value, std::string("start ") + c.start + " => ok");
    EXPECT_TRUE(g_str_has_prefix(w.text.c_str(), "a.ini:3: [action a] script: step 2 'start "))
        << w.text;
    EXPECT_NE(w.text.find(c.warning), std::string::npos) << w.text;
    EXPECT_EQ(w.strict, c.strict);
}

constexpr char kOneShot[] = "SETUP_PARAMETER_ACTION_TYPE = one_shot";
constexpr char kOutside[] = "a one-shot action takes start times from 6 s before now "
                            "(pre_duration plus latency) to now: this one is outside, so START "
                            "succeeds and nothing is recorded";
constexpr char kNoTime[] = "is not an ISO 8601 date and time (2026-01-31T12:00:00Z) nor now, "
                           "now-N or now+N: the plugin gets it as written";

INSTANTIATE_TEST_SUITE_P(
    Cases, StartTimeCheck,
    ::testing::Values(
        StartCase{"NoDate", "", "2026-13-45T99:00", kNoTime, true},
        StartCase{"Words", kOneShot, "yesterday", kNoTime, true},
        StartCase{"ContinuousAhead", "", "now+30", "", true},
        StartCase{"OneShotNow", kOneShot, "now", "", true},
        StartCase{"OneShotInside", kOneShot, "now-3", "", true},
        StartCase{"OneShotAtTheEdge", kOneShot, "now-6", "", true},
        StartCase{"OneShotAhead", kOneShot, "now+2", kOutside, false},
        StartCase{"OneShotTooFarBack", kOneShot, "now-30", kOutside, false},
        StartCase{"OneShotLongAgo", kOneShot, "2020-01-01T00:00:00Z", kOutside, false},
        StartCase{"OneShotInTheFuture", kOneShot, "2099-01-01T00:00:00Z", "", true},
        // A secondary action's latency widens the window to 5 + 21 s.
        StartCase{"SecondaryInside", "SETUP_PARAMETER_ACTION_TYPE = one_shot\n"
                                     "SETUP_PARAMETER_ACTION_SECONDARY = 1\n"
                                     "SETUP_PARAMETER_ACTION_TFAIL = 20",
                  "now-25", "", true}),
    qv::test::CaseName());

TEST(KeyCheck, StorageIdsFollowTheBufferServicesPlainNameRule)
{
    // The check and the embedded environment take what the buffer service
    // takes: one directory name, in any script.
    for (const char *id : {"SD", "SDü", "sd card", ".hidden"})
        EXPECT_EQ(plain_name_problem(id), "") << id;
    for (const char *id : {"", ".", "..", "a/b", "/abs"})
        EXPECT_NE(plain_name_problem(id), "") << id;
}

TEST(KeyCheck, EditDistance)
{
    EXPECT_EQ(edit_distance("", ""), 0u);
    EXPECT_EQ(edit_distance("storage_di", "storage_id"), 2u);
    EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
    EXPECT_EQ(edit_distance("", "abc"), 3u);
}

TEST(KeyReference, EveryKeyOnceWithAllowedValuesWhereItHasASet)
{
    for (const KeyInfo &a : key_reference()) {
        EXPECT_EQ(a.form == ValueForm::OneOf, !a.values.empty()) << a.key;
        EXPECT_EQ(a.kinds == kEveryKind, a.ignored.empty()) << a.key;
        int same = 0;
        for (const KeyInfo &b : key_reference())
            same += a.section == b.section && a.key == b.key;
        EXPECT_EQ(same, 1) << a.key;
    }
}

TEST(KeyReference, TheDocumentCarriesTheReferenceAsGenerated)
{
    g_autofree char *text = nullptr;
    ASSERT_TRUE(g_file_get_contents(QV_DOCS_DIR "/action-files.md", &text, nullptr, nullptr));
    const std::string doc = text;
    const std::string marker = "<!-- The key reference below is generated";
    const size_t at = doc.find(marker);
    ASSERT_NE(at, std::string::npos);
    const size_t section = doc.find('\n', doc.find("-->", at)) + 1;
    EXPECT_EQ(doc.substr(section), key_reference_markdown())
        << "docs/action-files.md is out of date: run tools/update-key-reference";
}

} // namespace
} // namespace qv::workbench
