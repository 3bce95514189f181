// START: the buffer's PlayAt from a given or the current start time.
#include "plugin/commands.h"
#include "plugin/instance.h"

namespace qv {

void start_command(PluginInstance *, GHashTable *) {}

} // namespace qv
