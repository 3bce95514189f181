#include "fuzz/support/lifecycle_host.h"

#include <string>

#include "fuzz/support/fuzz_process.h"
#include "kit/host_records.h"
#include "plugin/plugin.h"

namespace qv::fuzz::lifecycle {

namespace {

struct ConditionFree {
    void operator()(Condition *c) const { host_condition_free(c); }
};

// The storage callback reports a storage problem as a failed START at any
// time, DESTROY or not.
bool is_storage_report(const Report &r)
{
    return r.command == START && r.failed && r.message == "Storage is not writeable";
}

bool reacts_to(const Reaction &reaction, CommandId cmd)
{
    return !reaction.on || *reaction.on == cmd;
}

} // namespace

std::optional<Action> action_of(const std::string &word)
{
    static const std::pair<const char *, Action> names[] = {
        {"validate", Action::Validate}, {"init", Action::Init},       {"start", Action::Start},
        {"stop", Action::Stop},         {"abort", Action::Abort},     {"destroy", Action::Destroy},
        {"free", Action::Free},         {"check", Action::Check},
    };
    for (const auto &[name, action] : names)
        if (word == name)
            return action;
    return std::nullopt;
}

Host &host()
{
    static Host *h = new Host(); // lives past static destructors
    return *h;
}

void Host::begin_input()
{
    for (Slot &s : slots_)
        s = Slot();
    count_ = 1;
    records_.clear();
}

void Host::create(int i)
{
    Slot &s = slot(i);
    if (s.inst)
        return;
    qv::kit::UniqueConfig config(host_config_new());
    host_config_add_tag(config.get(), "plugin", "quorvale");
    host_config_add_tag(config.get(), "sofile", "libquorvale_action.so");
    UniqueTable params(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    const std::string n = std::to_string(i);
    switch (s.storage) {
    case Storage::None:
        host_config_add_tag(config.get(), "buffertype", "HTTP");
        g_hash_table_insert(params.get(), g_strdup("upload_url"),
                            g_strdup(s.validate_cert ? "https://upload.example/clips"
                                                     : "http://upload.example/clips"));
        if (s.validate_cert)
            g_hash_table_insert(params.get(), g_strdup("validate_server_cert"), g_strdup("1"));
        break;
    case Storage::Local:
        host_config_add_tag(config.get(), "buffertype", "Storage");
        g_hash_table_insert(params.get(), g_strdup("storage_id"), g_strdup(("disk" + n).c_str()));
        break;
    case Storage::Share:
        host_config_add_tag(config.get(), "buffertype", "Storage");
        g_hash_table_insert(params.get(), g_strdup("share_id"), g_strdup(("share" + n).c_str()));
        break;
    }
    if (s.one_shot) {
        g_hash_table_insert(params.get(), g_strdup("pre_duration"), g_strdup("5000"));
        g_hash_table_insert(params.get(), g_strdup("post_duration"), g_strdup("1000"));
    }
    UniqueTable setup(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    g_hash_table_insert(setup.get(), g_strdup("SETUP_PARAMETER_ACTION_TYPE"),
                        g_strdup(s.one_shot ? "one_shot" : "continuous"));
    g_hash_table_insert(setup.get(), g_strdup("SETUP_PARAMETER_ACTION_NAME"),
                        g_strdup(("action" + n).c_str()));

    std::unique_ptr<Condition, ConditionFree> condition;
    GList *conditions = nullptr;
    if (s.on_demand) {
        condition.reset(host_condition_new("UserAlarm", "Recurring", "Interval"));
        conditions = g_list_append(conditions, condition.get());
    }

    auto record = std::make_unique<HostRecord>();
    record->slot = i;
    GError *error = nullptr;
    PluginInstance *inst = plugin_create(config.get(), params.get(), setup.get(), conditions,
                                         nullptr, on_report, record.get(), &error);
    g_list_free(conditions);
    QV_FUZZ_CHECK(inst, "plugin_create failed: %s", error ? error->message : "no error");
    record->address = inst;
    s.inst.reset(inst);
    s.record = record.get();
    records_.push_back(std::move(record));
}

void Host::issue(int i, Action action, const std::string &timestamp)
{
    Slot &s = slot(i);
    if (!s.inst)
        return;
    PluginInstance *inst = s.inst.get();
    HostRecord *record = s.record;
    // The host waits for DESTROY's report before it commands the instance
    // again; it may free it meanwhile.
    if (record->destroying && action != Action::Free && action != Action::Check)
        return;
    if (action != Action::Free && action != Action::Check)
        record->destroyed = false;
    const auto reports_of = [record](CommandId cmd) {
        size_t n = 0;
        for (const Report &r : record->reports)
            n += r.command == cmd;
        return n;
    };
    switch (action) {
    case Action::Validate: {
        // Both are reported before their entry point returns.
        const size_t before = reports_of(VALIDATE);
        plugin_validate(inst);
        QV_FUZZ_CHECK(reports_of(VALIDATE) > before, "slot %d: VALIDATE not reported", i);
        break;
    }
    case Action::Init: {
        const size_t before = reports_of(INIT);
        plugin_initialize(inst);
        QV_FUZZ_CHECK(reports_of(INIT) > before, "slot %d: INIT not reported", i);
        break;
    }
    case Action::Start: {
        UniqueTable params(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
        g_hash_table_insert(params.get(), g_strdup("camera"), g_strdup("1"));
        if (!timestamp.empty())
            g_hash_table_insert(params.get(), g_strdup("START_PARAMETER_ACTION_START_TIMESTAMP"),
                                g_strdup(timestamp.c_str()));
        plugin_start(inst, params.get());
        break;
    }
    case Action::Stop:
        plugin_stop(inst);
        break;
    case Action::Abort:
        plugin_abort(inst);
        break;
    case Action::Destroy:
        record->destroying = true;
        plugin_destroy(inst);
        break;
    case Action::Free:
        // From inside a report too: the plugin must hold the release back
        // until control has left it.
        record->freed = true;
        s.record = nullptr;
        s.reaction.reset();
        s.inst.reset();
        break;
    case Action::Check:
        plugin_check_running(inst);
        break;
    }
}

void Host::on_report(gpointer data, CommandId cmd, GError *error)
{
    auto *record = static_cast<HostRecord *>(data);
    const Report r = qv::kit::report_of(cmd, error);
    if (error)
        g_error_free(error);
    QV_FUZZ_CHECK(!record->freed, "slot %d: %s reported after plugin_free", record->slot,
                  command_name(cmd));
    QV_FUZZ_CHECK(cmd >= 0 && cmd < kCommandCount, "slot %d: a report of command %d", record->slot, cmd);
    QV_FUZZ_CHECK(!record->destroyed || is_storage_report(r),
                  "slot %d: %s reported%s%s after DESTROY", record->slot, command_name(cmd),
                  r.failed ? " failed: " : "", r.message.c_str());
    if (cmd == DESTROY) {
        record->destroying = false;
        record->destroyed = true;
    }
    record->reports.push_back(r);
    if (g_getenv("QV_FUZZ_VERBOSE"))
        g_printerr("  slot %d: %s %s%s\n", record->slot, command_name(cmd), r.failed ? "failed: " : "ok",
                   r.message.c_str());

    Host &h = host();
    Slot &s = h.slot(record->slot);
    if (s.record != record || !s.reaction || !reacts_to(*s.reaction, cmd))
        return;
    const Reaction reaction = *s.reaction;
    s.reaction.reset();
    h.issue(reaction.target, reaction.action);
}

void Host::check_sequence_point() const
{
    for (const auto &record : records_) {
        if (!record->freed)
            continue;
        bool reused = false;
        for (const Slot &s : slots_)
            reused = reused || s.inst.get() == record->address;
        if (!reused)
            QV_FUZZ_CHECK(!g_main_context_find_source_by_user_data(nullptr, record->address),
                          "slot %d: a source of a freed instance is still attached", record->slot);
    }
    for (int i = 0; i < count_; ++i) {
        const Slot &s = slots_[i];
        if (!s.inst)
            continue;
        const PluginInstance *inst = s.inst.get();
        QV_FUZZ_CHECK(!(inst->buffer && inst->ledger.start_deferred()),
                      "slot %d: a deferred START with a buffer", i);
        if (!s.record->destroyed)
            continue;
        QV_FUZZ_CHECK(!inst->buffer, "slot %d: a buffer after DESTROY", i);
        QV_FUZZ_CHECK(!inst->reconnect_timer.pending(), "slot %d: reconnecting after DESTROY", i);
        QV_FUZZ_CHECK(!inst->retry_timer.pending(), "slot %d: a START retry after DESTROY", i);
        for (CommandId c = 0; c < kCommandCount; ++c)
            QV_FUZZ_CHECK(!inst->ledger.pending(c), "slot %d: %s pending after DESTROY", i, command_name(c));
    }
}

void Host::check_quiet() const
{
    for (int i = 0; i < count_; ++i) {
        const Slot &s = slots_[i];
        if (!s.inst)
            continue;
        const PluginInstance *inst = s.inst.get();
        for (CommandId c = 0; c < kCommandCount; ++c)
            QV_FUZZ_CHECK(!inst->ledger.pending(c), "slot %d: %s never ended", i, command_name(c));
        QV_FUZZ_CHECK(inst->ledger.pending_count() <= 0, "slot %d: %d commands never ended", i,
                      inst->ledger.pending_count());
        QV_FUZZ_CHECK(inst->play_at_in_flight == 0, "slot %d: a PlayAt never answered", i);
        QV_FUZZ_CHECK(!inst->retry_timer.pending(), "slot %d: a START retry never ended", i);
    }
}

bool Host::any_broken_retry() const
{
    for (int i = 0; i < count_; ++i) {
        const PluginInstance *inst = slots_[i].inst.get();
        if (inst && inst->ledger.broken() && inst->retry_timer.pending())
            return true;
    }
    return false;
}

bool Host::destroyed_at_rest(int i) const
{
    const Slot &s = slots_[i];
    const PluginInstance *inst = s.inst.get();
    return !inst || (s.record->destroyed && !inst->buffer && !inst->retry_timer.pending() &&
                     inst->ledger.pending_count() <= 0 && inst->play_at_in_flight == 0);
}

std::string Host::buffer_path(int i) const
{
    const PluginInstance *inst = slots_[i].inst.get();
    return inst && inst->buffer ? inst->buffer.path() : "";
}

} // namespace qv::fuzz::lifecycle
