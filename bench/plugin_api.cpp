/*
 * Loads the plugin library and resolves its entry points into a table of typed function pointers.
 * A missing library or symbol ends the process through g_error, so a table that is returned has
 * every pointer set.
 */
#include "bench/plugin_api.h"

#include <dlfcn.h>
#include <glib.h>

namespace qv::bench {

namespace {

template <typename Fn> void find(void *library, const char *name, Fn &slot)
{
    // The slot's type comes from the header's declaration, so the cast is right only while name
    // and slot belong together.
    void *symbol = dlsym(library, name);
    if (!symbol)
        g_error("the plugin exports no %s: %s", name, dlerror());
    slot = reinterpret_cast<Fn>(symbol);
}

} // namespace

PluginApi load_plugin(const std::string &path)
{
    // RTLD_NOW makes an unresolved function fail here instead of at its first call during a
    // measurement.
    void *library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        g_error("cannot load %s: %s", path.c_str(), dlerror());
    PluginApi api;
    api.path = path;
    find(library, "plugin_create", api.create);
    find(library, "plugin_validate", api.validate);
    find(library, "plugin_initialize", api.initialize);
    find(library, "plugin_start", api.start);
    find(library, "plugin_stop", api.stop);
    find(library, "plugin_abort", api.abort);
    find(library, "plugin_destroy", api.destroy);
    find(library, "plugin_check_running", api.check_running);
    find(library, "plugin_free", api.free);
    find(library, "storage_new", api.storage_new);
    find(library, "storage_free", api.storage_free);
    find(library, "storage_destroy", api.storage_destroy);
    return api;
}

} // namespace qv::bench
