#include "bench/actions.h"

#include "platform/host/host_standin.h"

namespace qv::bench {

namespace {

struct KindNames {
    const char *name;        // in figures
    const char *buffer_type; // the configuration node's "buffertype"
};

// The last return serves a value outside the enumeration, which the switch lets through as it has
// no default.
KindNames names_of(ActionKind kind)
{
    switch (kind) {
    case ActionKind::LocalStorage:
        return {"local storage", "Storage"};
    case ActionKind::Ftp:
        return {"FTP", "FTP"};
    case ActionKind::Sftp:
        return {"SFTP", "SFTP"};
    case ActionKind::Smtp:
        return {"SMTP", "SMTP"};
    }
    return {"?", ""};
}

} // namespace

const char *action_kind_name(ActionKind kind)
{
    return names_of(kind).name;
}

UniqueTable host_table(std::initializer_list<std::pair<const char *, const char *>> entries)
{
    // The table frees its keys and values with g_free, so both are duplicated here; for a repeated
    // key the last value stays.
    UniqueTable table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    for (const auto &[key, value] : entries)
        g_hash_table_insert(table.get(), g_strdup(key), g_strdup(value));
    return table;
}

HostAction::HostAction(ActionKind kind) : kind_(kind), config_(host_config_new())
{
    host_config_add_tag(config_, "plugin", "quorvale");
    host_config_add_tag(config_, "sofile", "libquorvale_action.so");
    // buffer_type() reads kind_, which the initialiser list has already set.
    host_config_add_tag(config_, "buffertype", buffer_type());
    setup_ = host_table({{"SETUP_PARAMETER_ACTION_TYPE", "continuous"},
                         {"SETUP_PARAMETER_ACTION_NAME", "bench"}});
    switch (kind) {
    case ActionKind::LocalStorage:
        parameters_ = host_table(
            {{"storage_id", "sd0"}, {"pre_duration", "5"}, {"post_duration", "5"}});
        break;
    case ActionKind::Ftp:
        parameters_ = host_table({{"host", "ftp.example.net"},
                                  {"upload_path", "clips"},
                                  {"pre_duration", "5"},
                                  {"post_duration", "5"}});
        break;
    case ActionKind::Sftp:
        parameters_ = host_table({{"host", "sftp.example.net"},
                                  {"port", "2222"},
                                  {"upload_path", "clips"},
                                  {"pre_duration", "5"},
                                  {"post_duration", "5"}});
        break;
    case ActionKind::Smtp:
        parameters_ = host_table({{"host", "smtp.example.net"},
                                  {"port", "587"},
                                  {"encryption", "tls"},
                                  {"email_to", "ops@example.net; guard@example.net"},
                                  {"images_per_mail", "3"},
                                  {"pre_duration", "5"},
                                  {"post_duration", "5"}});
        break;
    }
}

HostAction::~HostAction()
{
    // The node is a raw pointer and is freed by hand; the two tables follow when the members are
    // destroyed.
    host_config_free(config_);
}

const char *HostAction::buffer_type() const
{
    return names_of(kind_).buffer_type;
}

UniqueTable start_parameters()
{
    return host_table({{"START_PARAMETER_EVENT_ID", "4711"},
                       {"START_PARAMETER_TOPIC0", "Device"},
                       {"START_PARAMETER_TOPIC1", "IO"},
                       {"START_PARAMETER_TOPIC2", "Port"}});
}

// Being static, these totals are left standing by clear_reports, which resets the sinks only.
int ReportSink::all_reports[6] = {};

void ReportSink::callback(gpointer data, CommandId command, GError *error)
{
    auto *sink = static_cast<ReportSink *>(data);
    if (command >= 0 && command < 6) {
        ++all_reports[command];
        ++sink->reports[command];
        if (error)
            ++sink->failures[command];
    }
    if (error) {
        sink->last_error = error->message ? error->message : "";
        sink->last_domain = error->domain;
        sink->last_code = error->code;
        g_error_free(error);
    }
}

Instances::Instances(const qv::kit::PluginLibrary &api, size_t capacity) : api_(api)
{
    instances_.reserve(capacity);
    sinks_.reserve(capacity);
}

PluginInstance *Instances::create(const HostAction &action)
{
    // Growing sinks_ would move sinks whose addresses the plugin already holds, so a create beyond
    // the reserved room ends the run instead.
    if (sinks_.size() == sinks_.capacity())
        g_error("more instances than the %zu planned", sinks_.capacity());
    // The sink comes first because the call needs its address; sink and instance share one index.
    sinks_.emplace_back();
    g_autoptr(GError) error = nullptr;
    PluginInstance *inst =
        api_.create(action.config(), action.parameters(), action.setup(), nullptr, nullptr,
                    ReportSink::callback, &sinks_.back(), &error);
    if (!inst)
        g_error("plugin_create failed: %s", error ? error->message : "no error");
    instances_.push_back(inst);
    return inst;
}

void Instances::initialize_all()
{
    initialize_from(0);
}

void Instances::initialize_from(size_t first)
{
    for (size_t i = first; i < instances_.size(); ++i)
        if (instances_[i])
            api_.initialize(instances_[i]);
}

void Instances::free_one(size_t i)
{
    // at() checks the range for both uses of i. The slot becomes null rather than being erased, so
    // later indices still match their sinks and a second call does nothing.
    if (instances_.at(i))
        api_.free(instances_[i]);
    instances_[i] = nullptr;
}

void Instances::free_all()
{
    // Sinks go only after the instances that point to them. Both lists end up empty, so the
    // destructor's call after an explicit one frees nothing twice.
    for (PluginInstance *inst : instances_)
        if (inst)
            api_.free(inst);
    instances_.clear();
    sinks_.clear();
}

void Instances::clear_reports()
{
    // Assigning in place resets the counts but keeps the address that the plugin holds.
    for (ReportSink &s : sinks_)
        s = ReportSink();
}

// command is used as an index and must be 0 to 5. Sinks outlive free_one, so failures of instances
// freed that way are still summed.
int Instances::failures(CommandId command) const
{
    int n = 0;
    for (const ReportSink &s : sinks_)
        n += s.failures[command];
    return n;
}

} // namespace qv::bench
