// Host stand-in: records built by tests and the workbench, read through the
// host functions that the plugin calls.
#include "platform/host/host_standin.h"

#include <memory>
#include <string>
#include <vector>

struct _Topics {
    GHashTable *values; // string -> string, owned
};

// The topics are embedded by value, so the pointer from expression_get_topics is valid just as
// long as the expression and is not freed on its own.
struct _Expression {
    Topics topics;
};

struct _Condition {
    Expression *expression; // owned
};

namespace {

// The host's tag record: the three fields of ConfigTag first, then its name.
struct HostTag {
    ConfigTag tag;
    char *name;
};

} // namespace

struct _ConfigNode {
    std::vector<std::unique_ptr<HostTag, void (*)(HostTag *)>> tags;
};

namespace {

// The text is const for readers of the tag but was duplicated by host_config_add_tag, hence the
// cast before g_free.
void host_tag_free(HostTag *t)
{
    g_free(const_cast<char *>(t->tag.text));
    g_free(t->name);
    g_free(t);
}

} // namespace

extern "C" {

GQuark action_error_domain(void)
{
    return g_quark_from_static_string("action-engine-error-quark");
}

GList *config_list_tags(ConfigNode *config)
{
    GList *list = nullptr;
    // Prepending from the back keeps the order without walking the list for each append: tags a,
    // b, c are prepended as c, b, a and come out as a, b, c. The list cells belong to the caller;
    // the tags they point to stay owned by the config.
    for (auto it = config->tags.rbegin(); it != config->tags.rend(); ++it)
        list = g_list_prepend(list, &(*it)->tag);
    return list;
}

ConfigTag *config_find_tag(ConfigNode *config, const char *name)
{
    // With duplicate names the tag added first wins; g_strcmp0 also accepts a NULL name on either
    // side.
    for (auto &t : config->tags)
        if (g_strcmp0(t->name, name) == 0)
            return &t->tag;
    return nullptr;
}

Expression *condition_get_expression(Condition *condition)
{
    return condition->expression;
}

Topics *expression_get_topics(Expression *expression)
{
    return &expression->topics;
}

const char *topics_get_value(Topics *topics, const char *key)
{
    // The string belongs to the table: it dies when the topic is replaced or removed or the
    // expression is freed. An absent topic gives NULL.
    return static_cast<const char *>(g_hash_table_lookup(topics->values, key));
}

ConfigNode *host_config_new(void)
{
    return new ConfigNode();
}

void host_config_add_tag(ConfigNode *config, const char *name, const char *text)
{
    // Zeroed memory leaves the ConfigTag fields that are not set here at zero, and g_strdup turns
    // a NULL text or name into NULL.
    auto *t = g_new0(HostTag, 1);
    t->tag.text = g_strdup(text);
    t->name = g_strdup(name);
    config->tags.emplace_back(t, host_tag_free);
}

void host_config_free(ConfigNode *config)
{
    delete config;
}

Expression *host_expression_new(const char *topic0, const char *topic1, const char *topic2)
{
    auto *e = g_new0(Expression, 1);
    // The table frees its keys and values with g_free, so whatever goes in must be a g_strdup
    // copy, never a literal.
    e->topics.values = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free);
    host_expression_set_topic(e, "topic0", topic0);
    host_expression_set_topic(e, "topic1", topic1);
    host_expression_set_topic(e, "topic2", topic2);
    return e;
}

void host_expression_set_topic(Expression *expression, const char *key, const char *value)
{
    // Inserting under an existing key frees the old value and the new key copy, so repeated sets
    // do not leak.
    if (value)
        g_hash_table_insert(expression->topics.values, g_strdup(key), g_strdup(value));
    else
        g_hash_table_remove(expression->topics.values, key);
}

void host_expression_free(Expression *expression)
{
    if (!expression)
        return;
    g_hash_table_unref(expression->topics.values);
    g_free(expression);
}

Condition *host_condition_new(const char *topic0, const char *topic1, const char *topic2)
{
    auto *c = g_new0(Condition, 1);
    c->expression = host_expression_new(topic0, topic1, topic2);
    return c;
}

void host_condition_free(Condition *condition)
{
    if (!condition)
        return;
    host_expression_free(condition->expression);
    g_free(condition);
}

} // extern "C"
