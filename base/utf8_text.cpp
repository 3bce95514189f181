#include "base/utf8_text.h"

#include "platform/host.h"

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
