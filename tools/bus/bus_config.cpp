/*
 * Builds the text of a bus configuration in two steps: a fixed XML document is formatted with the
 * socket's directory, then one of two constant blocks of limit elements is spliced in before the
 * closing tag. Nothing is written to disk here; the caller gets the text.
 */
#include "tools/bus/bus_config.h"

#include <glib.h>

namespace qv::bus {

namespace {

constexpr const char *kSystemLimits = R"(
  <limit name="max_match_rules_per_connection">512</limit>
  <limit name="max_replies_per_connection">128</limit>
  <limit name="max_connections_per_user">256</limit>
  <limit name="max_message_size">33554432</limit>
)";

constexpr const char *kSessionLimits = R"(
  <limit name="max_incoming_bytes">1000000000</limit>
  <limit name="max_outgoing_bytes">1000000000</limit>
  <limit name="max_message_size">1000000000</limit>
  <limit name="max_completed_connections">100000</limit>
  <limit name="max_incomplete_connections">10000</limit>
  <limit name="max_connections_per_user">100000</limit>
  <limit name="max_names_per_connection">50000</limit>
  <limit name="max_match_rules_per_connection">50000</limit>
  <limit name="max_replies_per_connection">50000</limit>
)";

const char *limits_text(Limits limits)
{
    return limits == Limits::System ? kSystemLimits : kSessionLimits;
}

} // namespace

std::string private_bus_config(const std::string &listen_dir, Limits limits)
{
    // The argument is escaped as XML text, so an "&" or "<" in listen_dir becomes an entity and
    // cannot break the document.
    g_autofree char *text = g_markup_printf_escaped(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:abstract=%s/bus</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n",
        listen_dir.c_str());
    // Passing the limits through the format would have escaped their tags. An escaped listen_dir
    // cannot contain the closing tag, so the search below finds the document's own.
    std::string config = text;
    // The limits go inside the busconfig element, unescaped.
    config.insert(config.rfind("</busconfig>"), limits_text(limits));
    return config;
}

} // namespace qv::bus
