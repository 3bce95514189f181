// The simulator's rules, without a bus: which buffer types it serves and
// where they deliver, how secrets are masked, what a clip file holds.
#include <gtest/gtest.h>

#include "sim/delivery.h"
#include "sim/masking.h"
#include "sim/protocol.h"
#include "sim/target.h"

using namespace qv::sim;

TEST(BufferKind, IsChosenByCaseSensitiveSubstring)
{
    struct Case {
        const char *type;
        BufferKind kind;
    };
    const Case cases[] = {
        {"SFTP", BufferKind::Sftp},       {"ClipUploadSFTP", BufferKind::Sftp},
        {"FTP", BufferKind::Ftp},         {"SMTP", BufferKind::Smtp},
        {"HTTP", BufferKind::Http},       {"HTTPS", BufferKind::Http},
        {"Storage", BufferKind::Storage}, {"RecordingStorage", BufferKind::Storage},
        {"storage", BufferKind::Unknown}, {"ftp", BufferKind::Unknown},
        {"", BufferKind::Unknown},        {"Bogus", BufferKind::Unknown},
    };
    for (const auto &c : cases)
        EXPECT_EQ(buffer_kind(c.type), c.kind) << c.type;
}

TEST(BufferTarget, AcceptsOrRefusesByTypeAndTable)
{
    struct Case {
        const char *type;
        Table table;
        const char *refusal; // nullptr: accepted
        const char *directory;
    };
    const Case cases[] = {
        {"FTP", {{"upload_url", "ftp://srv:21/clips/"}}, nullptr, ""},
        {"FTP", {{"upload_url", "ftp://user:pw@srv/"}}, nullptr, ""},
        {"FTP", {}, kMissingUploadUrlError, ""},
        {"FTP", {{"upload_url", ""}}, kMissingUploadUrlError, ""},
        {"FTP", {{"upload_url", "ftp://:21/x/"}}, kBadUploadUrlError, ""},
        {"FTP", {{"upload_url", "ftp://srv:abc/"}}, kBadUploadUrlError, ""},
        {"FTP", {{"upload_url", "sftp://srv/~/"}}, kBadUploadUrlError, ""},
        {"SFTP", {{"upload_url", "sftp://srv//data/clips/"}}, nullptr, ""},
        {"SFTP", {{"upload_url", "ftp://srv/"}}, kBadUploadUrlError, ""},
        {"SMTP", {{"upload_url", "smtps://srv:465/cam1"}}, nullptr, ""},
        {"SMTP", {{"upload_url", "smtp://[fd00::5]:25/cam1"}}, nullptr, ""},
        {"SMTP", {{"upload_url", ""}, {"pop_url", ""}}, kMissingUploadUrlError, ""},
        {"HTTP", {{"upload_url", "https://srv/up"}}, nullptr, ""},
        {"HTTPS", {{"upload_url", "http://srv/up"}}, nullptr, ""},
        {"HTTPS", {{"upload_url", "not a url"}}, kBadUploadUrlError, ""},
        {"Storage", {{"storage_id", "disk1"}}, nullptr, "/root/disk1/"},
        {"Storage", {{"storage_id", "disk1"}, {"upload_url", "ftp://x/"}}, nullptr, "/root/disk1/"},
        {"Storage", {{"upload_url", "file:///mnt/share//"}}, nullptr, "/mnt/share//"},
        {"Storage", {{"upload_url", "file:///mnt/share/clips/"}}, nullptr, "/mnt/share/clips/"},
        {"Storage", {}, kMissingUploadUrlError, ""},
        {"Storage", {{"upload_url", "ftp://srv/"}}, kBadUploadUrlError, ""},
        {"Storage", {{"upload_url", "file://host/x/"}}, kBadUploadUrlError, ""},
        {"Storage", {{"storage_id", "../up"}}, kBadStorageIdError, ""},
        {"Storage", {{"storage_id", ""}}, kBadStorageIdError, ""},
        {"Bogus", {{"upload_url", "file:///tmp/"}}, kUnknownTypeError, ""},
    };
    for (const auto &c : cases) {
        auto result = buffer_target(c.type, c.table, "/root");
        SCOPED_TRACE(std::string(c.type) + " " +
                     (c.table.count("upload_url") ? c.table.at("upload_url") : "-"));
        if (c.refusal) {
            ASSERT_TRUE(std::holds_alternative<Refusal>(result));
            EXPECT_EQ(std::get<Refusal>(result).error_name, c.refusal);
        } else {
            ASSERT_TRUE(std::holds_alternative<Target>(result))
                << std::get<Refusal>(result).message;
            EXPECT_EQ(std::get<Target>(result).directory, c.directory);
        }
    }
    // Without a storage root, a storage id cannot be mapped.
    auto result = buffer_target("Storage", {{"storage_id", "disk1"}}, "");
    ASSERT_TRUE(std::holds_alternative<Refusal>(result));
    EXPECT_EQ(std::get<Refusal>(result).error_name, kBadStorageIdError);
}

TEST(BufferTarget, RefusalMessagesAreMasked)
{
    auto result = buffer_target("HTTP", {{"upload_url", "ftp://cam:hunter2@srv/"}}, "");
    ASSERT_TRUE(std::holds_alternative<Refusal>(result));
    const std::string message = std::get<Refusal>(result).message;
    EXPECT_EQ(message.find("hunter2"), std::string::npos) << message;
    EXPECT_NE(message.find("ftp://***@srv/"), std::string::npos) << message;
    EXPECT_NE(message.find("http:// or https://"), std::string::npos) << message;
}

TEST(Masking, SecretKeys)
{
    for (const char *key : {"password", "Password", "ftp_password", "ssh_private_key_passphrase",
                            "ssh_private_key", "ssh_public_key", "client_secret", "API_KEY"})
        EXPECT_TRUE(is_secret_key(key)) << key;
    for (const char *key : {"user", "upload_url", "host", "email_to", "timeout", ""})
        EXPECT_FALSE(is_secret_key(key)) << key;
}

TEST(Masking, UrlUserInfo)
{
    struct Case {
        const char *in;
        const char *out;
    };
    const Case cases[] = {
        {"ftp://user:pw@host/x/", "ftp://***@host/x/"},
        {"ftp://user@host", "ftp://***@host"},
        {"sftp://srv/~/", "sftp://srv/~/"},
        {"http://host/a@b", "http://host/a@b"},
        {"smtps://u:p:q@[fd00::5]:465/cam1", "smtps://***@[fd00::5]:465/cam1"},
        {"see ftp://a:b@h/ and pop3://c:d@p:110", "see ftp://***@h/ and pop3://***@p:110"},
        {"file:///mnt/share//", "file:///mnt/share//"},
        {"no url at all", "no url at all"},
        {"", ""},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mask_url_userinfo(c.in), c.out) << c.in;
    EXPECT_EQ(mask_value("password", "ftp://a:b@h/"), "***");
    EXPECT_EQ(mask_value("upload_url", "ftp://a:b@h/"), "ftp://***@h/");
}

TEST(Masking, VariantsAreMaskedThroughout)
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{ss}"));
    g_variant_builder_add(&b, "{ss}", "password", "hunter2");
    g_variant_builder_add(&b, "{ss}", "upload_url", "ftp://cam:hunter2@srv/");
    g_variant_builder_add(&b, "{ss}", "name", "front door");
    g_autoptr(GVariant) args = g_variant_ref_sink(
        g_variant_new("(s@a{ss}tv)", "ftp://x:y@h/", g_variant_builder_end(&b),
                      G_GUINT64_CONSTANT(7), g_variant_new_string("sftp://k:l@h/")));
    g_autoptr(GVariant) masked = mask_variant(args);
    g_autofree char *text = g_variant_print(masked, FALSE);
    EXPECT_STREQ(text, "('ftp://***@h/', {'password': '***', 'upload_url': 'ftp://***@srv/', "
                       "'name': 'front door'}, 7, <'sftp://***@h/'>)");
    EXPECT_FALSE(g_variant_is_floating(masked));
}

TEST(Clip, FileNameAndMaskedText)
{
    const Clip clip{3,
                    "Storage",
                    G_GUINT64_CONSTANT(1700000000123456),
                    {{"event", "motion"}, {"secret_token", "abc"}, {"url", "http://u:p@h/"}}};
    EXPECT_EQ(clip_file_name(clip), "clip-3-1700000000123456.txt");
    EXPECT_EQ(clip_text(clip, "Halt"), "buffer: 3\n"
                                       "buffer_type: Storage\n"
                                       "start_us: 1700000000123456\n"
                                       "ending: Halt\n"
                                       "start_parameter: event=motion\n"
                                       "start_parameter: secret_token=***\n"
                                       "start_parameter: url=http://***@h/\n");
}
