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
int report_depth = 0;

bool is_storage_report(const Report &r)
{
    return r.command == START && r.failed && r.message == "Storage is not writeable";
}

bool reacts_to(const Reaction &reaction, CommandId cmd)
{
    // A reaction without a command fires on whichever report comes first.
    return !reaction.on || *reaction.on == cmd;
}

// Whether the instance still has the command in hand: pending, a PlayAt in
// flight, a retry waiting, a START waiting for a buffer, a crash report to
// come, or DESTROY waiting for the storage's release.
bool under_way(const PluginInstance *inst, const HostRecord *record, CommandId cmd)
{
    if (inst->ledger.pending(cmd) || (inst->crash_reports.pending() && inst->crashed[cmd]))
        return true;
    if (cmd == START)
        return inst->play_at_in_flight > 0 || inst->retry_timer.pending() ||
               inst->ledger.start_deferred();
    if (cmd == DESTROY)
        return record->destroying;
    return false;
}

// A later command of the host ends what it finds under way without a
// report (INIT a START waiting to retry, below): ABORT a START (its buffer is destroyed once the request is
// answered), STOP a START on an on-demand instance (the Reset answer
// destroys the buffer), DESTROY everything. Issued from inside a report, it
// ends what the handler below has in hand too (a crash's reports to come).
void end_under_way(const PluginInstance *inst, HostRecord *record, CommandId ending,
                   const char *by, bool in_report)
{
    for (Awaited &a : record->awaited)
        if (!a.ended_by && (ending == DESTROY || a.cmd == START) &&
            (in_report || under_way(inst, record, a.cmd)))
            a.ended_by = by;
}

} // namespace

// The match is exact and case-sensitive: "stop" gives Action::Stop, while "Stop" gives nullopt.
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
    // Slots go before records: resetting a slot frees its instance, and a report made during that
    // would still write to its record.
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
        // INIT stops a START's retry: that START ends unreported.
        if (inst->retry_timer.pending() && inst->play_at_in_flight == 0)
            for (Awaited &a : record->awaited)
                if (a.cmd == START && !a.ended_by)
                    a.ended_by = "INIT";
        const size_t before = reports_of(INIT);
        plugin_initialize(inst);
        QV_FUZZ_CHECK(reports_of(INIT) > before, "slot %d: INIT not reported", i);
        break;
    }
    case Action::Start: {
        record->awaited.push_back({START});
        UniqueTable params(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
        g_hash_table_insert(params.get(), g_strdup("camera"), g_strdup("1"));
        if (!timestamp.empty())
            g_hash_table_insert(params.get(), g_strdup("START_PARAMETER_ACTION_START_TIMESTAMP"),
                                g_strdup(timestamp.c_str()));
        plugin_start(inst, params.get());
        break;
    }
    case Action::Stop:
        // On a problematic storage STOP is carried out, and reported, as
        // ABORT.
        if (storage_is_problematic(inst->storage.get())) {
            end_under_way(inst, record, ABORT, "ABORT (a STOP on a problematic storage)", report_depth > 0);
            record->awaited.push_back({ABORT});
        } else {
            if (s.on_demand)
                end_under_way(inst, record, STOP, "STOP on an on-demand instance", report_depth > 0);
            record->awaited.push_back({STOP});
        }
        plugin_stop(inst);
        break;
    case Action::Abort:
        end_under_way(inst, record, ABORT, "ABORT", report_depth > 0);
        record->awaited.push_back({ABORT});
        plugin_abort(inst);
        break;
    case Action::Destroy:
        end_under_way(inst, record, DESTROY, "DESTROY", report_depth > 0);
        record->awaited.push_back({DESTROY});
        record->destroying = true;
        plugin_destroy(inst);
        break;
    case Action::Free:
        // plugin_free reports nothing: it ends what is under way. What the
        // instance no longer has in hand was given up unreported. (From
        // inside a report the plugin is in the middle of a handler: not
        // checked there.)
        if (report_depth == 0)
            for (const Awaited &a : record->awaited)
                QV_FUZZ_CHECK(a.ended_by || under_way(inst, record, a.cmd),
                              "slot %d: %s issued, given up and never reported before plugin_free",
                              i, command_name(a.cmd));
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
    std::erase_if(record->awaited, [cmd](const Awaited &a) { return a.cmd == cmd; });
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
    ++report_depth;
    h.issue(reaction.target, reaction.action);
    --report_depth;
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

void Host::check_all_reported() const
{
    for (int i = 0; i < count_; ++i) {
        const Slot &s = slots_[i];
        if (!s.inst)
            continue;
        for (const Awaited &a : s.record->awaited) {
            // Still in hand: a START that waits for a buffer (until the
            // reconnect timer runs again: STOP and ABORT stop it), or one
            // whose buffer is being made now. The final DESTROY ends it.
            if (a.ended_by || under_way(s.inst.get(), s.record, a.cmd))
                continue;
            const PluginInstance *inst = s.inst.get();
            QV_FUZZ_CHECK(false,
                          "slot %d: %s issued and never reported: the host waits for ever (pending %d, "
                          "PlayAt in flight %d, retry %s, buffer %s, broken %d)",
                          i, command_name(a.cmd), inst->ledger.pending(a.cmd) ? 1 : 0, inst->play_at_in_flight,
                          inst->retry_timer.pending() ? "waiting" : "none", inst->buffer ? "yes" : "no",
                          inst->ledger.broken() ? 1 : 0);
        }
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
    // An empty string means either no instance or no buffer; the caller cannot tell which.
    return inst && inst->buffer ? inst->buffer.path() : "";
}

} // namespace qv::fuzz::lifecycle
