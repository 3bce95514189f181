/* The device's certificate store library. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct CertSet CertSet;

gint32 certstore_open(gint32 mode); /* 1 means failure */
CertSet *certstore_find_set(const char *name); /* NULL: no such set */
CertSet *certstore_create_set(const char *name, const char *purpose, const char *role,
                              const char *protocol); /* NULL: failure */
gint32 certstore_write(gint32 flags, CertSet *set, gint32 *out_status);
const char *certstore_root_path(void);        /* not freed by the caller */
const char *certstore_set_path(CertSet *set); /* not freed by the caller */
void certstore_close(void);

G_END_DECLS
