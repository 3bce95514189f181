#include "platform/recording_index.h"
extern "C" gint32 recording_index_open(void) { return 1; }
