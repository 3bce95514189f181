// Reading and writing the client parameter table.
#pragma once

#include <glib.h>

#include <cstring>
#include <initializer_list>

namespace qv {

inline const char *table_get(GHashTable *table, const char *key)
{
    return static_cast<const char *>(g_hash_table_lookup(table, key));
}

// Present with a non-empty value.
inline const char *table_get_nonempty(GHashTable *table, const char *key)
{
    const char *v = table_get(table, key);
    return v && *v ? v : nullptr;
}

inline void table_set(GHashTable *table, const char *key, const char *value)
{
    g_hash_table_insert(table, g_strdup(key), g_strdup(value));
}

inline void table_take(GHashTable *table, const char *key, char *value)
{
    g_hash_table_insert(table, g_strdup(key), value);
}

inline void table_remove(GHashTable *table, std::initializer_list<const char *> keys)
{
    for (const char *k : keys)
        g_hash_table_remove(table, k);
}

// Case-sensitive substring test on the buffer type.
inline bool contains(const char *text, const char *word)
{
    return text && strstr(text, word) != nullptr;
}

} // namespace qv
