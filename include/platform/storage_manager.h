/* The device's storage manager library. */
#pragma once

#include <glib.h>

G_BEGIN_DECLS

typedef struct StorageStatus {  /* byte offsets hold on LP64 targets */
    char *storage_id;           /*  0 */
    char *path;                 /*  8, may be NULL */
    /* The reserved fields hold the layout in place: after two 8-byte pointers, each gint32 takes 4
       bytes. Dropping the two at 48 and 52 would move abort_flag_c from 56 to 48. */
    gint32 reserved_16;         /* 16, not read by the plugin */
    gint32 not_writable;        /* 20 */
    gint32 available;           /* 24 */
    /* The abort flags are not adjacent; they sit at 28, 40 and 56, with other fields between them. */
    gint32 abort_flag_a;        /* 28 */
    gint32 halt_flag_a;         /* 32 */
    gint32 halt_flag_b;         /* 36 */
    gint32 abort_flag_b;        /* 40 */
    gint32 release_requested;   /* 44 */
    gint32 reserved_48;         /* 48, not read */
    gint32 reserved_52;         /* 52, not read */
    gint32 abort_flag_c;        /* 56 */
    /* the storage manager may keep more fields after these */
} StorageStatus;

typedef void (*StorageStatusHandler)(const StorageStatus *status, gpointer user_data);
/* user_data is the third argument here but the second in StorageReleaseReply, so one function
   cannot serve as both replies. */
typedef void (*StorageSetupReply)(gboolean ok, gpointer unused, gpointer user_data, GError *error);
typedef void (*StorageReleaseReply)(gboolean ok, gpointer user_data, GError *error);

gint32 storage_manager_open(void);  /* nonzero: open */
/* Zero means failure, the reverse of the usual C convention. */
gint32 storage_manager_close(void); /* nonzero: closed; 0: failure */
/* > 0: subscription id */
gint32 storage_manager_subscribe(const char *storage_id, gpointer reserved,
                                 StorageStatusHandler handler, gpointer user_data,
                                 gpointer reserved2);
gboolean storage_manager_unsubscribe(gint32 subscription, GError **error);
StorageStatus *storage_manager_lookup_share(const char *share_id, GError **error);
gboolean storage_manager_setup_async(const char *storage_id, const char *client_name,
                                     const char *options, StorageSetupReply reply,
                                     gpointer reserved, gpointer user_data, GError **error);
gboolean storage_manager_release_async(const char *storage_id, const char *client_name,
                                       const char *options, StorageReleaseReply reply,
                                       gpointer reserved, gpointer user_data, GError **error);
/* A plain struct assignment would copy just the fields declared above and lose what the library
   keeps after them. The copy is released with storage_status_free. */
StorageStatus *storage_status_copy(const StorageStatus *status);
void storage_status_free(StorageStatus *status);

G_END_DECLS
