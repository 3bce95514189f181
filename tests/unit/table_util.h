// String tables for tests.
#pragma once

#include <glib.h>

#include <initializer_list>
#include <map>
#include <string>
#include <utility>

#include "plugin/instance.h"

namespace qv::test {

// nullptr values are left out.
inline UniqueTable make_table(std::initializer_list<std::pair<const char *, const char *>> entries)
{
    UniqueTable t = new_string_table();
    // Both key and value are duplicated, so the table holds its own strings and the caller's
    // literals are not touched when it is changed.
    for (const auto &[k, v] : entries)
        if (v)
            g_hash_table_insert(t.get(), g_strdup(k), g_strdup(v));
    return t;
}

inline std::map<std::string, std::string> to_map(GHashTable *table)
{
    // The ordered map makes comparisons independent of hash order. A NULL value is swapped for a
    // literal, since std::string must not be built from a null pointer.
    std::map<std::string, std::string> out;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &k, &v))
        out[static_cast<const char *>(k)] = v ? static_cast<const char *>(v) : "";
    return out;
}

inline const char *get(GHashTable *table, const char *key)
{
    // The result is the table's own string, so don't free it or keep it past a change to that
    // entry.
    return static_cast<const char *>(g_hash_table_lookup(table, key));
}

} // namespace qv::test
