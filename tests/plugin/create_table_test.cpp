// The client parameter table as the buffer service receives it with Create:
// the parameters that pass, the FTP, SFTP and mail translations, and the keys
// that creation computes, replaces or removes.
#include <netdb.h>
#include <sys/socket.h>

#include <cerrno>

#include "tests/plugin/create_support.h"
#include "tests/support/case_table.h"

using namespace qv;
using namespace qv::test;
using Table = qv::sim::Table;

namespace {

using qv::test::PrintTo;

// A network target's table: the keys creation adds to every one of them,
// unless the case gives its own value.
Table network(Table keys)
{
    // insert leaves a key that is already there untouched, so a case's own value wins over these
    // defaults. A case that gives only upload_url ends up with four entries. The Storage cases and
    // the one-shot case don't use this helper and list their tables in full.
    keys.insert({{"latency", "1000"}, {"as_long_as_active", "1"}, {"timeout", "60"}});
    return keys;
}

// created is the whole table expected, so a key that should have been dropped fails its case as
// much as a missing one does. ca_path is the exception: created_table takes it out before the
// comparison.
struct TableCase {
    const char *name;
    const char *buffer_type;
    // For FTP and SFTP, host, port and upload_path become one URL. A relative SFTP directory
    // starts at the home directory, so "clips/day1" gives "/~/clips/day1/", whereas "/data/clips"
    // keeps its own slash after the separator and gives "//data/clips/". The closing slash is
    // added even after an existing one: FTP turns "../up/" into "/../up//".
    Pairs params;
    // Empty means a continuous action. With one_shot, as_long_as_active becomes 0 although the
    // host gave 1, and with a TFAIL of 5 latency is 6000 rather than 1000. An action name replaces
    // the host's name, even by an empty string; without one the host's passes. The timeout depends
    // on the target instead: HTTP gets 60 in place of the host's 5, while Storage keeps its 5.
    Pairs setup;
    Table created;
};

class CreateTable : public CreateTest, public ::testing::WithParamInterface<TableCase> {};

TEST_P(CreateTable, IsWhatTheBufferServiceReceives)
{
    const TableCase &c = GetParam();
    ri::set_usable("disk0", true);
    Created made = make(c.buffer_type, c.params, c.setup);
    ASSERT_NE(made.inst, nullptr) << made.error->message;
    // Has to run first, because it initializes the instance and waits for the Create that the next
    // check reads.
    EXPECT_EQ(created_table(made.inst.get()), c.created);
    // The type goes through unchanged: SFTP and SMTP keep their names although their parameters
    // are rewritten into URLs.
    EXPECT_EQ(sim->calls("Create").at(0).buffer_type, c.buffer_type);
}

// In the mail cases "ssl" selects smtps, "ssl" and "tls" both set use_ssl to 1, and "SSL" or
// "starttls" gives 0. Recipients are split at semicolons and commas, trimmed, freed of empty parts
// and joined in reverse: "a; b ,,c" becomes "c,b,a", and " ; , " an empty string. pop_url is
// present even without a POP host, as "". IPv6 literals get brackets so that their colons can't be
// taken for the port's; a host already in brackets stays as it is. The Storage case shows that
// empty values and empty keys are dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, CreateTable,
    ::testing::Values(
        TableCase{"ftp_port_and_directory",
                  "FTP",
                  {{"host", "srv"}, {"port", "21"}, {"upload_path", "clips"}},
                  {},
                  network({{"upload_url", "ftp://srv:21/clips/"}})},
        TableCase{"ftp_host_only", "FTP", {{"host", "srv"}}, {}, network({{"upload_url", "ftp://srv/"}})},
        TableCase{"ftp_ipv6_host_bracketed",
                  "FTP",
                  {{"host", "fd00::5"}, {"port", "21"}},
                  {},
                  network({{"upload_url", "ftp://[fd00::5]:21/"}})},
        TableCase{"sftp_ipv6_host_bracketed",
                  "SFTP",
                  {{"host", "fd00::5"}, {"port", "22"}},
                  {},
                  network({{"upload_url", "sftp://[fd00::5]:22/~/"}})},
        TableCase{"sftp_bracketed_host_as_written",
                  "SFTP",
                  {{"host", "[fd00::5]"}, {"port", "22"}},
                  {},
                  network({{"upload_url", "sftp://[fd00::5]:22/~/"}})},
        TableCase{"ftp_keeps_sftp_keys_and_create_folder",
                  "FTP",
                  {{"host", "srv"},
                   {"create_folder", "0"},
                   {"temporary", "1"},
                   {"ssh_public_key", "pk"}},
                  {},
                  // The simulator masks the values of keys that name a key.
                  network({{"upload_url", "ftp://srv/"},
                           {"create_folder", "0"},
                           {"create_dirs", "1"},
                           {"temporary", "1"},
                           {"ssh_public_key", "***"}})},
        TableCase{"ftp_directory_is_used_as_written",
                  "FTP",
                  {{"host", "srv"}, {"upload_path", "../up/"}},
                  {},
                  network({{"upload_url", "ftp://srv/../up//"}})},
        TableCase{"sftp_port_home_directory_and_no_key_material",
                  "SFTP",
                  {{"host", "srv"},
                   {"port", "22"},
                   {"ssh_public_key", "a"},
                   {"ssh_private_key", "b"},
                   {"ssh_private_key_passphrase", "c"},
                   {"temporary", "d"}},
                  {},
                  network({{"upload_url", "sftp://srv:22/~/"}})},
        TableCase{"sftp_relative_directory",
                  "SFTP",
                  {{"host", "srv"}, {"upload_path", "clips/day1"}},
                  {},
                  network({{"upload_url", "sftp://srv/~/clips/day1/"}})},
        TableCase{"sftp_absolute_directory",
                  "SFTP",
                  {{"host", "srv"}, {"upload_path", "/data/clips"}},
                  {},
                  network({{"upload_url", "sftp://srv//data/clips/"}})},
        TableCase{"sftp_directory_above_home_stays",
                  "SFTP",
                  {{"host", "srv"}, {"upload_path", "../up"}, {"create_folder", "yes"}},
                  {},
                  network({{"upload_url", "sftp://srv/~/../up/"},
                           {"create_folder", "yes"},
                           {"create_dirs", "1"}})},
        TableCase{"smtp_ssl",
                  "SMTP",
                  {{"host", "srv"}, {"port", "465"}, {"encryption", "ssl"}},
                  {},
                  network({{"upload_url", "smtps://srv:465/cam1"}, {"pop_url", ""}, {"use_ssl", "1"}})},
        TableCase{"smtp_ipv6_literal_no_encryption",
                  "SMTP",
                  {{"host", "fd00::5"}, {"port", "25"}},
                  {},
                  network({{"upload_url", "smtp://[fd00::5]:25/cam1"}, {"pop_url", ""}, {"use_ssl", "0"}})},
        TableCase{"smtp_tls",
                  "SMTP",
                  {{"host", "srv"}, {"encryption", "tls"}},
                  {},
                  network({{"upload_url", "smtp://srv/cam1"}, {"pop_url", ""}, {"use_ssl", "1"}})},
        TableCase{"smtp_encryption_in_capitals",
                  "SMTP",
                  {{"host", "srv"}, {"encryption", "SSL"}},
                  {},
                  network({{"upload_url", "smtp://srv/cam1"}, {"pop_url", ""}, {"use_ssl", "0"}})},
        TableCase{"smtp_other_encryption",
                  "SMTP",
                  {{"host", "srv"}, {"encryption", "starttls"}},
                  {},
                  network({{"upload_url", "smtp://srv/cam1"}, {"pop_url", ""}, {"use_ssl", "0"}})},
        TableCase{"smtp_ipv4_literal_unbracketed",
                  "SMTP",
                  {{"host", "192.0.2.7"}, {"port", "25"}},
                  {},
                  network({{"upload_url", "smtp://192.0.2.7:25/cam1"}, {"pop_url", ""}, {"use_ssl", "0"}})},
        TableCase{"smtp_pop_recipients_and_image_count",
                  "SMTP",
                  {{"host", "srv"},
                   {"pop_host", "pop"},
                   {"pop_port", "110"},
                   {"email_to", "a; b ,,c"},
                   {"images_per_mail", "3"}},
                  {},
                  network({{"upload_url", "smtp://srv/cam1"},
                           {"pop_url", "pop3://pop:110"},
                           {"use_ssl", "0"},
                           {"email_to", "c,b,a"},
                           {"num_files", "3"}})},
        TableCase{"smtp_pop_ipv6_host_bracketed",
                  "SMTP",
                  {{"host", "fd00::5"}, {"pop_host", "fd00::9"}, {"pop_port", "995"}},
                  {},
                  network({{"upload_url", "smtp://[fd00::5]/cam1"},
                           {"pop_url", "pop3://[fd00::9]:995"},
                           {"use_ssl", "0"}})},
        TableCase{"smtp_pop_scheme_ignores_encryption",
                  "SMTP",
                  {{"host", "srv"}, {"pop_host", "pop"}, {"encryption", "ssl"}, {"email_to", " ; , "}},
                  {},
                  network({{"upload_url", "smtps://srv/cam1"},
                           {"pop_url", "pop3://pop"},
                           {"use_ssl", "1"},
                           {"email_to", ""}})},
        TableCase{"https_is_not_translated",
                  "HTTPS",
                  {{"upload_url", "https://srv/x"}, {"host", "srv"}, {"port", "443"}},
                  {},
                  network({{"upload_url", "https://srv/x"}, {"host", "srv"}, {"port", "443"}})},
        TableCase{"storage_keys_pass_and_computed_ones_replace",
                  "Storage",
                  {{"storage_id", "disk0"},
                   {"validate_server_cert", "true"},
                   {"timeout", "5"},
                   {"latency", "9"},
                   {"as_long_as_active", "0"},
                   {"name", "from the host"},
                   {"empty", ""},
                   {"", "empty key"}},
                  {},
                  {{"storage_id", "disk0"},
                   {"timeout", "5"},
                   {"latency", "1000"},
                   {"as_long_as_active", "1"},
                   {"name", "from the host"}}},
        TableCase{"one_shot_named_secondary",
                  "HTTP",
                  {{"upload_url", "http://srv/x"},
                   {"timeout", "5"},
                   {"name", "from the host"},
                   {"as_long_as_active", "1"}},
                  {{"SETUP_PARAMETER_ACTION_TYPE", "one_shot"},
                   {"SETUP_PARAMETER_ACTION_NAME", "Front door"},
                   {"SETUP_PARAMETER_ACTION_SECONDARY", "yes"},
                   {"SETUP_PARAMETER_ACTION_TFAIL", "5"}},
                  {{"upload_url", "http://srv/x"},
                   {"timeout", "60"},
                   {"name", "Front door"},
                   {"as_long_as_active", "0"},
                   {"latency", "6000"}}},
        TableCase{"empty_action_name",
                  "Storage",
                  {{"upload_url", "file:///tmp"}},
                  {{"SETUP_PARAMETER_ACTION_NAME", ""}},
                  {{"upload_url", "file:///tmp"},
                   {"name", ""},
                   {"latency", "1000"},
                   {"as_long_as_active", "1"}}}),
    CaseName());

// The mail URL's path is the device's canonical name; the server's address
// literal test asks for numeric hosts only, so no name server is asked for
// the server.
TEST_F(CreateTest, MailUrlCarriesTheCanonicalNameAndOnlyANumericTestOfTheServer)
{
    // cam1 is the host name that SetUp installed. Its canonical name must be in place before make,
    // as the mail URL is built during creation.
    set_canonical_name("cam1", "cam1.site.example");
    Created made = make("SMTP", {{"host", "fd00::5"}, {"port", "25"}});
    ASSERT_NE(made.inst, nullptr);
    EXPECT_EQ(created_table(made.inst.get()).at("upload_url"), "smtp://[fd00::5]:25/cam1.site.example");

    // Read after the buffer has connected, so the count covers initialization as well as creation:
    // two lookups in total, the device's own name first and then the server.
    auto calls = resolver_calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].node, "cam1");
    EXPECT_TRUE(calls[0].had_hints);
    // AI_CANONNAME asks getaddrinfo for the official name, which is how the path becomes
    // cam1.site.example rather than cam1.
    EXPECT_EQ(calls[0].flags, AI_CANONNAME);
    EXPECT_EQ(calls[0].family, AF_UNSPEC);
    EXPECT_EQ(calls[0].socktype, SOCK_STREAM);
    EXPECT_EQ(calls[0].protocol, 0);
    EXPECT_EQ(calls[1].node, "fd00::5");
    EXPECT_TRUE(calls[1].had_hints);
    // With AI_NUMERICHOST a host that is no address literal fails instead of being resolved. Such
    // a failure is an ordinary answer: the host is a name and needs no brackets.
    EXPECT_EQ(calls[1].flags, AI_NUMERICHOST);
    EXPECT_EQ(calls[1].family, AF_UNSPEC);
    EXPECT_EQ(calls[1].socktype, 0);
    EXPECT_EQ(calls[1].protocol, 0);
}

TEST_F(CreateTest, NoMailServerNoLookups)
{
    // Without a host there is no mail URL to carry the device's name, so that lookup is left out;
    // creation still succeeds.
    Created made = make("SMTP", {{"pop_host", "pop"}});
    ASSERT_NE(made.inst, nullptr);
    // The POP host's address literal test alone: numeric, no name server.
    auto calls = resolver_calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].node, "pop");
    EXPECT_EQ(calls[0].flags, AI_NUMERICHOST);
    // The key is present with an empty value: EXPECT_STREQ would fail on a null pointer, so this
    // tells an empty URL from a missing one. The instance's table already holds it after creation,
    // with no Create needed.
    EXPECT_STREQ(static_cast<const char *>(
                     g_hash_table_lookup(made.inst->client_params.get(), "upload_url")),
                 "");
}

// An errno_value other than 0 makes the host name call fail; with 0 the outcome depends on the
// name, as one that is too long fails as well. hostname is a std::string because one case builds
// 1500 characters.
struct HostNameCase {
    const char *name;
    std::string hostname;
    int errno_value;
    std::string path; // of the mail URL
};

class MailHostName : public CreateTest, public ::testing::WithParamInterface<HostNameCase> {};

TEST_P(MailHostName, IsTheLocalNameOrLocalhost)
{
    const HostNameCase &c = GetParam();
    // Overrides the cam1 of SetUp and must come before make, which needs the name to build the
    // URL. TearDown sets the usual test name again.
    set_hostname(c.hostname, c.errno_value);
    Created made = make("SMTP", {{"host", "srv"}});
    ASSERT_NE(made.inst, nullptr);
    EXPECT_EQ(created_table(made.inst.get()).at("upload_url"), "smtp://srv/" + c.path);
}

// The two failures end differently. With EPERM even a host name of cam1 yields localhost, while
// the long name leaves 1023 characters, which together with the terminator fill 1024 bytes, and
// these are used as they are.
INSTANTIATE_TEST_SUITE_P(
    Cases, MailHostName,
    ::testing::Values(HostNameCase{"resolvable", "cam1", 0, "cam1"},
                      HostNameCase{"failed_call", "cam1", EPERM, "localhost"},
                      // The C library cuts a long name and reports the failure:
                      // the part it left is used.
                      HostNameCase{"partial_name", std::string(1500, 'h'), 0,
                                   std::string(1023, 'h')}),
    CaseName());

} // namespace
