// String-to-string tables (the client and start parameter tables): making,
// reading and writing them.
#pragma once

#include <glib.h>

#include <cstring>
#include <initializer_list>

#include "base/unique.h"

namespace qv {

// A new table: string keys and values, both owned.
inline UniqueTable new_string_table()
{
    return UniqueTable(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

// A copy of a string table, keys and values duplicated (a NULL value stays
// NULL; a NULL key, which a table of the host's own making may hold, is
// copied as the empty key it is sent as).
inline UniqueTable copy_string_table(GHashTable *table)
{
    UniqueTable copy = new_string_table();
    g_hash_table_foreach(
        table,
        [](gpointer key, gpointer value, gpointer into) {
            const auto *k = static_cast<const char *>(key);
            g_hash_table_insert(static_cast<GHashTable *>(into), g_strdup(k ? k : ""),
                                g_strdup(static_cast<const char *>(value)));
        },
        copy.get());
    return copy;
}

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
