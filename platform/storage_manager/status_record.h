// The stand-in's status record: the public StorageStatus followed by fields
// of its own, so that a caller that copies a record by sizeof(StorageStatus)
// instead of storage_status_copy is caught (the copy lacks the trailing
// fields, and freeing it reads past its end).
#pragma once

#include <glib.h>

#include <memory>

#include "platform/storage_manager/storage_manager_control.h"

namespace qv::standin::storage_manager::detail {

struct StatusRecord {
    StorageStatus pub; // first, so that a StorageStatus * is the record's address
    guint32 magic;     // kLiveMagic while the record is alive
    gint32 serial;     // number of the record in the process
    char *origin;      // an owned string of the stand-in's own
};

// Records allocated and not yet freed, in the whole process.
long live_count();

// Frees a record without logging a call.
void record_free(StorageStatus *status);

struct RecordFree {
    void operator()(StorageStatus *status) const { record_free(status); }
};
using RecordPtr = std::unique_ptr<StorageStatus, RecordFree>;

RecordPtr record_from_flags(const StatusFlags &flags);
// From the public fields only; status need not be a record of the stand-in.
RecordPtr record_from_public(const StorageStatus &status);
// Deep copy of a record of the stand-in, hidden fields included. A status
// that is not one gives a critical and a copy of its public fields.
RecordPtr record_copy(const StorageStatus &status);

} // namespace qv::standin::storage_manager::detail
