// The shipped plugin as the device's host loads it: dlopen with RTLD_NOW,
// every entry point found by name and typed from the plugin's own headers.
// The library stays loaded for the life of the process (it is linked not to
// be unloaded). The host functions the plugin leaves undefined come from the
// loading process (the host stand-in).
#pragma once

#include <optional>
#include <string>

#include "plugin/plugin.h"
#include "storage/storage_tracker.h"

namespace qv::kit {

struct PluginLibrary {
    decltype(&::plugin_create) create = nullptr;
    decltype(&::plugin_validate) validate = nullptr;
    decltype(&::plugin_initialize) initialize = nullptr;
    decltype(&::plugin_start) start = nullptr;
    decltype(&::plugin_stop) stop = nullptr;
    decltype(&::plugin_abort) abort = nullptr;
    decltype(&::plugin_destroy) destroy = nullptr;
    decltype(&::plugin_check_running) check_running = nullptr;
    decltype(&::plugin_free) free = nullptr;
    decltype(&::storage_new) storage_new = nullptr;
    decltype(&::storage_free) storage_free = nullptr;
    decltype(&::storage_destroy) storage_destroy = nullptr;

    std::string path;

    // Loads the library at path. On failure returns nothing and sets *error
    // to what the loader said or which entry point is missing.
    static std::optional<PluginLibrary> load(const std::string &path, std::string *error);
};

} // namespace qv::kit
