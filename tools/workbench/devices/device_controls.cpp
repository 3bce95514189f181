// The table of device controls over the stand-ins' control APIs.
#include "tools/workbench/device_controls.h"

#include <set>
#include <string>

#include "platform/certstore/certstore_control.h"
#include "platform/recording_index/recording_index_control.h"
#include "platform/storage_manager/storage_manager_control.h"

namespace {

namespace sm = qv::standin::storage_manager;
namespace ri = qv::standin::recording_index;
namespace cs = qv::standin::certstore;

// Runs f, turning an exception into a failure: nothing is thrown across the
// table's C boundary.
template <typename F> bool guarded(F &&f) noexcept
{
    // Failures of two kinds end up as the same false: f returning false, and f throwing part way
    // through. Steps f completed before a throw are not undone.
    try {
        return f();
    } catch (...) {
        return false;
    }
}

// Storage ids of shares: the recording index follows local storages only.
std::set<std::string> &share_storages()
{
    // Ids are added by add_share and not taken out again, so an id once used for a share counts as
    // one for the rest of the process.
    static std::set<std::string> ids;
    return ids;
}

bool is_local(const char *storage_id)
{
    return share_storages().count(storage_id) == 0;
}

bool add_storage(const char *storage_id, const char *directory)
{
    return guarded([&] {
        sm::set_announce_on_subscribe(true);
        sm::add_storage(storage_id, directory);
        // Reached only when the storage manager took the storage; if that call throws, the index
        // is not told of it.
        ri::set_usable(storage_id, true);
        return true;
    });
}

bool add_share(const char *share_id, const char *storage_id, const char *directory)
{
    return guarded([&] {
        sm::set_announce_on_subscribe(true);
        sm::add_share(share_id, storage_id, directory);
        // Without this entry is_local would take the share for a local storage, and set_writable
        // and restore would pass it on to the recording index.
        share_storages().insert(storage_id);
        return true;
    });
}

bool set_available(const char *storage_id, bool available)
{
    return guarded([&] { return sm::set_available(storage_id, available); });
}

bool set_writable(const char *storage_id, bool writable)
{
    return guarded([&] {
        // An id that was never added also counts as local here, so the result comes from the
        // storage manager alone.
        if (is_local(storage_id))
            ri::set_writable(storage_id, writable);
        return sm::set_writable(storage_id, writable);
    });
}

bool set_release_requested(const char *storage_id, bool requested)
{
    return guarded([&] { return sm::set_release_requested(storage_id, requested); });
}

bool restore(const char *storage_id)
{
    return guarded([&] {
        // Looked up first, so that an id without a state fails before the recording index is
        // touched.
        std::optional<sm::StatusFlags> state = sm::storage_state(storage_id);
        if (!state)
            return false;
        if (is_local(storage_id))
            ri::set_usable(storage_id, true);
        // Only the id and the path are carried over. The other flags take their StatusFlags
        // defaults, so one call drops whatever earlier faults had set.
        sm::StatusFlags usable{.storage_id = state->storage_id, .path = state->path};
        return sm::set_storage_state(usable);
    });
}

bool set_certificate_root(const char *directory)
{
    return guarded([&] {
        cs::set_root_directory(directory);
        return true;
    });
}

// The entries are positional and must follow the field order of WorkbenchDevices. set_available,
// set_writable and set_release_requested share one signature, so swapping them would still
// compile.
constexpr WorkbenchDevices kDevices = {
    add_storage,  add_share, set_available, set_writable, set_release_requested,
    restore,      set_certificate_root,
};

} // namespace

extern "C" __attribute__((visibility("default"))) const WorkbenchDevices *qv_workbench_devices(void)
{
    return &kDevices;
}
