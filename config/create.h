// An action's configuration, read from the host's configuration node, setup
// parameters and parameters.
#pragma once

#include "base/unique.h"
#include "platform/host.h"

namespace qv {

struct ActionSetup {
    UniqueStr buffer_type;
    // The client parameter table, as the buffer service takes it; "share_id"
    // and "upload_path" are still in it, for the storage tracker.
    UniqueTable client_params;
    bool validate_server_cert = false;
    bool as_long_as_active = false;
    bool buffer_on_demand = false;
};

// false with error set for a corrupt configuration; false without an error
// (and a critical logged) when an argument check fails.
bool read_action_setup(ConfigNode *config, GHashTable *parameters, GHashTable *setup_parameters,
                       GList *conditions, Expression *event_expression, ActionSetup &setup,
                       GError **error);

// Whether the buffer type and the client parameter table may travel over
// D-Bus (valid UTF-8), refused at creation rather than at every Create.
bool check_sendable(const char *buffer_type, GHashTable *client_params, GError **error);

// Whether the buffer is made only when a command needs it.
bool buffer_on_demand_rule(const char *action_type, GList *conditions, Expression *event_expression);

} // namespace qv
