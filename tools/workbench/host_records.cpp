/*
 * Turns an action's definition into the GLib tables and host records needed to create and start
 * it. setup_parameters fills in what the definition leaves out, CreationRecords holds the records
 * for creation and frees them together, and start_table makes a new table for each start.
 */
#include "tools/workbench/host_records.h"

namespace qv::workbench {

namespace {

constexpr char kActionType[] = "SETUP_PARAMETER_ACTION_TYPE";
constexpr char kActionName[] = "SETUP_PARAMETER_ACTION_NAME";
constexpr char kTimestamp[] = "START_PARAMETER_ACTION_START_TIMESTAMP";

const char *topic(const std::optional<std::string> &t)
{
    // Tells a topic that is absent (null) from one that is empty. The pointer is borrowed from the
    // definition.
    return t ? t->c_str() : nullptr;
}

void free_condition(gpointer condition)
{
    host_condition_free(static_cast<Condition *>(condition));
}

} // namespace

TablePtr host_table(const Table &entries)
{
    // The table frees its keys and values with g_free, hence the copies below. A repeated key
    // keeps its last value.
    TablePtr table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    for (const auto &[key, value] : entries)
        g_hash_table_insert(table.get(), g_strdup(key.c_str()), g_strdup(value.c_str()));
    return table;
}

Table setup_parameters(const ActionDef &def)
{
    Table setup = def.setup;
    auto has = [&](const char *key) {
        for (const auto &entry : setup)
            if (entry.first == key)
                return true;
        return false;
    };
    // The key decides, not the value: an entry given as empty is left as it is.
    if (!has(kActionType))
        setup.emplace_back(kActionType, "continuous");
    if (!has(kActionName))
        setup.emplace_back(kActionName, def.name);
    return setup;
}

std::string action_name_setup(const ActionDef &def)
{
    for (const auto &[key, value] : setup_parameters(def))
        if (key == kActionName)
            return value;
    return def.name;
}

CreationRecords::CreationRecords(const ActionDef &def)
    : config_(qv::kit::config_node(def.plugin_tag.c_str(), def.sofile_tag.c_str(),
                                   def.buffer_type.c_str())),
      parameters_(host_table(def.parameters)),
      setup_(host_table(setup_parameters(def)))
{
    // Prepending from the back keeps the definition's order without walking the list each time:
    // for A, B it adds B, then A.
    for (auto it = def.conditions.rbegin(); it != def.conditions.rend(); ++it)
        conditions_ = g_list_prepend(
            conditions_, host_condition_new(topic(it->topic0), topic(it->topic1), topic(it->topic2)));
    if (def.event)
        event_.reset(host_expression_new(topic(def.event->topic0), topic(def.event->topic1),
                                         topic(def.event->topic2)));
}

CreationRecords::~CreationRecords()
{
    // The list is a plain pointer, unlike the other members, so its conditions and links are freed
    // by hand.
    g_list_free_full(conditions_, free_condition);
}

TablePtr start_table(const ActionDef &def, const std::string &timestamp)
{
    TablePtr table = host_table(def.start);
    // Replaces a timestamp the definition gives; an empty one leaves that in place.
    if (!timestamp.empty())
        g_hash_table_insert(table.get(), g_strdup(kTimestamp), g_strdup(timestamp.c_str()));
    return table;
}

} // namespace qv::workbench
