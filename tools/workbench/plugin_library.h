// The plugin as the device's host loads it: dlopen with RTLD_NOW, every
// entry point found by name. The workbench never links the plugin; the host
// functions the plugin leaves undefined come from this process (the host
// stand-in).
#pragma once

#include <glib.h>

#include <optional>
#include <string>

#include "platform/host.h"

struct PluginInstance;

namespace qv::workbench {

struct PluginLibrary {
    PluginInstance *(*create)(ConfigNode *config, GHashTable *parameters,
                              GHashTable *setup_parameters, GList *conditions,
                              Expression *event_expression, ActionCallback callback,
                              gpointer callback_data, GError **error) = nullptr;
    void (*validate)(PluginInstance *inst) = nullptr;
    void (*initialize)(PluginInstance *inst) = nullptr;
    void (*start)(PluginInstance *inst, GHashTable *start_parameters) = nullptr;
    void (*stop)(PluginInstance *inst) = nullptr;
    void (*abort)(PluginInstance *inst) = nullptr;
    void (*destroy)(PluginInstance *inst) = nullptr;
    gboolean (*check_running)(PluginInstance *inst) = nullptr;
    void (*free)(PluginInstance *inst) = nullptr;

    std::string path;

    // Loads the library at path. The library stays loaded for the life of
    // the process (the plugin is linked not to be unloaded). On failure
    // returns nothing and sets *error to what the loader said or which
    // entry point is missing.
    static std::optional<PluginLibrary> load(const std::string &path, std::string *error);
};

} // namespace qv::workbench
