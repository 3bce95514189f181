// The shipped library's calls to its own exported functions stay inside it:
// this process defines storage_ functions of its own, found first by global
// symbol lookup, and the plugin, loaded as the host loads it, never reaches
// them.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "plugin/plugin.h"
#include "platform/host/host_standin.h"
#include "storage/storage_tracker.h"
#include "tests/support/main_loop.h"

namespace {

int host_definitions_called = 0;

} // namespace

// Another component of the host process under the plugin's exported names.
extern "C" {

StorageTracker *storage_new(const char *, const char *, const char *)
{
    ++host_definitions_called;
    return nullptr;
}

void storage_event_callback_add(StorageTracker *, StorageEventCallback, gpointer)
{
    ++host_definitions_called;
}

void storage_destroy(StorageTracker *, StorageDestroyCallback, gpointer)
{
    ++host_definitions_called;
}

gboolean storage_free(StorageTracker *, GError **)
{
    ++host_definitions_called;
    return FALSE;
}

gboolean storage_is_ready(StorageTracker *)
{
    ++host_definitions_called;
    return FALSE;
}

} // extern "C"

namespace {

struct Entry {
    decltype(&plugin_create) create;
    decltype(&plugin_free) free;
};

void ignore_report(gpointer, CommandId, GError *) {}

TEST(SymbolBinding, PluginCallsItsOwnStorageFunctions)
{
    const char *path = g_getenv("QV_PLUGIN_LIBRARY");
    ASSERT_NE(path, nullptr);
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    // The process's own definitions are what global lookup finds.
    ASSERT_EQ(dlsym(RTLD_DEFAULT, "storage_new"), reinterpret_cast<void *>(&storage_new));
    ASSERT_NE(dlsym(lib, "storage_new"), reinterpret_cast<void *>(&storage_new));

    Entry e{reinterpret_cast<decltype(&plugin_create)>(dlsym(lib, "plugin_create")),
            reinterpret_cast<decltype(&plugin_free)>(dlsym(lib, "plugin_free"))};
    ASSERT_NE(e.create, nullptr);
    ASSERT_NE(e.free, nullptr);

    ConfigNode *config = host_config_new();
    host_config_add_tag(config, "plugin", "quorvale");
    host_config_add_tag(config, "sofile", "libquorvale_action.so");
    host_config_add_tag(config, "buffertype", "Storage");
    GHashTable *params = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(params, g_strdup("storage_id"), g_strdup("disk0"));
    g_hash_table_insert(params, g_strdup("upload_path"), g_strdup("clips"));
    GHashTable *setup = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    g_hash_table_insert(setup, g_strdup("SETUP_PARAMETER_ACTION_TYPE"), g_strdup("continuous"));

    // Creation makes a tracker for the storage and registers for its events;
    // freeing frees it.
    GError *error = nullptr;
    PluginInstance *inst =
        e.create(config, params, setup, nullptr, nullptr, ignore_report, nullptr, &error);
    EXPECT_NE(inst, nullptr) << (error ? error->message : "");
    g_clear_error(&error);
    if (inst)
        e.free(inst);
    qv::test::drain();
    EXPECT_EQ(host_definitions_called, 0);

    g_hash_table_unref(setup);
    g_hash_table_unref(params);
    host_config_free(config);
}

} // namespace
