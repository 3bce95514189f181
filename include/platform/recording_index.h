/* The device's recording index library. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

gint32 recording_index_open(void); /* nonzero: open for the whole process */
gint32 recording_index_is_ready(const char *storage_id);
gint32 recording_index_is_writable(const char *storage_id);

G_END_DECLS
