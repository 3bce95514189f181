/*
 * Removes secrets from strings and GVariants before they are kept or shown. mask_variant walks a
 * value recursively and builds a new one of the same type, sending string table entries through
 * mask_value and other strings through mask_url_userinfo; the value passed in is left unchanged.
 */
#include "sim/masking.h"

#include <algorithm>
#include <array>
#include <vector>

#include "sim/protocol.h"

namespace qv::sim {

bool is_secret_key(std::string_view key)
{
    static constexpr std::array<std::string_view, 4> kSecretWords = {"password", "passphrase",
                                                                     "secret", "key"};
    std::string lower(key);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](char c) { return g_ascii_tolower(c); });
    return std::any_of(kSecretWords.begin(), kSecretWords.end(), [&](std::string_view word) {
        // A plain substring test, so "ssh_KEY_file" counts as secret and so does "monkey".
        return lower.find(word) != std::string::npos;
    });
}

std::string mask_url_userinfo(std::string_view text)
{
    std::string out;
    size_t pos = 0;
    for (size_t scheme_end; (scheme_end = text.find("://", pos)) != std::string_view::npos;) {
        const size_t start = scheme_end + 3;
        // The authority ends at a slash, question mark, hash or blank, or at the end of the text
        // when find_first_of gives npos.
        const size_t end = std::min(text.find_first_of("/?# \t", start), text.size());
        const std::string_view authority = text.substr(start, end - start);
        // The last @ counts, as a password may hold one itself: the authority u:p@ss@host becomes
        // ***@host.
        const size_t at = authority.rfind('@');
        out.append(text.substr(pos, start - pos));
        if (at == std::string_view::npos)
            out.append(authority);
        else
            out.append(kMask).append(authority.substr(at));
        pos = end;
    }
    out.append(text.substr(pos));
    return out;
}

std::string mask_value(std::string_view key, std::string_view value)
{
    return is_secret_key(key) ? std::string(kMask) : mask_url_userinfo(value);
}

GVariant *mask_variant(GVariant *value)
{
    // Tested before the general container case, which would mask key and value as unrelated
    // strings and leave the value under "password" readable.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE("{ss}"))) {
        const char *key = nullptr;
        const char *text = nullptr;
        g_variant_get(value, "{&s&s}", &key, &text);
        return g_variant_ref_sink(g_variant_new_dict_entry(
            g_variant_new_string(key), g_variant_new_string(mask_value(key, text).c_str())));
    }
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
        return g_variant_ref_sink(
            g_variant_new_string(mask_url_userinfo(g_variant_get_string(value, nullptr)).c_str()));
    if (!g_variant_is_container(value))
        return g_variant_ref(value);

    // Tuples, arrays, dictionary entries, variants and maybes: rebuilt from
    // their masked children.
    const size_t n = g_variant_n_children(value);
    std::vector<GVariant *> children;
    children.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        GVariant *child = g_variant_get_child_value(value, i);
        children.push_back(mask_variant(child));
        g_variant_unref(child);
    }
    // The element types come from value itself, since an empty array or maybe has no child to take
    // one from.
    const GVariantType *type = g_variant_get_type(value);
    GVariant *out;
    if (g_variant_type_is_tuple(type))
        out = g_variant_new_tuple(children.data(), n);
    else if (g_variant_type_is_dict_entry(type))
        out = g_variant_new_dict_entry(children[0], children[1]);
    else if (g_variant_type_is_variant(type))
        out = g_variant_new_variant(children[0]);
    else if (g_variant_type_is_array(type))
        out = g_variant_new_array(g_variant_type_element(type), children.data(), n);
    else
        out = g_variant_new_maybe(g_variant_type_element(type), n ? children[0] : nullptr);
    out = g_variant_ref_sink(out);
    // The new container holds its own references, so the ones from mask_variant are given up here.
    for (GVariant *child : children)
        g_variant_unref(child);
    return out;
}

} // namespace qv::sim
