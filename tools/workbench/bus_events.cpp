/*
 * Names the kinds of bus event and reads the number out of a buffer's object path.
 */
#include "tools/workbench/bus_events.h"

#include <cstring>

#include "sim/protocol.h"

namespace qv::workbench {

const char *kind_name(BusEvent::Kind kind)
{
    switch (kind) {
    case BusEvent::Kind::Call: return "call";
    case BusEvent::Kind::Reply: return "reply";
    case BusEvent::Kind::Error: return "error";
    case BusEvent::Kind::Signal: return "signal";
    }
    return "?";
}

unsigned buffer_number(const std::string &path)
{
    const size_t prefix = strlen(qv::sim::kBufferPathPrefix);
    // At most nine digits may follow the prefix, so the largest number, 999999999, fits an
    // unsigned; "12" gives 1, then 1 * 10 + 2 = 12.
    if (path.compare(0, prefix, qv::sim::kBufferPathPrefix) != 0 || path.size() == prefix ||
        path.size() > prefix + 9)
        return 0;
    unsigned n = 0;
    for (size_t i = prefix; i < path.size(); ++i) {
        if (!g_ascii_isdigit(path[i]))
            return 0;
        n = n * 10 + static_cast<unsigned>(path[i] - '0');
    }
    return n;
}

} // namespace qv::workbench
