/*
 * Replaces instance addresses in a log message with action names and decides which action the line
 * belongs to, taking the instances in list order.
 */
#include "tools/workbench/instance_names.h"

#include <glib.h>

namespace qv::workbench {

AttributedLog attribute_log(std::string_view message, const std::vector<NamedInstance> &instances)
{
    AttributedLog out;
    std::string text(message);
    for (const NamedInstance &instance : instances) {
        // An empty address would match at every position, and the loop would not end.
        if (instance.address.empty())
            continue;
        const std::string shown = "[" + instance.name + "]";
        size_t at = 0;
        while ((at = text.find(instance.address, at)) != std::string::npos) {
            const size_t end = at + instance.address.size();
            // Only the whole address: not the start of a longer one.
            if (end < text.size() && g_ascii_isxdigit(text[end])) {
                // With the address 0x55a0, the text 0x55a01 is left alone.
                at = end;
                continue;
            }
            text.replace(at, instance.address.size(), shown);
            // Continues behind the inserted name, which is therefore not searched for this address
            // again.
            at += shown.size();
            // The first instance in the list that matches wins, not the first in the text.
            if (!out.named) {
                out.named = true;
                out.action = instance.name;
            }
        }
    }
    if (!out.named && instances.size() == 1)
        out.action = instances.front().name;
    out.message = std::move(text);
    return out;
}

} // namespace qv::workbench
