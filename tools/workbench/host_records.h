// The records the host hands to plugin_create, built from an action's
// description with the host stand-in, and the start parameter table of a
// START.
#pragma once

#include <glib.h>

#include <memory>
#include <string>

#include "kit/host_records.h"
#include "tools/workbench/action_file.h"

namespace qv::workbench {

struct TableUnref {
    void operator()(GHashTable *t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableUnref>;

// A string-to-string table owning copies of its keys and values.
TablePtr host_table(const Table &entries);

// Everything plugin_create reads; the plugin keeps none of it.
class CreationRecords {
  public:
    explicit CreationRecords(const ActionDef &def);
    ~CreationRecords();
    CreationRecords(const CreationRecords &) = delete;
    CreationRecords &operator=(const CreationRecords &) = delete;

    ConfigNode *config() const { return config_.get(); }
    GHashTable *parameters() const { return parameters_.get(); }
    GHashTable *setup() const { return setup_.get(); }
    GList *conditions() const { return conditions_; }
    Expression *event() const { return event_.get(); }

  private:
    qv::kit::UniqueConfig config_;
    TablePtr parameters_;
    TablePtr setup_;
    GList *conditions_ = nullptr; // of Condition*, owned, freed in the destructor
    qv::kit::UniqueExpression event_;
};

// The setup parameters as the workbench passes them: the file's, with
// SETUP_PARAMETER_ACTION_TYPE defaulting to "continuous" and
// SETUP_PARAMETER_ACTION_NAME to the action's name.
Table setup_parameters(const ActionDef &def);
// The action's name as the plugin passes it on ("name" in Create).
std::string action_name_setup(const ActionDef &def);

// The start parameters of one START: the action's [start NAME] entries and,
// when time is given, START_PARAMETER_ACTION_START_TIMESTAMP.
TablePtr start_table(const ActionDef &def, const std::string &timestamp);

} // namespace qv::workbench
