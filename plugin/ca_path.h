// "ca_path" in the client parameter table, once per instance, before the
// first Create.
#pragma once

#include "plugin/plugin.h"

namespace qv {

constexpr const char *kHttpCertSet = "cert_token_quorvale_plugin_http";
constexpr const char *kSmtpCertSet = "cert_token_quorvale_plugin_smtp";

// False when the certificate store could not give the path; the reconnect
// tick then ends without Create and tries again.
bool ca_path_provide(PluginInstance *inst);

} // namespace qv
