// GVariant helpers shared by the simulator and its control client.
#pragma once

#include <glib.h>

#include <memory>

#include "sim/protocol.h"

namespace qv::sim {

// A shared reference to a GVariant.
using Variant = std::shared_ptr<GVariant>;

// Takes over a full (non-floating) reference.
inline Variant share_variant(GVariant *full_reference)
{
    return Variant(full_reference, g_variant_unref);
}

// The entries of an a{ss} value.
inline Table table_from_variant(GVariant *dict)
{
    Table table;
    GVariantIter iter;
    const char *key = nullptr;
    const char *value = nullptr;
    g_variant_iter_init(&iter, dict);
    while (g_variant_iter_next(&iter, "{&s&s}", &key, &value))
        table[key] = value;
    return table;
}

} // namespace qv::sim
