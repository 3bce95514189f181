/*
 * Builds, duplicates and frees the heap records that stand behind StorageStatus pointers.
 * record_alloc gives each builder a zeroed record with its live mark, serial and origin set; the
 * builder then fills the public part with strings of its own and returns it as a RecordPtr, whose
 * deleter is record_free. record_free releases a record only when it finds the live mark. The live
 * count and the serial counter are plain globals without a lock, so calls must not overlap between
 * threads.
 */
#include "platform/storage_manager/status_record.h"

#include <cstddef>

namespace qv::standin::storage_manager::detail {

namespace {

// The device's record has the natural C layout of its target: two pointers,
// then 32-bit words (on LP64 "path" is at 8 and the first flag at 20, on
// armhf at 4 and 12).
constexpr std::size_t word_offset(std::size_t word)
{
    // Word 10, for example, is at 16 + 40 = 56 on LP64 and at 8 + 40 = 48 on armhf.
    return 2 * sizeof(char *) + word * sizeof(gint32);
}
static_assert(offsetof(StorageStatus, storage_id) == 0);
static_assert(offsetof(StorageStatus, path) == sizeof(char *));
static_assert(offsetof(StorageStatus, not_writable) == word_offset(1));
static_assert(offsetof(StorageStatus, available) == word_offset(2));
static_assert(offsetof(StorageStatus, abort_flag_a) == word_offset(3));
static_assert(offsetof(StorageStatus, halt_flag_a) == word_offset(4));
static_assert(offsetof(StorageStatus, halt_flag_b) == word_offset(5));
static_assert(offsetof(StorageStatus, abort_flag_b) == word_offset(6));
static_assert(offsetof(StorageStatus, release_requested) == word_offset(7));
// Words 8 and 9 have no counterpart in StatusFlags: record_from_flags leaves them zero, while the
// two copying functions carry them over.
static_assert(offsetof(StorageStatus, abort_flag_c) == word_offset(10));
static_assert(sizeof(StatusRecord) > sizeof(StorageStatus));
static_assert(offsetof(StatusRecord, pub) == 0);

constexpr guint32 kLiveMagic = 0x51535453; // "STSQ"
constexpr guint32 kFreedMagic = 0xdeadf4ee;

long live_records = 0;
gint32 next_serial = 1;

StatusRecord *record_alloc()
{
    auto *r = g_new0(StatusRecord, 1);
    r->magic = kLiveMagic;
    r->serial = next_serial++;
    r->origin = g_strdup("storage manager stand-in");
    ++live_records;
    return r;
}

RecordPtr adopt(StatusRecord *r)
{
    return RecordPtr(&r->pub);
}

const StatusRecord *as_record(const StorageStatus *status)
{
    return reinterpret_cast<const StatusRecord *>(status);
}

} // namespace

long live_count()
{
    return live_records;
}

void record_free(StorageStatus *status)
{
    if (!status)
        return;
    auto *r = reinterpret_cast<StatusRecord *>(status);
    if (r->magic != kLiveMagic) {
        g_critical("storage_status_free: %p is not a live status record of the storage "
                   "manager (freed twice, or copied by size)",
                   static_cast<void *>(status));
        // Nothing is released and the live count stays as it was.
        return;
    }
    r->magic = kFreedMagic;
    g_free(r->pub.storage_id);
    g_free(r->pub.path);
    g_free(r->origin);
    g_free(r);
    --live_records;
}

RecordPtr record_from_flags(const StatusFlags &flags)
{
    StatusRecord *r = record_alloc();
    r->pub.storage_id = g_strdup(flags.storage_id.c_str());
    // An absent path stays NULL, but an empty one becomes an empty string, so the two remain
    // distinct.
    r->pub.path = flags.path ? g_strdup(flags.path->c_str()) : nullptr;
    r->pub.not_writable = flags.not_writable;
    r->pub.available = flags.available;
    r->pub.abort_flag_a = flags.abort_flag_a;
    r->pub.halt_flag_a = flags.halt_flag_a;
    r->pub.halt_flag_b = flags.halt_flag_b;
    r->pub.abort_flag_b = flags.abort_flag_b;
    r->pub.release_requested = flags.release_requested;
    r->pub.abort_flag_c = flags.abort_flag_c;
    return adopt(r);
}

RecordPtr record_from_public(const StorageStatus &status)
{
    StatusRecord *r = record_alloc();
    // This also copies the source's string pointers. Both must be replaced before the record is
    // handed out, or two records would free the same strings. g_strdup gives NULL for NULL, so an
    // absent path stays absent.
    r->pub = status;
    r->pub.storage_id = g_strdup(status.storage_id);
    r->pub.path = g_strdup(status.path);
    return adopt(r);
}

RecordPtr record_copy(const StorageStatus &status)
{
    const StatusRecord *src = as_record(&status);
    if (src->magic != kLiveMagic) {
        g_critical("storage_status_copy: %p is not a live status record of the storage manager",
                   static_cast<const void *>(&status));
        return record_from_public(status);
    }
    StatusRecord *r = record_alloc();
    // The assignment below overwrites the whole record. Without these two saved values the copy
    // would repeat the source's serial, lose its own origin string and share the source's, to be
    // freed twice. The mark needs no saving, as the source's was just checked.
    const gint32 serial = r->serial;
    char *origin = r->origin;
    *r = *src;
    r->serial = serial;
    r->origin = origin;
    r->pub.storage_id = g_strdup(src->pub.storage_id);
    r->pub.path = g_strdup(src->pub.path);
    return adopt(r);
}

} // namespace qv::standin::storage_manager::detail
