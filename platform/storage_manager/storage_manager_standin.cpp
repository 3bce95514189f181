#include "platform/storage_manager.h"
extern "C" gint32 storage_manager_open(void) { return 1; }
