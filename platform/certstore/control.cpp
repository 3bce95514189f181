// The control API of the certificate store stand-in.
#include <cstring>

#include "platform/certstore/certstore_state.h"
#include "platform/certstore/set_directory.h"

namespace qv::standin::certstore {

namespace detail {

// Built at first use and shared by the whole process. No lock is taken here, so calls from several
// threads must not overlap.
State &state()
{
    static State s;
    return s;
}

// Refuses null, the empty name, ".", ".." and names with a slash, so that root + "/" + name is a
// direct child of the root.
bool valid_set_name(const char *name)
{
    return name && *name && !std::strchr(name, '/') && std::strcmp(name, ".") != 0 &&
           std::strcmp(name, "..") != 0;
}

} // namespace detail

using detail::state;

const char *op_name(Op op)
{
    // The order must follow Op's enumerators, because name_of indexes with the enumerator's value:
    // Op::Write is 3 and gives "certstore_write".
    static const char *const names[] = {"certstore_open", "certstore_find_set", "certstore_create_set", "certstore_write", "certstore_root_path", "certstore_set_path", "certstore_close"};
    return name_of(names, op);
}

QV_STANDIN_CALL_LOG_API()

void script_open(gint32 result)
{
    state().open.push(result);
}

void set_open_default(gint32 result)
{
    state().open.set_default(result);
}

void script_create_failure()
{
    // A counter, not a flag, so that two calls ask for two failures.
    ++state().create_failures;
}

void script_write_failure()
{
    ++state().write_failures;
}

std::vector<SetInfo> sets()
{
    std::vector<SetInfo> out;
    for (const auto &[name, info] : state().sets)
        out.push_back(info);
    return out;
}

bool add_set(const std::string &name, const std::string &purpose, const std::string &role,
             const std::string &protocol)
{
    auto &s = state();
    if (!detail::valid_set_name(name.c_str()) || s.sets.count(name))
        return false;
    SetInfo info{name, purpose, role, protocol, true};
    // Disk comes before memory: when either step fails, the set is not recorded and the caller
    // gets false.
    if (s.directory && (!detail::make_set_directory(*s.directory, name) ||
                        !detail::write_set_file(*s.directory, info)))
        return false;
    s.sets.emplace(name, info);
    return true;
}

void set_root_directory(const std::string &dir)
{
    if (g_mkdir_with_parents(dir.c_str(), 0755) != 0)
        g_warning("certificate store: cannot make %s: %s", dir.c_str(), g_strerror(errno));
    state().directory = dir;
    state().root = dir;
    // The sets remembered so far belong to the previous place, so only the memory of them is
    // dropped; their files stay.
    state().sets.clear();
}

std::string root_path()
{
    return state().root;
}

std::string set_directory(const std::string &name)
{
    return state().root + "/" + name;
}

int open_balance()
{
    return state().open_balance;
}

int live_handles()
{
    return static_cast<int>(state().handles.size());
}

void reset()
{
    // Assigning a fresh state also destroys the CertSet objects, so handles given out earlier must
    // not be used afterwards.
    state() = detail::State{};
}

} // namespace qv::standin::certstore
