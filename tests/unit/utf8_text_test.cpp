// The word-at-a-time UTF-8 check against GLib's own validator, with a bad or
// good sequence at every offset around the word boundaries of both device
// word sizes; the table check's key lookup.
#include <gtest/gtest.h>

#include <string>

#include "base/utf8_text.h"

using qv::is_valid_utf8;

namespace {

bool glib_says(const std::string &s)
{
    return g_utf8_validate_len(s.data(), s.size(), nullptr);
}

TEST(Utf8Text, AgreesWithGLibOnEveryTwoByteSequenceAtEveryOffset)
{
    // Each pair after an ASCII head of 0 to 17 bytes and before an ASCII
    // tail: invalid lead bytes, lone continuations, truncated and overlong
    // sequences all cross the 4- and 8-byte word boundaries.
    int disagreements = 0, invalid = 0;
    for (size_t head = 0; head <= 17; ++head)
        for (int b1 = 0x80; b1 <= 0xFF; ++b1)
            for (int b2 = 0x01; b2 <= 0xFF; b2 += 3) {
                std::string s(head, 'a');
                s += static_cast<char>(b1);
                s += static_cast<char>(b2);
                s += "tail";
                const bool ours = is_valid_utf8(s.data(), s.size());
                invalid += !ours;
                if (ours != glib_says(s) && ++disagreements < 5)
                    ADD_FAILURE() << "head " << head << " bytes " << std::hex << b1 << " " << b2;
            }
    EXPECT_EQ(disagreements, 0);
    EXPECT_GT(invalid, 0);
}

TEST(Utf8Text, SequencesThatOnlyAFullValidatorRefuses)
{
    const struct {
        const char *text;
        bool valid;
    } cases[] = {
        {"", true},
        {"0123456789abcdefghijklmnopqrstuvwxyz", true},
        {"abcdefgh\xC3\xA9", true},          // 2 bytes right after a word
        {"abcdefg\xE2\x82\xAC", true},       // 3 bytes across a word
        {"abcdefgh\xF0\x9F\x93\xB7xyz", true},
        {"abcdefgh\xC0\x80", false},         // overlong NUL
        {"abcdefgh\xED\xA0\x80", false},     // surrogate
        {"abcdefgh\xF4\x90\x80\x80", false}, // past U+10FFFF
        {"abcdefghijklmnop\xE2\x82", false}, // cut at the end
        {"\xC3\xA9 then plain ASCII for a few words", true},
        {"\xFF then plain ASCII for a few words", false},
    };
    for (const auto &c : cases) {
        const std::string s = c.text;
        EXPECT_EQ(is_valid_utf8(s.data(), s.size()), c.valid) << qv::escape_invalid_utf8(c.text);
        EXPECT_EQ(glib_says(s), c.valid) << qv::escape_invalid_utf8(c.text);
    }
}

TEST(Utf8Text, TableCheckFindsItsKeyByTheWholeKeyOnly)
{
    GHashTable *table = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(table, const_cast<char *>("STAMP_"), const_cast<char *>("prefix"));
    g_hash_table_insert(table, const_cast<char *>("STAMPS"), const_cast<char *>("same length"));
    g_hash_table_insert(table, const_cast<char *>("STAMP"), const_cast<char *>("it"));
    GError *error = nullptr;
    qv::KeyLookup stamp("STAMP");
    EXPECT_TRUE(qv::check_table_utf8(table, 1, &error, &stamp));
    EXPECT_TRUE(stamp.found);
    EXPECT_STREQ(stamp.value, "it");

    g_hash_table_remove(table, "STAMP");
    qv::KeyLookup gone("STAMP");
    EXPECT_TRUE(qv::check_table_utf8(table, 1, &error, &gone));
    EXPECT_FALSE(gone.found);

    g_hash_table_insert(table, const_cast<char *>("STAMP"), nullptr);
    qv::KeyLookup empty("STAMP");
    EXPECT_TRUE(qv::check_table_utf8(table, 1, &error, &empty));
    EXPECT_TRUE(empty.found); // the key counts without a value
    EXPECT_EQ(empty.value, nullptr);
    g_hash_table_unref(table);
}

} // namespace
