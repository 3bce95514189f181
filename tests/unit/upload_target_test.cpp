// FTP, SFTP and mail targets become the URLs the buffer service expects.
#include <gtest/gtest.h>

#include <netdb.h>
#include <sys/socket.h>

#include "config/upload_target.h"
#include "tests/support/interpose.h"
#include "tests/unit/table_util.h"

using namespace qv;
using namespace qv::test;

// One FTP or SFTP target and the URL it must become. A null host, port or upload_path stands for a
// setting that the target does not give.
struct FtpCase {
    bool sftp;
    const char *host;
    const char *port;
    const char *upload_path;
    const char *url;
};

// GoogleTest finds this by argument type and names the failing row by its URL instead of dumping
// the bytes of the struct. The url must therefore not be null.
void PrintTo(const FtpCase &c, std::ostream *os)
{
    *os << c.url;
}

class FtpUrl : public ::testing::TestWithParam<FtpCase> {};

TEST_P(FtpUrl, IsBuiltFromHostPortAndDirectory)
{
    const FtpCase &c = GetParam();
    UniqueTable t = make_table({{"host", c.host}, {"port", c.port}, {"upload_path", c.upload_path}});
    translate_ftp_target(t.get(), c.sftp);
    EXPECT_STREQ(get(t.get(), "upload_url"), c.url);
    // The parts are used up by the translation: once they are in the URL, they must no longer
    // stand in the table on their own.
    EXPECT_EQ(get(t.get(), "host"), nullptr);
    EXPECT_EQ(get(t.get(), "port"), nullptr);
    EXPECT_EQ(get(t.get(), "upload_path"), nullptr);
}

// The directory is put between slashes as it is written, so "/data/" becomes "//data//". SFTP puts
// "~" before a relative directory: "clips/day1" gives "/~/clips/day1/", while the absolute
// "/data/clips" gives "//data/clips/" without it. A missing host still yields a URL, with nothing
// before the port.
INSTANTIATE_TEST_SUITE_P(
    Examples, FtpUrl,
    ::testing::Values(FtpCase{false, "srv", "21", "clips", "ftp://srv:21/clips/"},
                      FtpCase{false, "srv", nullptr, nullptr, "ftp://srv/"},
                      FtpCase{true, "srv", "22", nullptr, "sftp://srv:22/~/"},
                      FtpCase{true, "srv", nullptr, "clips/day1", "sftp://srv/~/clips/day1/"},
                      FtpCase{true, "srv", nullptr, "/data/clips", "sftp://srv//data/clips/"},
                      FtpCase{false, "srv", nullptr, "/data/", "ftp://srv//data//"},
                      FtpCase{false, nullptr, "21", "x", "ftp://:21/x/"},
                      FtpCase{true, "srv", "", "", "sftp://srv/~/"}));

// The server part: a numeric IPv6 address is bracketed, so that a URL
// reader can tell it from the port; anything else stays as written.
INSTANTIATE_TEST_SUITE_P(
    Hosts, FtpUrl,
    ::testing::Values(FtpCase{false, "fd00::5", "21", nullptr, "ftp://[fd00::5]:21/"},
                      FtpCase{true, "fd00::5", "22", nullptr, "sftp://[fd00::5]:22/~/"},
                      FtpCase{false, "::1", nullptr, "clips", "ftp://[::1]/clips/"},
                      FtpCase{true, "2001:db8::7:1", nullptr, "/data", "sftp://[2001:db8::7:1]//data/"},
                      FtpCase{false, "[fd00::5]", "21", nullptr, "ftp://[fd00::5]:21/"},
                      FtpCase{true, "[fd00::5]", "22", nullptr, "sftp://[fd00::5]:22/~/"},
                      FtpCase{false, "192.0.2.7", "21", nullptr, "ftp://192.0.2.7:21/"},
                      FtpCase{true, "192.0.2.7", "22", nullptr, "sftp://192.0.2.7:22/~/"},
                      FtpCase{false, "ftp.example.com", "21", nullptr, "ftp://ftp.example.com:21/"},
                      FtpCase{true, "sftp.example.com", "22", nullptr, "sftp://sftp.example.com:22/~/"},
                      FtpCase{false, "fd00::zz", "21", nullptr, "ftp://fd00::zz:21/"}));

TEST(FtpTarget, CreateFolderAnyValueAsksForCreateDirsAndStays)
{
    // The value is "0" on purpose: the presence of the key decides, not what it says. Unlike host
    // and port, the key also stays in the table.
    UniqueTable t = make_table({{"host", "srv"}, {"create_folder", "0"}});
    translate_ftp_target(t.get(), false);
    EXPECT_STREQ(get(t.get(), "create_dirs"), "1");
    EXPECT_STREQ(get(t.get(), "create_folder"), "0");

    UniqueTable none = make_table({{"host", "srv"}});
    translate_ftp_target(none.get(), false);
    EXPECT_EQ(get(none.get(), "create_dirs"), nullptr);
}

TEST(FtpTarget, SftpDropsKeyMaterialFtpKeepsIt)
{
    const char *keys[] = {"ssh_public_key", "ssh_private_key", "ssh_private_key_passphrase",
                          "temporary"};
    // Both protocols start from the same table, so the difference in what is left comes from the
    // sftp argument alone.
    for (bool sftp : {true, false}) {
        UniqueTable t = make_table({{"host", "srv"},
                                    {"ssh_public_key", "a"},
                                    {"ssh_private_key", "b"},
                                    {"ssh_private_key_passphrase", "c"},
                                    {"temporary", "d"},
                                    {"other", "kept"}});
        translate_ftp_target(t.get(), sftp);
        // Compares two truths: for SFTP each key must be gone, for FTP each must still be there.
        // "temporary" is treated like the key material.
        for (const char *k : keys)
            EXPECT_EQ(get(t.get(), k) == nullptr, sftp) << k << " sftp=" << sftp;
        EXPECT_STREQ(get(t.get(), "other"), "kept");
    }
}

// The mail URLs end in the device's own name, so each test starts with a fixed host name and
// without resolver answers from an earlier test. While nothing is scripted for "cam1", the plain
// host name is what ends up in the URL.
class MailTarget : public ::testing::Test {
  protected:
    void SetUp() override
    {
        clear_resolver();
        set_hostname("cam1");
    }
};

// One mail server and the two settings derived from it. The url and use_ssl are checked separately
// because they do not always go together.
struct MailCase {
    const char *host;
    const char *port;
    const char *encryption;
    const char *url;
    const char *use_ssl;
};

void PrintTo(const MailCase &c, std::ostream *os)
{
    *os << c.url;
}

class MailUrl : public MailTarget, public ::testing::WithParamInterface<MailCase> {};

TEST_P(MailUrl, SchemeBracketsPortAndDeviceName)
{
    const MailCase &c = GetParam();
    UniqueTable t = make_table({{"host", c.host}, {"port", c.port}, {"encryption", c.encryption}});
    translate_smtp_target(t.get());
    EXPECT_STREQ(get(t.get(), "upload_url"), c.url);
    EXPECT_STREQ(get(t.get(), "use_ssl"), c.use_ssl);
    // These keys must be absent afterwards in every row, including the POP and image settings that
    // the rows never give.
    for (const char *k : {"host", "port", "encryption", "pop_host", "pop_port", "images_per_mail"})
        EXPECT_EQ(get(t.get(), k), nullptr) << k;
}

// Only "ssl" selects the smtps scheme. "tls" keeps smtp but still sets use_ssl to "1", and the
// comparison is case-sensitive, so "SSL" counts as neither. The port is copied as text, even a
// name like "smtp". Without a host the URL is an empty string, while use_ssl is still set.
INSTANTIATE_TEST_SUITE_P(
    Examples, MailUrl,
    ::testing::Values(MailCase{"srv", "465", "ssl", "smtps://srv:465/cam1", "1"},
                      MailCase{"fd00::5", "25", nullptr, "smtp://[fd00::5]:25/cam1", "0"},
                      MailCase{"srv", nullptr, "tls", "smtp://srv/cam1", "1"},
                      MailCase{"srv", nullptr, "SSL", "smtp://srv/cam1", "0"},
                      MailCase{"192.0.2.7", "25", nullptr, "smtp://192.0.2.7:25/cam1", "0"},
                      MailCase{"[fd00::5]", nullptr, nullptr, "smtp://[fd00::5]/cam1", "0"},
                      MailCase{"srv", "smtp", nullptr, "smtp://srv:smtp/cam1", "0"},
                      MailCase{nullptr, "25", "ssl", "", "1"}));

TEST_F(MailTarget, DeviceNameIsTheCanonicalNameWhenItResolves)
{
    // Scripts the answer for the device's name, so the longer canonical name must replace "cam1"
    // in the URL.
    set_canonical_name("cam1", "cam1.site.example");
    UniqueTable t = make_table({{"host", "srv"}});
    translate_smtp_target(t.get());
    EXPECT_STREQ(get(t.get(), "upload_url"), "smtp://srv/cam1.site.example");

    // The canonical lookup asks for a stream socket of any family; the
    // address literal test asks for numeric hosts only.
    auto calls = resolver_calls();
    // Exactly two lookups in a fixed order: first the device's own name, then the mail server's
    // host.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].node, "cam1");
    EXPECT_EQ(calls[0].flags, AI_CANONNAME);
    EXPECT_EQ(calls[0].family, AF_UNSPEC);
    EXPECT_EQ(calls[0].socktype, SOCK_STREAM);
    EXPECT_EQ(calls[1].node, "srv");
    // With this flag the resolver only parses an address and sends no query, so the test for an
    // IPv6 literal does not depend on the network.
    EXPECT_EQ(calls[1].flags, AI_NUMERICHOST);
    EXPECT_EQ(calls[1].socktype, 0);
}

TEST_F(MailTarget, LongLocalNameIsCutTo1023Bytes)
{
    // Of the 1500 bytes the last 477 must be dropped. The resolver has no answer for this name, so
    // the shortened local name itself goes into the URL.
    set_hostname(std::string(1500, 'h'));
    UniqueTable t = make_table({{"host", "srv"}});
    translate_smtp_target(t.get());
    EXPECT_EQ(std::string(get(t.get(), "upload_url")), "smtp://srv/" + std::string(1023, 'h'));
}

TEST_F(MailTarget, PopUrlRecipientsAndImageCount)
{
    UniqueTable t = make_table({{"pop_host", "pop"},
                                {"pop_port", "110"},
                                {"email_to", "a; b ,,c"},
                                {"images_per_mail", "3"}});
    translate_smtp_target(t.get());
    EXPECT_STREQ(get(t.get(), "pop_url"), "pop3://pop:110");
    // Semicolons and commas both separate, blanks around an entry are trimmed and empty entries
    // vanish. The order comes out reversed: "a; b ,,c" splits into a, b and c and is joined as
    // "c,b,a".
    EXPECT_STREQ(get(t.get(), "email_to"), "c,b,a");
    // The image count moves to a new key, and the old one is checked to be gone below.
    EXPECT_STREQ(get(t.get(), "num_files"), "3");
    // Without a mail host the key is still set, to an empty string instead of being left out.
    EXPECT_STREQ(get(t.get(), "upload_url"), "");
    EXPECT_EQ(get(t.get(), "images_per_mail"), nullptr);
}

struct PopCase {
    const char *host;
    const char *port;
    const char *url;
};

void PrintTo(const PopCase &c, std::ostream *os)
{
    *os << c.url;
}

class PopUrl : public MailTarget, public ::testing::WithParamInterface<PopCase> {};

TEST_P(PopUrl, BracketsOnlyAnUnbracketedIpv6Address)
{
    const PopCase &c = GetParam();
    UniqueTable t = make_table({{"pop_host", c.host}, {"pop_port", c.port}});
    translate_smtp_target(t.get());
    EXPECT_STREQ(get(t.get(), "pop_url"), c.url);
}

// Without brackets "fd00::9:995" would read as one longer address. An address already in brackets
// must not get a second pair, and IPv4 addresses and names take none. Unlike the mail URL, the POP
// URL ends after the port, without a slash or device name.
INSTANTIATE_TEST_SUITE_P(Hosts, PopUrl,
                         ::testing::Values(PopCase{"fd00::9", "995", "pop3://[fd00::9]:995"},
                                           PopCase{"fd00::9", nullptr, "pop3://[fd00::9]"},
                                           PopCase{"[fd00::9]", "995", "pop3://[fd00::9]:995"},
                                           PopCase{"192.0.2.9", "110", "pop3://192.0.2.9:110"},
                                           PopCase{"pop.example.com", "110",
                                                   "pop3://pop.example.com:110"}));

TEST_F(MailTarget, RecipientEdgeCasesAndEmptyImageCount)
{
    struct {
        const char *in;
        const char *out;
    } cases[] = {{" ; , ;", ""}, {"  one@x  ", "one@x"}, {"a,b;c", "c,b,a"}};
    for (const auto &c : cases) {
        UniqueTable t = make_table({{"email_to", c.in}, {"images_per_mail", ""}});
        translate_smtp_target(t.get());
        EXPECT_STREQ(get(t.get(), "email_to"), c.out) << c.in;
        // An empty image count is dropped without being passed on, yet its old key is removed all
        // the same.
        EXPECT_EQ(get(t.get(), "num_files"), nullptr);
        EXPECT_EQ(get(t.get(), "images_per_mail"), nullptr);
        // No POP host was given, which again leaves an empty string and not a missing key.
        EXPECT_STREQ(get(t.get(), "pop_url"), "");
    }
}
