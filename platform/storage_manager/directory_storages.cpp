// Storages backed by directories, as the workbench uses them: a local
// storage or a share's storage is a directory; its status is kept here and
// every change is emitted to its subscribers.
#include "platform/storage_manager/standin_state.h"

#include <functional>

namespace qv::standin::storage_manager {

using namespace detail;

namespace {

bool directory_exists(const std::string &path)
{
    return g_file_test(path.c_str(), G_FILE_TEST_IS_DIR);
}

// Edits the stored status, then queues an event with the result, even if the edit changed nothing.
// Handlers run later from the main loop, not inside this call. An unknown id returns false and
// emits nothing.
bool change(const std::string &storage_id, const std::function<void(StatusFlags &)> &edit)
{
    auto it = state().storages.find(storage_id);
    if (it == state().storages.end())
        return false;
    edit(it->second);
    emit_status(it->second);
    return true;
}

} // namespace

void add_storage(const std::string &storage_id, const std::string &path)
{
    // Availability is what the directory shows at this moment; a directory that appears or
    // vanishes later is noticed by rescan.
    StatusFlags flags{.storage_id = storage_id, .path = path};
    flags.available = directory_exists(path);
    // Adding an id again replaces its whole status, flags included, and emits no event.
    state().storages[storage_id] = flags;
}

void add_share(const std::string &share_id, const std::string &storage_id,
               const std::string &path)
{
    add_storage(storage_id, path);
    state().shares[share_id] = storage_id;
}

std::optional<StatusFlags> storage_state(const std::string &storage_id)
{
    auto it = state().storages.find(storage_id);
    if (it == state().storages.end())
        return std::nullopt;
    return it->second;
}

bool set_storage_state(const StatusFlags &flags)
{
    // Replaces the whole status, path included, not just the flags that differ.
    return change(flags.storage_id, [&](StatusFlags &f) { f = flags; });
}

bool set_available(const std::string &storage_id, bool available)
{
    return change(storage_id, [&](StatusFlags &f) { f.available = available; });
}

bool set_writable(const std::string &storage_id, bool writable)
{
    // The record stores the opposite sense: writable true sets not_writable to false.
    return change(storage_id, [&](StatusFlags &f) { f.not_writable = !writable; });
}

bool set_release_requested(const std::string &storage_id, bool requested)
{
    return change(storage_id, [&](StatusFlags &f) { f.release_requested = requested; });
}

bool rescan(const std::string &storage_id)
{
    auto it = state().storages.find(storage_id);
    if (it == state().storages.end())
        return false;
    // A storage without a path counts as unavailable.
    const bool available = it->second.path && directory_exists(*it->second.path);
    // Emits only on a difference: after the directory is deleted, the first rescan sends one event
    // and the next sends none. Both return true, which means the storage is known, not that it
    // changed.
    if (available != it->second.available)
        set_available(storage_id, available);
    return true;
}

} // namespace qv::standin::storage_manager
