// Owners of the records the host hands to plugin_create, built with the host
// stand-in, and of the string tables it passes.
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/host/host_standin.h"

namespace qv::kit {

struct ConfigFree {
    void operator()(ConfigNode *c) const { host_config_free(c); }
};
using UniqueConfig = std::unique_ptr<ConfigNode, ConfigFree>;

struct ExpressionFree {
    void operator()(Expression *e) const { host_expression_free(e); }
};
using UniqueExpression = std::unique_ptr<Expression, ExpressionFree>;

// A configuration node with the three tags the plugin reads.
inline UniqueConfig config_node(const char *plugin, const char *sofile, const char *buffer_type)
{
    UniqueConfig c(host_config_new());
    host_config_add_tag(c.get(), "plugin", plugin);
    host_config_add_tag(c.get(), "sofile", sofile);
    host_config_add_tag(c.get(), "buffertype", buffer_type);
    return c;
}

// The node a device gives the shipped plugin, of this buffer type.
inline UniqueConfig config_node(const char *buffer_type)
{
    return config_node("quorvale", "libquorvale_action.so", buffer_type);
}

} // namespace qv::kit
