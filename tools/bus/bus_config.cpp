/*
 * Builds the configuration text that private message buses run on, as strings, and writes no files
 * itself. A private bus gets a small permissive configuration with a block of limits spliced in,
 * while a system-like bus gets the machine's own text with certain elements replaced one after
 * another. Caller-supplied paths and user names are escaped for XML before they enter the text,
 * while the limits and the replacement tags are literal markup. The functions keep no state
 * between calls.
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

// Both blocks are ready-made XML fragments with static lifetime, so the caller can splice them in
// without freeing anything.
const char *limits_text(Limits limits)
{
    return limits == Limits::System ? kSystemLimits : kSessionLimits;
}

} // namespace

std::string private_bus_config(const std::string &listen_dir, Limits limits)
{
    // Only the arguments are escaped, not the format, so an ampersand or angle bracket in
    // listen_dir cannot break the XML. That also means the closing tag looked up below can only be
    // the template's own.
    g_autofree char *text = g_markup_printf_escaped(
        "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        "<busconfig>\n"
        "  <type>session</type>\n"
        "  <listen>unix:tmpdir=%s</listen>\n"
        "  <auth>EXTERNAL</auth>\n"
        "  <policy context=\"default\">\n"
        "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
        "    <allow eavesdrop=\"true\"/>\n"
        "    <allow own=\"*\"/>\n"
        "  </policy>\n"
        "</busconfig>\n",
        listen_dir.c_str());
    std::string config = text;
    // The limits go inside the busconfig element, unescaped.
    config.insert(config.rfind("</busconfig>"), limits_text(limits));
    return config;
}

namespace {

// Replaces the one element of text that begins with open and ends with the
// next close (open alone when close is empty); false when there is none or
// more than one.
bool replace_element(std::string &text, const std::string &open, const std::string &close,
                     const std::string &replacement)
{
    // This is a plain text search, not an XML parse, so an occurrence inside an XML comment counts
    // too. With two matches nothing is changed, since it would be unclear which one to replace.
    const size_t begin = text.find(open);
    if (begin == std::string::npos || text.find(open, begin + 1) != std::string::npos)
        return false;
    size_t end = begin + open.size();
    if (!close.empty()) {
        // The search starts just after the opening tag, so a close that stands earlier in the text
        // is not taken. If none follows, text is still untouched.
        end = text.find(close, end);
        if (end == std::string::npos)
            return false;
        end += close.size();
    }
    text.replace(begin, end - begin, replacement);
    return true;
}

std::string escaped(const std::string &text)
{
    // The returned string is built from e before g_autofree releases it. Quotes are escaped as
    // well, which lets the result stand inside an attribute value.
    g_autofree char *e = g_markup_escape_text(text.c_str(), -1);
    return e;
}

} // namespace

bool system_bus_config(const std::string &system_conf, const SystemBusSetup &setup,
                       std::string *config, std::string *error)
{
    struct Change {
        const char *open;
        const char *close;
        std::string replacement;
    };
    // Order matters, because each entry searches the text the earlier ones have already changed.
    // For example, a policy_dir of /etc/dbus-1/system.d would put a second match there for the
    // entry that follows it, and the call would return false. An empty replacement deletes the
    // element.
    const Change changes[] = {
        {"<user>", "</user>", "<user>" + escaped(setup.user) + "</user>"},
        {"<listen>", "</listen>", "<listen>unix:dir=" + escaped(setup.listen_dir) + "</listen>"},
        {"<pidfile>", "</pidfile>", ""},
        {"<standard_system_servicedirs/>", "", ""},
        {"<includedir>system.d</includedir>", "",
         "<includedir>" + escaped(setup.policy_dir) + "</includedir>"},
        {"<includedir>/etc/dbus-1/system.d</includedir>", "",
         "<includedir>" + escaped(setup.extra_policy_dir) + "</includedir>"},
        {"<include ignore_missing=\"yes\">/etc/dbus-1/system.conf</include>", "", ""},
        {"<include ignore_missing=\"yes\">/etc/dbus-1/system-local.conf</include>", "", ""},
    };
    // The edits go to a copy, so *config is written only once every change has succeeded.
    std::string text = system_conf;
    for (const Change &c : changes) {
        if (!replace_element(text, c.open, c.close, c.replacement)) {
            *error = std::string("the system bus configuration has not exactly one ") + c.open;
            return false;
        }
    }
    *config = text;
    return true;
}

std::string system_bus_daemon()
{
    const char *daemon = g_getenv("QV_SYSTEM_BUS_DAEMON");
    // A variable that is set but empty counts as unset.
    return daemon && *daemon ? daemon : "dbus-daemon";
}

std::string simulator_control_policy(const std::string &user)
{
    return "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n"
           "  <policy user=\"" + escaped(user) + "\">\n"
           "    <allow send_destination=\"com.vexa.Streamer\"\n"
           "           send_interface=\"org.quorvale.Simulator.Control\"/>\n"
           "  </policy>\n"
           "</busconfig>\n";
}

} // namespace qv::bus
