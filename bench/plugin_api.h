// The shipped plugin as the action engine loads it: dlopen (RTLD_NOW), then
// dlsym for each entry point. Its host functions come from this executable.
#pragma once

#include <string>

#include "plugin/plugin.h"
#include "storage/storage_tracker.h"

namespace qv::bench {

struct PluginApi {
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
};

// Loads the library at path, or aborts the run with dlerror's reason. The
// library is linked -z nodelete and stays for the life of the process.
PluginApi load_plugin(const std::string &path);

} // namespace qv::bench
