// An action's configuration: checks the configuration node and setup
// parameters and builds the client parameter table.
#include "config/create.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/errors.h"
#include "base/table_access.h"
#include "base/utf8_text.h"
#include "config/upload_target.h"

namespace qv {

namespace {

constexpr const char *kActionType = "SETUP_PARAMETER_ACTION_TYPE";
constexpr const char *kActionName = "SETUP_PARAMETER_ACTION_NAME";
constexpr const char *kActionSecondary = "SETUP_PARAMETER_ACTION_SECONDARY";
constexpr const char *kActionTfail = "SETUP_PARAMETER_ACTION_TFAIL";

struct ListCellsFree {
    void operator()(GList *l) const noexcept { g_list_free(l); }
};
using TagList = std::unique_ptr<GList, ListCellsFree>;

// The precondition line as GLib's return-if-fail prints it in C: the plain
// function name, not a C++ signature.
void precondition_failed(const char *expression)
{
    // This only logs the critical and comes back, so the caller has to return false itself, with
    // error left unset.
    g_return_if_fail_warning(nullptr, "plugin_create", expression);
}

// A tag without text counts as missing: nothing could be read from it.
bool require_tag(ConfigNode *config, const char *name, GError **error)
{
    // read_action_setup later reads the text of "buffertype" without testing it again and relies
    // on this check for that.
    ConfigTag *tag = config_find_tag(config, name);
    if (tag && tag->text)
        return true;
    g_set_error(error, action_error_domain(), kCorruptConfig,
                "Corrupt plugin configuration, could not find <%s> xml tag", name);
    return false;
}

// 1000, or 1000 times (TFAIL + 1) for a secondary action; kept within 32 bits.
gint32 latency_ms(const char *secondary, const char *tfail)
{
    if (!secondary || !tfail)
        return 1000;
    // Text that does not begin with a number reads as 0 and so gives 1000, the same as no TFAIL at
    // all.
    const long v = strtol(tfail, nullptr, 10);
    // The first clamp keeps the product well inside 64 bits, the second brings it back to 32. "5"
    // gives 5 * 1000 + 1000 = 6000; "3000000" gives 3000001000, which is cut to 2147483647.
    const gint64 latency = CLAMP(static_cast<gint64>(v), G_MININT32, G_MAXINT32) * 1000 + 1000;
    return static_cast<gint32>(CLAMP(latency, G_MININT32, G_MAXINT32));
}

void copy_parameters(GHashTable *from, GHashTable *to)
{
    GHashTableIter it;
    gpointer key, value;
    g_hash_table_iter_init(&it, from);
    while (g_hash_table_iter_next(&it, &key, &value)) {
        const auto *k = static_cast<const char *>(key);
        const auto *v = static_cast<const char *>(value);
        // Empty values are dropped here, so a parameter the host passes as "" looks absent to
        // every later lookup in the table. table_set stores copies, which leaves the host's table
        // independent of ours.
        if (k && *k && v && *v)
            table_set(to, k, v);
    }
}

// A share's upload directory is joined below its mount path: a ".."
// segment would lead the service out of the share. With a storage id as
// well no tracker is made, and the directory goes nowhere.
bool check_share_upload_path(GHashTable *table, GError **error)
{
    const char *path = table_get(table, "upload_path");
    // For the FTP types the path is already gone from the table, moved into "upload_url" by
    // translate_ftp_target, so they pass here.
    if (!table_get(table, "share_id") || table_get(table, "storage_id") || !path)
        return true;
    g_auto(GStrv) segments = g_strsplit(path, "/", -1);
    // Whole segments are compared: "a/../b" is refused, while "a..b/c" is an ordinary name and
    // passes.
    for (char **s = segments; *s; ++s) {
        if (strcmp(*s, "..") == 0) {
            // The path has not been checked for UTF-8 yet at this point, hence the escaping in the
            // message.
            g_set_error(error, action_error_domain(), kCorruptConfig,
                        "The parameter \"upload_path\" must not leave the share: \"%s\"",
                        escape_invalid_utf8(path).c_str());
            return false;
        }
    }
    return check_string_utf8("parameter \"upload_path\"", path, kCorruptConfig, error);
}

} // namespace

// Fills setup step by step, so after a false return it may be partly filled and must not be used.
// The order matters: the host's parameters are copied first, and the values derived here then
// replace any of the same name.
bool read_action_setup(ConfigNode *config, GHashTable *parameters, GHashTable *setup_parameters,
                       GList *conditions, Expression *event_expression, ActionSetup &setup,
                       GError **error)
{
    if (!setup_parameters) {
        precondition_failed("setup_parameters != NULL");
        return false;
    }
    if (!parameters) {
        precondition_failed("parameters != NULL");
        return false;
    }
    // A null node gives an empty list and fails the count below with "got 0", before any tag is
    // looked up in it.
    TagList tags(config ? config_list_tags(config) : nullptr);
    const guint count = g_list_length(tags.get());
    if (count != 3) {
        g_set_error(error, action_error_domain(), kCorruptConfig,
                    "Corrupt plugin configuration, expected 3 xml tags and got %d",
                    static_cast<int>(count));
        return false;
    }
    // Evaluation stops at the first missing tag, so error is set at most once.
    if (!require_tag(config, "plugin", error) || !require_tag(config, "sofile", error) ||
        !require_tag(config, "buffertype", error))
        return false;
    setup.buffer_type = dup(config_find_tag(config, "buffertype")->text);
    const char *buffer_type = setup.buffer_type.get();

    const char *action_type = table_get(setup_parameters, kActionType);
    if (!action_type) {
        precondition_failed("action_type != NULL");
        return false;
    }
    const char *action_name = table_get(setup_parameters, kActionName);
    const char *secondary = table_get(setup_parameters, kActionSecondary);
    const char *tfail = table_get(setup_parameters, kActionTfail);

    setup.buffer_on_demand = buffer_on_demand_rule(action_type, conditions, event_expression);
    setup.client_params = new_string_table();
    GHashTable *table = setup.client_params.get();

    copy_parameters(parameters, table);
    // Only "1" turns validation on; any other value turns it off, and a missing one leaves the
    // default of false. The entry is then taken out, so the setting travels in setup and not in
    // the client parameters.
    if (const char *v = table_get(table, "validate_server_cert")) {
        setup.validate_server_cert = g_strcmp0(v, "1") == 0;
        g_hash_table_remove(table, "validate_server_cert");
    }
    // table_take hands the printed string to the table without another copy, so it must not be
    // freed here.
    table_take(table, "latency", g_strdup_printf("%d", latency_ms(secondary, tfail)));
    // "SFTP" contains "FTP", so this test catches both and the second one picks the variant.
    if (contains(buffer_type, "FTP"))
        translate_ftp_target(table, contains(buffer_type, "SFTP"));
    if (contains(buffer_type, "SMTP"))
        translate_smtp_target(table);
    // One match is enough, as each word sets the same value. A buffer type with none of these
    // words keeps whatever "timeout" the host passed.
    for (const char *word : {"FTP", "SFTP", "SMTP", "HTTP", "HTTPS"}) {
        if (contains(buffer_type, word)) {
            table_set(table, "timeout", "60");
            break;
        }
    }
    const bool one_shot = g_strcmp0(action_type, "one_shot") == 0;
    table_set(table, "as_long_as_active", one_shot ? "0" : "1");
    setup.as_long_as_active = !one_shot;
    if (action_name)
        table_set(table, "name", action_name);
    // Runs last because it must see the table after the target translation, with "upload_path"
    // present only where it is still a plain directory.
    return check_share_upload_path(table, error);
}

bool check_sendable(const char *buffer_type, GHashTable *client_params, GError **error)
{
    // The second check is skipped when the first fails, so error is never set twice.
    return check_string_utf8("buffer type", buffer_type, kCorruptConfig, error) &&
           check_table_utf8(client_params, kCorruptConfig, error);
}

} // namespace qv
