#include "platform/certstore.h"
extern "C" gint32 certstore_open(gint32) { return 0; }
