// What the host hands the plugin: configuration nodes, parameter tables and
// a report callback, for the four kinds of action the benchmark makes.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "base/unique.h"
#include "kit/plugin_library.h"

namespace qv::bench {

enum class ActionKind {
    LocalStorage, // "Storage" into the local storage "sd0" (a storage tracker)
    Ftp,          // "FTP" to ftp.example.net: the kind every D-Bus figure uses
    Sftp,
    Smtp, // with the device's host name looked up (gethostname, getaddrinfo)
};

const char *action_kind_name(ActionKind kind);

// The host's command ids.
enum : CommandId {
    VALIDATE_COMMAND = 0,
    INIT_COMMAND = 1,
    START_COMMAND = 2,
    STOP_COMMAND = 3,
    ABORT_COMMAND = 4,
    DESTROY_COMMAND = 5,
};

using qv::UniqueTable;

// A string table as the host owns one.
UniqueTable host_table(std::initializer_list<std::pair<const char *, const char *>> entries);

// The records of one configured action: node, parameters, setup parameters.
class HostAction {
  public:
    explicit HostAction(ActionKind kind);
    ~HostAction();
    HostAction(const HostAction &) = delete;
    HostAction &operator=(const HostAction &) = delete;

    ConfigNode *config() const { return config_; }
    GHashTable *parameters() const { return parameters_.get(); }
    GHashTable *setup() const { return setup_.get(); }
    const char *buffer_type() const;

  private:
    ActionKind kind_;
    ConfigNode *config_;
    UniqueTable parameters_;
    UniqueTable setup_;
};

// The start parameters the host passes to every START: four entries.
UniqueTable start_parameters();

// Counts an instance's reports; the report callback's data.
struct ReportSink {
    int reports[6] = {};  // by CommandId
    int failures[6] = {}; // reports with an error
    std::string last_error;
    GQuark last_domain = 0;
    int last_code = 0;

    // Reports of every instance in the process, by CommandId.
    static int all_reports[6];
    static void callback(gpointer data, CommandId command, GError *error);
};

// Plugin instances made by the benchmark, each with its report sink; all
// freed with plugin_free when this goes.
class Instances {
  public:
    // Room for capacity instances is taken at once, so that the records of
    // the host side stay out of the heap figures.
    Instances(const qv::kit::PluginLibrary &api, size_t capacity);
    ~Instances() { free_all(); }
    Instances(const Instances &) = delete;
    Instances &operator=(const Instances &) = delete;

    // plugin_create; aborts the run when it fails.
    PluginInstance *create(const HostAction &action);
    void initialize_all();
    // Those from the first'th on.
    void initialize_from(size_t first);
    // plugin_free of one instance now; it counts no longer.
    void free_one(size_t i);
    void free_all();

    size_t size() const { return instances_.size(); }
    // NULL once freed.
    PluginInstance *at(size_t i) const { return instances_.at(i); }
    ReportSink &sink(size_t i) { return sinks_.at(i); }
    // Failed reports of command from every instance.
    int failures(CommandId command) const;
    // Forgets the reports counted so far.
    void clear_reports();

  private:
    const qv::kit::PluginLibrary &api_;
    std::vector<PluginInstance *> instances_;
    std::vector<ReportSink> sinks_; // never reallocated: the plugin holds pointers
};

} // namespace qv::bench
