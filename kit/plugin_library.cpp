/*
 * Opens the shared library, looks up its entry points by name and returns them as a table of typed
 * pointers. load() fills the table through find(), and a caller gets either a complete table or
 * nothing, with *error set.
 */
#include "kit/plugin_library.h"

#include <dlfcn.h>

namespace qv::kit {

namespace {

// F is deduced from the field passed as out, and the symbol is cast to it unchecked, so the name
// must be the one the field was declared from.
template <typename F> bool find(void *handle, const char *name, F &out, std::string *error)
{
    void *symbol = dlsym(handle, name);
    if (!symbol) {
        *error = std::string("the plugin has no entry point ") + name;
        return false;
    }
    out = reinterpret_cast<F>(symbol);
    return true;
}

} // namespace

std::optional<PluginLibrary> PluginLibrary::load(const std::string &path, std::string *error)
{
    void *handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char *why = dlerror();
        *error = std::string("cannot load the plugin: ") + (why ? why : path.c_str());
        return std::nullopt;
    }
    PluginLibrary lib;
    lib.path = path;
    // The handle is never closed: the plugin stays for the process's life.
    if (find(handle, "plugin_create", lib.create, error) &&
        find(handle, "plugin_validate", lib.validate, error) &&
        find(handle, "plugin_initialize", lib.initialize, error) &&
        find(handle, "plugin_start", lib.start, error) &&
        find(handle, "plugin_stop", lib.stop, error) &&
        find(handle, "plugin_abort", lib.abort, error) &&
        find(handle, "plugin_destroy", lib.destroy, error) &&
        find(handle, "plugin_check_running", lib.check_running, error) &&
        find(handle, "plugin_free", lib.free, error) &&
        find(handle, "storage_new", lib.storage_new, error) &&
        find(handle, "storage_free", lib.storage_free, error) &&
        find(handle, "storage_destroy", lib.storage_destroy, error))
        return lib;
    // The && chain stops at the first missing symbol, so *error names that one.
    return std::nullopt;
}

} // namespace qv::kit
