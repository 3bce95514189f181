// Creation tests: instances made from tables of cases, and the client
// parameter table as the buffer service receives it with Create.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "tests/plugin/plugin_fixture.h"

namespace qv::test {

// Entries of a host table kept in a case; a nullptr value leaves the key out.
using Pairs = std::vector<std::pair<const char *, const char *>>;

inline UniqueTable host_table_of(const Pairs &entries)
{
    return host_table_from(entries);
}

// A client parameter of the instance; nullptr when it has none by that key.
inline const char *client_param(PluginInstance *inst, const char *key)
{
    return static_cast<const char *>(g_hash_table_lookup(inst->client_params.get(), key));
}

struct InstanceFree {
    void operator()(PluginInstance *inst) const { plugin_free(inst); }
};
using UniqueInstance = std::unique_ptr<PluginInstance, InstanceFree>;

using qv::UniqueError;

// A result of plugin_create: the instance or the error (or neither).
struct Created {
    UniqueInstance inst;
    UniqueError error;
};

inline std::map<std::string, std::string> table_map(GHashTable *table)
{
    std::map<std::string, std::string> out;
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &k, &v))
        out[static_cast<const char *>(k)] = static_cast<const char *>(v);
    return out;
}

class CreateTest : public PluginTest {
  public:
    void SetUp() override
    {
        PluginTest::SetUp();
        clear_resolver();
        set_hostname("cam1");
    }

    void TearDown() override
    {
        PluginTest::TearDown();
        clear_resolver();
        set_hostname("qv-test-host");
    }

    // plugin_create with a node of the three tags; a "continuous" action
    // unless setup names a type. The instance reports into `reports`.
    Created make(const char *buffer_type, const Pairs &params, const Pairs &setup = {},
                 GList *conditions = nullptr, Expression *event = nullptr)
    {
        UniqueTable p = host_table_of(params);
        UniqueTable s = host_table_of(setup);
        GError *error = nullptr;
        PluginInstance *inst =
            create_reporting(buffer_type, p.get(), s.get(), conditions, event, reports, &error);
        return {UniqueInstance(inst), UniqueError(error)};
    }

    // The client parameters that the first Create carried, without
    // "ca_path", which the reconnect tick adds. Empty when no buffer came.
    qv::sim::Table created_table(PluginInstance *inst)
    {
        plugin_initialize(inst);
        if (!wait_connected(inst)) {
            auto creates = sim->calls("Create");
            ADD_FAILURE() << "no buffer; Create: "
                          << (creates.empty() ? "not called" : creates.back().outcome);
            return {};
        }
        qv::sim::Table t = sim->calls("Create").at(0).table;
        t.erase("ca_path");
        return t;
    }
};

} // namespace qv::test
