// The certificate store functions of the device, as the stand-in gives them.
#include <string>

#include "platform/certstore/certstore_state.h"
#include "platform/certstore/set_directory.h"

using namespace qv::standin::certstore;
using namespace qv::standin::certstore::detail;

namespace {

std::string arg(const char *text)
{
    // Building a std::string from a null pointer is undefined, hence the marker text in the call
    // log.
    return text ? std::string(text) : std::string(kNullArg);
}

bool is_open()
{
    return state().open_balance > 0;
}

// The handle of name in the current opening, made on first use.
CertSet *handle_for(const std::string &name)
{
    // operator[] leaves an empty pointer for a new name, which the next lines fill. Finding the
    // same set twice in one opening therefore gives the same handle, and the unique_ptr keeps its
    // address fixed while the map grows.
    auto &slot = state().handles[name];
    if (!slot)
        slot = std::make_unique<CertSet>(CertSet{name, "/" + name});
    return slot.get();
}

bool is_live(const CertSet *set)
{
    // Compares addresses without dereferencing `set`, so a pointer whose handle has been freed can
    // be tested too.
    if (set)
        for (const auto &[name, handle] : state().handles)
            if (handle.get() == set)
                return true;
    return false;
}

// set is a handle of the current opening; a critical names the caller if not.
bool live_handle(const char *function, const CertSet *set)
{
    if (is_live(set))
        return true;
    g_critical("%s: %p is not a set handle of the open certificate store", function,
               static_cast<const void *>(set));
    return false;
}

CertSet *find_set(const char *name)
{
    State &s = state();
    if (!is_open() || !valid_set_name(name))
        return nullptr;
    // Sets on disk are loaded on first request; once in memory, the file is not read again.
    if (!s.sets.count(name) && s.directory) {
        if (auto stored = read_set_file(*s.directory, name))
            s.sets.emplace(name, *stored);
    }
    return s.sets.count(name) ? handle_for(name) : nullptr;
}

CertSet *create_set(const char *name, const char *purpose, const char *role,
                    const char *protocol)
{
    State &s = state();
    // A scripted failure is used up before the other checks, even by a call that would have failed
    // on its arguments.
    if (s.create_failures > 0) {
        --s.create_failures;
        return nullptr;
    }
    if (!is_open() || !valid_set_name(name) || !purpose || !role || !protocol)
        return nullptr;
    // The disk is checked as well because a stored set that nobody has looked up yet is missing
    // from the map.
    if (s.sets.count(name) || (s.directory && read_set_file(*s.directory, name)))
        return nullptr; // exists already
    // The directory comes before the map entry, so a failure here leaves no set in memory.
    if (s.directory && !make_set_directory(*s.directory, name))
        return nullptr;
    s.sets.emplace(name, SetInfo{name, purpose, role, protocol, false});
    return handle_for(name);
}

gint32 write_set(CertSet *set, gint32 *out_status)
{
    State &s = state();
    bool ok = false;
    // A scripted failure skips the handle check, so a bad handle raises no critical on that call.
    if (s.write_failures > 0) {
        --s.write_failures;
    } else if (live_handle("certstore_write", set)) {
        SetInfo &info = s.sets.at(set->name);
        ok = !s.directory || write_set_file(*s.directory, info);
        // Once stored, a set stays marked as written even if a later write fails.
        info.written = info.written || ok;
    }
    // Success gives 0 in both places; failure gives out-status 1 and returns -1.
    if (out_status)
        *out_status = ok ? 0 : 1;
    return ok ? 0 : -1;
}

// Fills in the library name for the shared helper. Callers pass a fallback that suits their return
// type, such as 1 for certstore_open and -1 for certstore_write, the values that mean failure
// there.
template <typename R, typename F> R guarded(const char *function, R fallback, F &&body)
{
    return qv::standin::guarded("certificate store", function, std::move(fallback),
                                std::forward<F>(body));
}

} // namespace

#pragma GCC visibility push(default)
extern "C" {

gint32 certstore_open(gint32 mode)
{
    return guarded<gint32>(__func__, 1, [&] {
        State &s = state();
        const gint32 result = s.open.next();
        // Any result but 1 counts as open, so a scripted -1 raises the balance as well.
        if (result != 1)
            ++s.open_balance;
        s.calls.push_back({Op::Open, {std::to_string(mode)}, result});
        return result;
    });
}

CertSet *certstore_find_set(const char *name)
{
    return guarded<CertSet *>(__func__, nullptr, [&] {
        CertSet *set = find_set(name);
        state().calls.push_back({Op::FindSet, {arg(name)}, set ? 1 : 0});
        return set;
    });
}

CertSet *certstore_create_set(const char *name, const char *purpose, const char *role,
                              const char *protocol)
{
    return guarded<CertSet *>(__func__, nullptr, [&] {
        CertSet *set = create_set(name, purpose, role, protocol);
        state().calls.push_back(
            {Op::CreateSet, {arg(name), arg(purpose), arg(role), arg(protocol)}, set ? 1 : 0});
        return set;
    });
}

gint32 certstore_write(gint32 flags, CertSet *set, gint32 *out_status)
{
    return guarded<gint32>(__func__, -1, [&] {
        // The name is read before the write and only from a live handle. is_live is used here
        // because write_set raises the critical itself, and live_handle would report it twice.
        const std::string name = is_live(set) ? set->name : kNullArg;
        const gint32 result = write_set(set, out_status);
        state().calls.push_back(
            {Op::Write, {std::to_string(flags), name, out_status ? "out" : kNullArg}, result});
        return result;
    });
}

const char *certstore_root_path(void)
{
    return guarded<const char *>(__func__, "", [] {
        state().calls.push_back({Op::RootPath, {}, 1});
        // The pointer refers to the state's own string, so it holds until set_root_directory or
        // reset replaces the root.
        return state().root.c_str();
    });
}

const char *certstore_set_path(CertSet *set)
{
    return guarded<const char *>(__func__, nullptr, [&]() -> const char * {
        const bool live = live_handle(__func__, set);
        state().calls.push_back({Op::SetPath, {live ? set->name : kNullArg}, live ? 1 : 0});
        return live ? set->path.c_str() : nullptr;
    });
}

void certstore_close(void)
{
    guarded<int>(__func__, 0, [] {
        State &s = state();
        --s.open_balance;
        // Openings nest: after two opens, the first close leaves the balance at 1 and the handles
        // alive, and the second frees them. The sets stay, so a later opening can find them again
        // under new handles.
        if (s.open_balance <= 0)
            s.handles.clear();
        s.calls.push_back({Op::Close, {}, 0});
        return 0;
    });
}

} // extern "C"
#pragma GCC visibility pop
