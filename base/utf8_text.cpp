#include "base/utf8_text.h"

#include "platform/host.h"

#include <algorithm>
#include <cstring>

namespace qv {

std::string escape_invalid_utf8(const char *text)
{
    std::string out;
    if (!text)
        return out;
    const char *p = text;
    while (*p) {
        const char *end = nullptr;
        g_utf8_validate(p, -1, &end);
        out.append(p, static_cast<size_t>(end - p));
        p = end;
        if (*p) {
            char hex[8];
            g_snprintf(hex, sizeof hex, "\\x%02X", static_cast<unsigned char>(*p));
            out += hex;
            ++p;
        }
    }
    return out;
}

std::string log_text(const char *text)
{
    if (!text)
        return {};
    const size_t total = strlen(text);
    if (total <= kLogTextBytes && g_utf8_validate(text, -1, nullptr))
        return text;
    // Only the head is escaped: a text of any length costs the same. The
    // head ends at a character's first byte, so that no valid character is
    // taken for bad bytes.
    size_t head = std::min(total, kLogTextBytes);
    for (int back = 0; back < 3 && head < total && head > 0 &&
                       (static_cast<unsigned char>(text[head]) & 0xC0) == 0x80;
         ++back)
        --head;
    std::string out = escape_invalid_utf8(std::string(text, head).c_str());
    if (out.size() > kLogTextBytes) {
        const char *cut = g_utf8_find_prev_char(out.c_str(), out.c_str() + kLogTextBytes + 1);
        out.resize(static_cast<size_t>(cut - out.c_str()));
    } else if (head == total) {
        return out;
    }
    return out + "... (" + std::to_string(total) + " bytes)";
}

bool is_valid_utf8(const char *text, size_t length)
{
    // A machine word: 4 bytes on armhf, 8 on arm64 and amd64.
    using Word = unsigned long;
    constexpr Word kHighBits = ~Word(0) / 0xFF * 0x80;
    size_t i = 0;
    for (; i + sizeof(Word) <= length; i += sizeof(Word)) {
        Word word;
        memcpy(&word, text + i, sizeof word);
        if (word & kHighBits)
            break;
    }
    for (; i < length; ++i)
        if (static_cast<unsigned char>(text[i]) & 0x80)
            // All before is ASCII: a character starts here.
            return g_utf8_validate_len(text + i, length - i, nullptr);
    return true;
}

bool check_string_utf8(const char *what, const char *text, gint code, GError **error)
{
    if (!text || is_valid_utf8(text, strlen(text)))
        return true;
    g_set_error(error, action_error_domain(), code, "The %s \"%s\" is not valid UTF-8", what,
                escape_invalid_utf8(text).c_str());
    return false;
}

namespace {

struct TableWalk {
    KeyLookup *lookup;
    const char *bad_key = nullptr;
    bool bad_value = false;
};

// g_hash_table_find's predicate: true stops the walk at a bad entry.
gboolean entry_is_bad(gpointer key, gpointer value, gpointer data)
{
    auto *walk = static_cast<TableWalk *>(data);
    const auto *k = static_cast<const char *>(key);
    const auto *v = static_cast<const char *>(value);
    if (!k)
        return FALSE; // sent as an empty key
    const size_t length = strlen(k);
    if (!is_valid_utf8(k, length)) {
        walk->bad_key = k;
        return TRUE;
    }
    if (v && !is_valid_utf8(v, strlen(v))) {
        walk->bad_key = k;
        walk->bad_value = true;
        return TRUE;
    }
    KeyLookup *lookup = walk->lookup;
    if (lookup && length == lookup->key_length && memcmp(k, lookup->key, length) == 0) {
        lookup->found = true;
        lookup->value = v;
    }
    return FALSE;
}

} // namespace

bool check_table_utf8(GHashTable *table, gint code, GError **error, KeyLookup *lookup)
{
    TableWalk walk{lookup};
    g_hash_table_find(table, entry_is_bad, &walk);
    if (!walk.bad_key)
        return true;
    if (walk.bad_value)
        // The value itself may be a secret: only its key is named.
        g_set_error(error, action_error_domain(), code,
                    "The value of parameter \"%s\" is not valid UTF-8", walk.bad_key);
    else
        g_set_error(error, action_error_domain(), code,
                    "The parameter key \"%s\" is not valid UTF-8",
                    escape_invalid_utf8(walk.bad_key).c_str());
    return false;
}

} // namespace qv
