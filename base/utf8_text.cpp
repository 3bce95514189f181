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

bool check_string_utf8(const char *what, const char *text, gint code, GError **error)
{
    if (!text || g_utf8_validate(text, -1, nullptr))
        return true;
    g_set_error(error, action_error_domain(), code, "The %s \"%s\" is not valid UTF-8", what,
                escape_invalid_utf8(text).c_str());
    return false;
}

bool check_table_utf8(GHashTable *table, gint code, GError **error)
{
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        const auto *k = static_cast<const char *>(key);
        const auto *v = static_cast<const char *>(value);
        if (!g_utf8_validate(k, -1, nullptr)) {
            g_set_error(error, action_error_domain(), code,
                        "The parameter key \"%s\" is not valid UTF-8",
                        escape_invalid_utf8(k).c_str());
            return false;
        }
        if (v && !g_utf8_validate(v, -1, nullptr)) {
            // The value itself may be a secret: only its key is named.
            g_set_error(error, action_error_domain(), code,
                        "The value of parameter \"%s\" is not valid UTF-8", k);
            return false;
        }
    }
    return true;
}

} // namespace qv
