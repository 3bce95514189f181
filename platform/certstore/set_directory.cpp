/*
 * Keeps a set's description in a GLib key file at root/name/kSetFile, inside one group.
 * make_set_directory has to run before write_set_file, which creates no directories itself.
 * Reading uses the same path helper, group and key names as writing, so the two sides must change
 * together.
 */
#include "platform/certstore/set_directory.h"

#include <glib.h>
#include <glib/gstdio.h>

namespace qv::standin::certstore::detail {

namespace {

constexpr const char *kGroup = "set";

std::string set_file(const std::string &root, const std::string &name)
{
    g_autofree char *path = g_build_filename(root.c_str(), name.c_str(), kSetFile, nullptr);
    return path;
}

std::string key(GKeyFile *file, const char *name)
{
    // NULL, for example for a missing key, becomes an empty string, so a caller cannot tell an
    // absent key from an empty one.
    g_autofree char *value = g_key_file_get_string(file, kGroup, name, nullptr);
    return value ? value : "";
}

} // namespace

bool make_set_directory(const std::string &root, const std::string &name)
{
    g_autofree char *dir = g_build_filename(root.c_str(), name.c_str(), nullptr);
    // A directory that already exists counts as success, so a second call for the same set also
    // returns true.
    if (g_mkdir_with_parents(dir, 0755) != 0) {
        g_warning("certificate store: cannot make %s: %s", dir, g_strerror(errno));
        return false;
    }
    return true;
}

bool write_set_file(const std::string &root, const SetInfo &set)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    g_key_file_set_string(file, kGroup, "name", set.name.c_str());
    g_key_file_set_string(file, kGroup, "purpose", set.purpose.c_str());
    g_key_file_set_string(file, kGroup, "role", set.role.c_str());
    g_key_file_set_string(file, kGroup, "protocol", set.protocol.c_str());
    g_autoptr(GError) error = nullptr;
    const std::string path = set_file(root, set.name);
    if (!g_key_file_save_to_file(file, path.c_str(), &error)) {
        g_warning("certificate store: cannot write %s: %s", path.c_str(), error->message);
        return false;
    }
    return true;
}

std::optional<SetInfo> read_set_file(const std::string &root, const std::string &name)
{
    g_autoptr(GKeyFile) file = g_key_file_new();
    const std::string path = set_file(root, name);
    if (!g_key_file_load_from_file(file, path.c_str(), G_KEY_FILE_NONE, nullptr))
        return std::nullopt;
    // The name comes from the argument and not from the file's own name key, so a set whose
    // directory was renamed is reported under its new name.
    return SetInfo{name, key(file, "purpose"), key(file, "role"), key(file, "protocol"), true};
}

} // namespace qv::standin::certstore::detail
