// The storage callback: a new upload URL for the next Create, and a storage
// problem reported as a failure of START.
#include "base/table_access.h"
#include "plugin/commands.h"
#include "plugin/instance.h"

namespace qv {

void storage_event(PluginInstance *inst, gboolean problem, const char *upload_url)
{
    if (upload_url)
        table_set(inst->client_params.get(), "upload_url", upload_url);
    if (problem) {
        // The report comes before the mark, so the broken-instance teardown
        // does not run inside it: it follows at the next report or
        // command_end that finds no command pending.
        const guint32 generation = inst->ledger.generation();
        command_report(inst, START, command_error("Storage is not writeable"), false);
        // A DESTROY or plugin_free from inside the report has ended the
        // instance's work: the mark would outlive the buffer it is about.
        if (instance_live(inst) && inst->ledger.generation() == generation)
            inst->ledger.mark_broken();
    }
}

} // namespace qv
