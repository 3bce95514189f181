// plugin_create from the host's inputs decoded from text: the configuration
// node, the parameter and setup tables, conditions and event expression,
// with the device's host name and its canonical name set by the input.
//
//   [config]        one tag per line, name=text (no "=": a tag without text)
//   [parameters]    the action's parameters; absent section: NULL table
//   [setup]         the setup parameters; absent section: NULL table
//   [condition]     topic0=... topic1=... topic2=...; one section each
//   [event]         the event expression's topics
//   [names]         hostname=..., canonical=... (what getaddrinfo answers
//                   for the host name), hostname_errno=N
//
// Checked: no crash or sanitizer report; NULL without an error only after a
// precondition line; an error in the action domain with a valid UTF-8
// message; a created instance reports nothing, and every key and value of
// its client parameter table, and its buffer type, are valid UTF-8.
#include <memory>

#include "fuzz/support/fuzz_process.h"
#include "fuzz/support/text_input.h"
#include "kit/host_records.h"
#include "platform/storage_manager/storage_manager_control.h"
#include "plugin/instance.h"
#include "storage/storage_tracker.h"
#include "tests/support/interpose.h"

namespace {

using namespace qv::fuzz;

struct ConditionsFree {
    void operator()(GList *l) const
    {
        g_list_free_full(l, reinterpret_cast<GDestroyNotify>(host_condition_free));
    }
};

qv::kit::UniqueConfig config_of(const Section *section)
{
    qv::kit::UniqueConfig config(host_config_new());
    if (section)
        for (const Entry &e : section->entries)
            host_config_add_tag(config.get(), e.key.c_str(), e.value ? e.value->c_str() : nullptr);
    return config;
}

std::unique_ptr<GList, ConditionsFree> conditions_of(const TextInput &in)
{
    GList *list = nullptr;
    for (const Section *s : in.all("condition"))
        list = g_list_prepend(list, host_condition_new(s->get("topic0"), s->get("topic1"),
                                                       s->get("topic2")));
    return std::unique_ptr<GList, ConditionsFree>(g_list_reverse(list));
}

void set_names(const Section *names)
{
    if (!names)
        return;
    const char *hostname = names->get("hostname");
    const int errno_value = static_cast<int>(names->number("hostname_errno", 0));
    if (hostname || errno_value)
        qv::test::set_hostname(hostname ? hostname : "", errno_value);
    if (const char *canonical = names->get("canonical"))
        qv::test::set_canonical_name(hostname ? hostname : "cam1", canonical);
}

int reports = 0;

void on_report(gpointer, CommandId, GError *error)
{
    ++reports;
    if (error)
        g_error_free(error);
}

void check_table(GHashTable *table)
{
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &k, &v)) {
        const auto *key = static_cast<const char *>(k);
        const auto *value = static_cast<const char *>(v);
        QV_FUZZ_CHECK(key && is_utf8(key), "client parameter key not valid UTF-8");
        QV_FUZZ_CHECK(value, "client parameter \"%s\" without a value", key);
        QV_FUZZ_CHECK(is_utf8(value), "value of client parameter \"%s\" not valid UTF-8", key);
    }
}

void check_created(PluginInstance *inst)
{
    QV_FUZZ_CHECK(inst->client_params, "instance without client parameter table");
    QV_FUZZ_CHECK(inst->bus, "instance without bus");
    QV_FUZZ_CHECK(is_utf8(inst->buffer_type.get()), "buffer type not valid UTF-8");
    GHashTable *table = inst->client_params.get();
    check_table(table);
    QV_FUZZ_CHECK(g_hash_table_contains(table, "latency"), "no \"latency\"");
    const char *active = static_cast<const char *>(g_hash_table_lookup(table, "as_long_as_active"));
    QV_FUZZ_CHECK(active && g_strcmp0(active, inst->as_long_as_active ? "1" : "0") == 0,
                  "\"as_long_as_active\" does not match the instance");
    for (const char *gone : {"validate_server_cert", "share_id", "upload_path"})
        QV_FUZZ_CHECK(!g_hash_table_contains(table, gone), "\"%s\" left in the table", gone);
    QV_FUZZ_CHECK(inst->ledger.pending_count() == 0 && !inst->buffer && !inst->ledger.broken(),
                  "a new instance is not idle");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    begin_input();
    const TextInput in(data, size);
    set_names(in.first("names"));
    auto config = config_of(in.first("config"));
    const Section *param_section = in.first("parameters");
    const Section *setup_section = in.first("setup");
    qv::UniqueTable parameters = param_section ? host_table(param_section) : nullptr;
    qv::UniqueTable setup = setup_section ? host_table(setup_section) : nullptr;
    auto conditions = conditions_of(in);
    qv::kit::UniqueExpression event;
    if (const Section *e = in.first("event"))
        event.reset(host_expression_new(e->get("topic0"), e->get("topic1"), e->get("topic2")));

    for (const char *expression : {"setup_parameters != NULL", "parameters != NULL",
                                   "action_type != NULL"})
        allow_critical(expression);
    reports = 0;
    GError *error = nullptr;
    PluginInstance *inst = plugin_create(config.get(), parameters.get(), setup.get(),
                                         conditions.get(), event.get(), on_report, nullptr, &error);
    QV_FUZZ_CHECK(reports == 0, "plugin_create reported to the host");
    if (!inst) {
        if (error) {
            QV_FUZZ_CHECK(allowed_criticals() == 0, "a precondition line and an error");
            QV_FUZZ_CHECK(error->domain == action_error_domain(), "error outside the action domain: %s",
                          error->message);
            QV_FUZZ_CHECK(is_utf8(error->message), "error message not valid UTF-8");
            g_error_free(error);
        } else {
            QV_FUZZ_CHECK(allowed_criticals() == 1, "NULL without an error or a precondition line");
        }
    } else {
        QV_FUZZ_CHECK(!error, "an instance and an error");
        QV_FUZZ_CHECK(allowed_criticals() == 0, "an instance after a precondition line");
        check_created(inst);
    }
    plugin_free(inst);
    // Replies the storage manager still owes a freed tracker find no tracker.
    run_until([] { return qv::standin::storage_manager::pending_replies().empty(); }, 1000);
    drain();
    return 0;
}
