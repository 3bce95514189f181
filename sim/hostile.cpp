/*
 * Builds the fixed lists of odd tuples for the hostile mode. Both functions make their list anew
 * on each call and keep no state, so the caller tracks how far it has got.
 */
#include "sim/hostile.h"

#include <string>

namespace qv::sim {

namespace {

Variant tuple(GVariant *floating)
{
    // g_variant_new gives a floating reference; sinking it makes a full one for share_variant to
    // hold.
    return share_variant(g_variant_ref_sink(floating));
}

Variant names(const std::string &bus_name, const std::string &path)
{
    return tuple(g_variant_new("(ss)", bus_name.c_str(), path.c_str()));
}

} // namespace

std::vector<Variant> hostile_create_answers()
{
    const std::string long_name = ":" + std::string(kHostileLongString, '1');
    const std::string long_path = "/" + std::string(kHostileLongString, 'p');
    const std::string long_text(kHostileLongString, 'x');
    // Twelve entries, handed out from the front, so the thirteenth unscripted Create is the first
    // done for real.
    return {
        names("not a bus name", "/com/vexa/Streamer/Buffer/1"),
        names(":1.1", "no/path"),
        names("", ""),
        names(long_name, "/com/vexa/Streamer/Buffer/1"), // longer than a bus name may be
        names(":1.1", long_path + "//"),                  // long and not a valid path
        names(long_text, long_text),
        names(":1.999999", "/com/vexa/Streamer/Buffer/1"), // valid, owned by nobody
        tuple(g_variant_new("(uu)", 1u, 2u)),
        tuple(g_variant_new("(s)", ":1.1")),
        tuple(g_variant_new("(sss)", ":1.1", "/a", "b")),
        tuple(g_variant_new("(oo)", "/a", "/b")),
        tuple(g_variant_new("()")),
    };
}

std::vector<SignalBody> hostile_signals()
{
    // A null builder for "as" makes an empty array.
    return {
        {"Error", tuple(g_variant_new("(u)", 7u))},
        {"Error", tuple(g_variant_new("(ss)", "two", "strings"))},
        {"Error", tuple(g_variant_new("()"))},
        {"Error", tuple(g_variant_new("(as)", nullptr))},
        {"Crashed", tuple(g_variant_new("(s)", "not a signal of the buffer"))},
    };
}

} // namespace qv::sim
