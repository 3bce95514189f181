/*
 * Keeps one table of the keys an action file may use and derives two things from it: warnings
 * about a parsed file and a Markdown reference of the keys. For the warnings, a checker walks each
 * action's setup, parameter and start tables, looks each key up, and reports it as unknown,
 * ignored for the buffer type, or badly valued, with a guess at what was meant where one is close.
 * It then tests the start times in the action's script against the window a one-shot action
 * accepts. The warnings come back ordered by line. Since both outputs read the same table, a
 * change to an entry alters the checks and the documentation together.
 */
#include "tools/workbench/key_reference.h"

#include <glib.h>

#include <algorithm>
#include <array>
#include <cstdint>


namespace qv::workbench {

namespace {

// These texts fill the "read by" column of the Markdown reference; the checks here do not look at
// them, so rewording one changes documentation only.
const char kPlugin[] = "plugin";
const char kService[] = "buffer service";
const char kPluginRemoved[] = "plugin (removed before the buffer service)";
const char kPluginThenService[] = "plugin, then the buffer service";
const char kSetByPlugin[] = "plugin (sets it)";

// Entries are positional: section, key, reader, value form, allowed values, otherwise, kinds,
// ignored, aliases, description. The texts are fragments of longer sentences: "otherwise" follows
// both "it " and "Any other value ", so it starts with a verb and has no full stop; "ignored"
// follows "ignored for buffer type 'X': ". The order of entries matters too: it is the row order
// of the Markdown tables and decides between equally good suggestions.
std::vector<KeyInfo> build_reference()
{
    using S = KeySection;
    using F = ValueForm;
    // Shared by username and password, whose kinds are kNetwork: the reason a warning gives when
    // either key stands in an action of another buffer type.
    const std::string upload = "the buffer service does not upload for this buffer type";
    return {
        // The configuration node's tags.
        {S::Tag, "plugin", kPlugin, F::Any, {}, "", kEveryKind, "", {},
         "Required tag; only its presence counts (default: quorvale)."},
        {S::Tag, "sofile", kPlugin, F::Any, {}, "", kEveryKind, "", {},
         "Required tag; only its presence counts (default: libquorvale_action.so)."},
        {S::Tag, "buffertype", kPluginThenService, F::Any, {}, "", kEveryKind, "", {},
         "Required tag: the buffer type. The plugin and the service test it by case-sensitive "
         "substring: \"SFTP\", \"FTP\", \"SMTP\", \"HTTP\" (\"HTTPS\" too) or \"Storage\"; the "
         "service refuses any other type."},

        // Setup parameters.
        {S::Setup, "SETUP_PARAMETER_ACTION_TYPE", kPlugin, F::OneOf, {"continuous", "one_shot"},
         "runs as a continuous action that never gets its buffer on demand", kEveryKind, "",
         {"action_type", "type"},
         "Required by the plugin; the workbench gives \"continuous\" when the file does not. "
         "\"one_shot\" accepts only start times inside the pre-buffer window."},
        {S::Setup, "SETUP_PARAMETER_ACTION_NAME", kPlugin, F::Any, {}, "", kEveryKind, "",
         {"name", "action_name"},
         "Becomes the client parameter \"name\" (default: the action's name)."},
        {S::Setup, "SETUP_PARAMETER_ACTION_SECONDARY", kPlugin, F::Any, {}, "", kEveryKind, "",
         {"secondary"}, "Only its presence counts: with TFAIL it sets \"latency\"."},
        {S::Setup, "SETUP_PARAMETER_ACTION_TFAIL", kPlugin, F::Number, {}, "", kEveryKind, "",
         {"tfail"},
         "Whole seconds; with SECONDARY, \"latency\" is 1000 times (TFAIL + 1) ms. Not a "
         "number counts as 0."},

        // Parameters: the upload targets.
        {S::Parameter, "host", kPluginRemoved, F::Any, {}, "", kFtp | kSftp | kSmtp,
         "only FTP, SFTP and SMTP targets are built from it",
         {"server", "hostname", "smtp_host", "smtp_server", "ftp_host", "address"},
         "The server's host; goes into \"upload_url\". An IPv6 address is written in "
         "brackets (fd00::5: ftp://[fd00::5]:21/); one already in brackets, an IPv4 address "
         "and a host name as given."},
        {S::Parameter, "port", kPluginRemoved, F::Number, {}, "", kFtp | kSftp | kSmtp,
         "only FTP, SFTP and SMTP targets are built from it", {"smtp_port", "ftp_port"},
         "The server's port; goes into \"upload_url\"."},
        {S::Parameter, "upload_path", kPluginRemoved, F::Any, {}, "", kFtp | kSftp | kStorage,
         "only FTP and SFTP targets and network shares have a directory", {"path", "directory"},
         "FTP, SFTP: the directory on the server (SFTP: under ~/ unless it starts with /). "
         "Storage with share_id: the directory on the share."},
        {S::Parameter, "create_folder", kPluginThenService, F::Any, {}, "", kFtp | kSftp,
         "only FTP and SFTP make directories", {"create_dirs", "mkdir"},
         "Any value, \"0\" included, asks for \"create_dirs\" = \"1\"."},
        {S::Parameter, "ssh_public_key", kPluginRemoved, F::Any, {}, "", kSftp,
         "only SFTP targets use keys", {}, "Removed by the plugin for SFTP."},
        {S::Parameter, "ssh_private_key", kPluginRemoved, F::Any, {}, "", kSftp,
         "only SFTP targets use keys", {"private_key", "ssh_key"},
         "Removed by the plugin for SFTP."},
        {S::Parameter, "ssh_private_key_passphrase", kPluginRemoved, F::Any, {}, "", kSftp,
         "only SFTP targets use keys", {"passphrase"}, "Removed by the plugin for SFTP."},
        {S::Parameter, "temporary", kPluginRemoved, F::Any, {}, "", kSftp,
         "only SFTP targets use it", {}, "Removed by the plugin for SFTP."},
        {S::Parameter, "pop_host", kPluginRemoved, F::Any, {}, "", kSmtp,
         "only mail targets have a POP server", {"pop_server", "pop3_host"},
         "The POP server; goes into \"pop_url\" (pop3://), an IPv6 address in brackets "
         "(pop3://[fd00::9]:995)."},
        {S::Parameter, "pop_port", kPluginRemoved, F::Number, {}, "", kSmtp,
         "only mail targets have a POP server", {"pop3_port"},
         "The POP server's port; goes into \"pop_url\"."},
        {S::Parameter, "encryption", kPluginRemoved, F::OneOf, {"ssl", "tls"},
         "sends in the clear (smtp://, \"use_ssl\" 0)", kSmtp, "only mail targets read it",
         {"ssl", "tls", "security", "use_tls"},
         "\"ssl\": smtps:// and \"use_ssl\" 1; \"tls\": smtp:// and \"use_ssl\" 1; left out: "
         "smtp:// and \"use_ssl\" 0. Case-sensitive."},
        {S::Parameter, "email_to", kPluginThenService, F::Any, {}, "", kSmtp,
         "only mail targets have recipients", {"to", "recipients", "mail_to", "recipient"},
         "Recipients separated by \",\" or \";\"; the plugin joins them with \",\", the last "
         "one first."},
        {S::Parameter, "images_per_mail", kPluginRemoved, F::Number, {}, "", kSmtp,
         "only mail targets send mails", {"num_files", "images"},
         "Moves to \"num_files\"."},
        {S::Parameter, "email_from", kService, F::Any, {}, "", kSmtp,
         "only mail targets have a sender", {"from", "sender", "mail_from"},
         "The sender's address."},
        {S::Parameter, "username", kService, F::Any, {}, "", kNetwork, upload,
         {"user", "login", "user_name"}, "The account on the server."},
        {S::Parameter, "password", kService, F::Any, {}, "", kNetwork, upload,
         {"pass", "passwd", "secret"}, "The account's password; masked in all output."},
        {S::Parameter, "upload_url", kService, F::Any, {}, "", kStorage | kHttp,
         "the plugin builds it from host, port and upload_path (replacing the file's)",
         {"url", "target"},
         "HTTP, HTTPS: the target URL. Storage: a file:// directory, when there is no "
         "storage_id."},
        {S::Parameter, "validate_server_cert", kPluginRemoved, F::OneOf, {"0", "1"},
         "does not validate", kNetwork, "only uploads have a server certificate",
         {"verify", "validate_cert", "check_cert"},
         "\"1\": the plugin passes the device's certificate set as \"ca_path\"."},

        // Parameters: storage.
        {S::Parameter, "storage_id", kPluginThenService, F::Name, {}, "", kEveryKind, "",
         {"storage", "disk", "storage_name"},
         "A local storage: the plugin follows it; the service delivers into its directory. "
         "Not with share_id."},
        {S::Parameter, "share_id", kPluginRemoved, F::Name, {}, "", kEveryKind, "",
         {"share", "network_share"},
         "A network share: the plugin follows it and replaces \"upload_url\" once it is "
         "mounted. Not with storage_id."},

        // Parameters: recording.
        {S::Parameter, "pre_duration", kPluginThenService, F::Number, {}, "", kEveryKind, "",
         {"pre", "prebuffer", "pre_buffer"},
         "Milliseconds recorded before the start time; one-shot: the pre-buffer window."},
        {S::Parameter, "post_duration", kPluginThenService, F::Number, {}, "", kEveryKind, "",
         {"post", "postbuffer", "post_buffer"},
         "Milliseconds recorded after the end; one-shot actions need it or pre_duration "
         "other than \"0\"."},

        // Parameters the plugin sets itself.
        {S::Parameter, "latency", kSetByPlugin, F::Any, {}, "", kNoKind,
         "the plugin sets it from SECONDARY and TFAIL", {}, "Set by the plugin."},
        {S::Parameter, "as_long_as_active", kSetByPlugin, F::Any, {}, "", kNoKind,
         "the plugin sets it from SETUP_PARAMETER_ACTION_TYPE", {}, "Set by the plugin."},
        {S::Parameter, "name", kSetByPlugin, F::Any, {}, "", kNoKind,
         "the plugin sets it from SETUP_PARAMETER_ACTION_NAME", {}, "Set by the plugin."},
        {S::Parameter, "ca_path", kSetByPlugin, F::Any, {}, "", kNoKind,
         "the plugin sets it from the certificate store (validate_server_cert)", {},
         "Set by the plugin."},
        {S::Parameter, "timeout", kSetByPlugin, F::Number, {}, "", kStorage,
         "the plugin sets \"60\" for FTP, SFTP, SMTP and HTTP", {},
         "Set by the plugin for uploads; passed on for Storage."},
        {S::Parameter, "create_dirs", kSetByPlugin, F::Any, {}, "", kNoKind,
         "the plugin sets it from create_folder", {}, "Set by the plugin."},
        {S::Parameter, "num_files", kSetByPlugin, F::Any, {}, "", kNoKind,
         "the plugin sets it from images_per_mail", {}, "Set by the plugin."},
        {S::Parameter, "pop_url", kSetByPlugin, F::Any, {}, "", kNoKind,
         "the plugin sets it from pop_host and pop_port", {}, "Set by the plugin."},
        {S::Parameter, "use_ssl", kSetByPlugin, F::Any, {}, "", kNoKind,
         "the plugin sets it from encryption", {}, "Set by the plugin."},

        // Start parameters.
        {S::Start, "START_PARAMETER_ACTION_START_TIMESTAMP", kPlugin, F::Timestamp, {}, "",
         kEveryKind, "", {"start_time", "timestamp"},
         "ISO 8601; the start time, removed before PlayAt (default: now). The step "
         "`start TIME` sets it."},
    };
}

// The first word of a group's name in the file; the checker appends the action's name, as in
// "parameters door", to look up the line of a key. A spelling that differs from the file's groups
// would make each lookup miss and the warning fall back to the action's own line.
const char *section_group(KeySection section)
{
    switch (section) {
    case KeySection::Tag: return "action";
    case KeySection::Setup: return "setup";
    case KeySection::Parameter: return "parameters";
    case KeySection::Start: return "start";
    }
    return "";
}

// ASCII only and independent of the locale, so bytes of UTF-8 characters pass unchanged.
std::string lower(std::string_view s)
{
    std::string out(s);
    for (char &c : out)
        c = g_ascii_tolower(c);
    return out;
}

// Case and '-' against '_' count as half a mistake: distance on a folded
// form first.
size_t hint_distance(std::string_view typed, std::string_view known)
{
    // After folding, "Upload-Path" and "upload_path" are equal and the distance is 0, which is
    // also how an alias counts as an exact match. Real typing errors keep their full distance.
    std::string a = lower(typed), b = lower(known);
    std::replace(a.begin(), a.end(), '-', '_');
    std::replace(b.begin(), b.end(), '-', '_');
    return edit_distance(a, b);
}

// The match is exact, case included: "Host" is not found and goes on to the suggestion search. The
// section is part of the match because a word can mean different things in two sections: "name" is
// a parameter, but a mere alias among the setup keys. The pointer refers to the static table and
// stays valid after the call.
const KeyInfo *find_key(KeySection section, std::string_view key)
{
    for (const KeyInfo &info : key_reference())
        if (info.section == section && info.key == key)
            return &info;
    return nullptr;
}

// The known key nearest to an unknown one: exact aliases first, then the
// smallest distance, keys of the buffer kind before others; none when
// nothing is close.
const KeyInfo *nearest_key(KeySection section, std::string_view typed, KindSet kind)
{
    const KeyInfo *best = nullptr;
    size_t best_score = SIZE_MAX;
    for (const KeyInfo &info : key_reference()) {
        if (info.section != section)
            continue;
        size_t distance = hint_distance(typed, info.key);
        // An alias counts only when it equals the typed word after folding, and then brings the
        // distance to 0; a near miss on an alias becomes SIZE_MAX and leaves the distance to the
        // key itself in force. So "smtp-port" leads to "port" through its alias "smtp_port".
        for (const std::string &alias : info.aliases)
            distance = std::min(distance, hint_distance(typed, alias) == 0 ? 0 : SIZE_MAX);
        // Up to two edits are accepted for short words and a third of the length for longer ones:
        // 5 typed characters allow 2, 12 allow 4. Beyond that a suggestion would be noise.
        const size_t limit = std::max<size_t>(2, typed.size() / 3);
        if (distance > limit)
            continue;
        // Doubling the distance leaves room for one point that only breaks ties. At distance 1, a
        // key for this buffer type scores 2 and one for another type 3, yet both beat a key at
        // distance 2, which scores at least 4.
        const size_t score = distance * 2 + ((info.kinds & kind) ? 0 : 1);
        // Strictly less, so of equal scores the entry that comes first in the table wins.
        if (score < best_score) {
            best_score = score;
            best = &info;
        }
    }
    return best;
}

// Containment in either direction is tried before distance, because a longer word can hold the
// right value and still be many edits away. The first listed value that fits wins. The comparison
// lowers only the typed text, so it relies on the table's values being lower case.
std::string nearest_value(const KeyInfo &info, std::string_view typed)
{
    std::string best;
    size_t best_distance = SIZE_MAX;
    const std::string folded = lower(typed);
    for (const std::string &v : info.values)
        if (folded.find(v) != std::string::npos || v.find(folded) != std::string::npos)
            return v; // "starttls" for "tls"
    // Reached when neither text contains the other, for example "one-shot": the hyphen defeats the
    // search above, but the folded distance to "one_shot" is 0.
    for (const std::string &v : info.values)
        if (const size_t d = hint_distance(typed, v); d < best_distance) {
            best_distance = d;
            best = v;
        }
    // The limit is looser than for keys, half the typed length but at least 2, since there are few
    // values to confuse. An empty result means no suggestion.
    return best_distance <= std::max<size_t>(2, typed.size() / 2) ? best : "";
}

std::string joined(const std::vector<std::string> &words)
{
    std::string out;
    for (const std::string &w : words)
        out += (out.empty() ? "" : ", ") + w;
    return out;
}

// Digits only: an empty value, a sign, a blank or a decimal point fails, so "-5" and "1.5" are
// reported. Size is not checked.
bool is_number(std::string_view v)
{
    return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) { return g_ascii_isdigit(c); });
}

// The UTC zone is the default for a text without one; with no default zone GLib refuses such a
// text, and "2026-01-31T12:00:00" would be reported as malformed.
bool is_timestamp(const std::string &v)
{
    g_autoptr(GTimeZone) utc = g_time_zone_new_utc();
    g_autoptr(GDateTime) t = g_date_time_new_from_iso8601(v.c_str(), utc);
    return t != nullptr;
}

// What is wrong with a value, or nothing; *hint: the value likely meant.
std::string value_problem(const KeyInfo &info, const std::string &value, std::string *hint)
{
    // Only the OneOf case writes to the hint, so the caller passes in an empty string and can hand
    // it on whatever the form. There is no default label, which lets a compiler point out a new
    // form that has no case here.
    switch (info.form) {
    case ValueForm::Any:
        return "";
    case ValueForm::OneOf: {
        if (std::find(info.values.begin(), info.values.end(), value) != info.values.end())
            return "";
        std::string text = "'" + value + "' is not one of " + joined(info.values);
        if (!info.otherwise.empty())
            text += ": it " + info.otherwise;
        *hint = nearest_value(info, value);
        if (!hint->empty())
            text += " (did you mean '" + *hint + "'?)";
        return text;
    }
    case ValueForm::Number:
        return is_number(value) ? "" : "'" + value + "' is not a decimal number";
    case ValueForm::Name:
        return plain_name_problem(value);
    case ValueForm::Timestamp:
        return is_timestamp(value) ? ""
                                   : "'" + value + "' is not an ISO 8601 date and time "
                                                   "(2026-01-31T12:00:00Z)";
    }
    return "";
}

// Collects the warnings of one file. It keeps a reference to the file, which must outlive it, and
// is meant for a single run, since run hands the collected list away.
class Checker {
  public:
    explicit Checker(const ActionFile &file) : file_(file) {}

    std::vector<KeyWarning> run()
    {
        for (const ActionDef &def : file_.actions) {
            const sim::BufferKind kind = sim::buffer_kind(def.buffer_type);
            if (kind == sim::BufferKind::Unknown)
                warn(def, KeySection::Tag, "buffertype", def.buffer_type,
                     "'" + def.buffer_type +
                         "' contains none of SFTP, FTP, SMTP, HTTP, Storage (case-sensitive): "
                         "the buffer service refuses it");
            check_table(def, KeySection::Setup, def.setup, kind);
            check_table(def, KeySection::Parameter, def.parameters, kind);
            check_table(def, KeySection::Start, def.start, kind);
            check_script(def);
            if (def.parameter("storage_id") && def.parameter("share_id"))
                warn(def, KeySection::Parameter, "share_id", *def.parameter("share_id"),
                     "both storage_id and share_id: the plugin follows neither");
        }
        // Warnings are gathered action by action and table by table, so they need sorting to
        // follow the file. The sort is stable because several can share a line, such as those on
        // the steps of one script, and these should stay in the order they were found.
        std::stable_sort(warnings_.begin(), warnings_.end(),
                         [](const KeyWarning &a, const KeyWarning &b) { return a.line < b.line; });
        // A member is not moved implicitly on return; without std::move the whole list would be
        // copied. Afterwards the checker's own list is no longer usable as a result.
        return std::move(warnings_);
    }

  private:
    // Each entry yields at most one warning, the most basic one: an unknown key has no form to
    // test, and a key that is ignored anyway needs no complaint about its value.
    void check_table(const ActionDef &def, KeySection section, const Table &table,
                     sim::BufferKind kind)
    {
        const KindSet bit = kind_bit(kind);
        for (const auto &[key, value] : table) {
            const KeyInfo *info = find_key(section, key);
            if (!info) {
                std::string text = "unknown key: neither the plugin nor the buffer service reads it";
                std::string hint;
                if (const KeyInfo *near = nearest_key(section, key, bit)) {
                    hint = near->key;
                    text += " (did you mean '" + hint + "'?)";
                }
                warn(def, section, key, value, text, hint);
                continue;
            }
            // With an unknown buffer type this test is skipped, as there is no kind to judge by
            // and the type itself has already been reported; the values are still checked. Keys
            // with kNoKind are ignored whatever the type, so their message leaves the type out.
            if (kind != sim::BufferKind::Unknown && !(info->kinds & bit)) {
                warn(def, section, key, value,
                     (info->kinds == kNoKind ? "ignored: " : "ignored for buffer type '" +
                                                                def.buffer_type + "': ") +
                         info->ignored);
                continue;
            }
            std::string hint;
            if (const std::string problem = value_problem(*info, value, &hint); !problem.empty())
                warn(def, section, key, value, problem, hint);
        }
    }

    void check_script(const ActionDef &def)
    {
        // Empty unless the action is one-shot. Malformed times are reported for both kinds of
        // action, which is why the window is not tested until the end of the loop body.
        const std::optional<long long> window = one_shot_window(def);
        for (const ScriptLine &line : def.script) {
            if (line.step.kind != StepKind::Start || line.step.argument.empty())
                continue;
            const std::string &time = line.step.argument;
            const std::string step =
                "step " + std::to_string(line.index) + " '" + line.step.text + "': ";
            // Covers now, now-N and now+N; for these the offset is known without reading the
            // clock. Anything else is tried as an ISO 8601 time below.
            std::optional<double> ahead = start_offset(time); // seconds after now
            if (!ahead) {
                g_autoptr(GTimeZone) utc = g_time_zone_new_utc();
                g_autoptr(GDateTime) at = g_date_time_new_from_iso8601(time.c_str(), utc);
                if (!at) {
                    warn_step(def, line, step + "'" + time +
                                             "' is not an ISO 8601 date and time "
                                             "(2026-01-31T12:00:00Z) nor now, now-N or now+N: the "
                                             "plugin gets it as written",
                              true);
                    continue;
                }
                // The difference is given in microseconds, the step's time minus the present: a
                // time 90 s ago gives -90.0. The clock is read during the check, while the step
                // runs later.
                g_autoptr(GDateTime) now = g_date_time_new_now_utc();
                // A time in the future may yet fall inside; one in the past only ages.
                const double seconds = static_cast<double>(g_date_time_difference(at, now)) / 1e6;
                if (seconds > 0)
                    continue;
                ahead = seconds;
            }
            // With pre_duration 5000 and the default latency the window is 6 s. The test below
            // then accepts now-7, since -7 is not less than -7, and reports now-8; on the other
            // side now+1 is already outside.
            if (!window)
                continue;
            // Whole seconds are compared: after now by a second or more, or
            // more than the window and a second before it, is outside.
            if (*ahead >= 1 || *ahead < -static_cast<double>(*window + 1))
                warn_step(def, line,
                          step + "a one-shot action takes start times from " +
                              std::to_string(*window) +
                              " s before now (pre_duration plus latency) to now: this one is "
                              "outside, so START succeeds and nothing is recorded",
                          false);
        }
    }

    // Step warnings are filed under the script key of the action group, so they point at the line
    // where the script is given and the message itself names the step.
    void warn_step(const ActionDef &def, const ScriptLine &line, const std::string &what,
                   bool strict)
    {
        warn(def, KeySection::Tag, "script", line.step.text, what);
        // Changes the warning that warn has just appended; nothing may be added between the two
        // statements, or the flag would land on another entry.
        warnings_.back().strict = strict;
    }

    // Builds the message in the form "PATH:LINE: [parameters door] port: what is wrong". The
    // group, key, value and hint are also stored separately, so a caller need not parse the text.
    void warn(const ActionDef &def, KeySection section, const std::string &key,
              const std::string &value, const std::string &what, const std::string &hint = {})
    {
        const std::string group = section == KeySection::Tag
                                      ? "action " + def.name
                                      : std::string(section_group(section)) + " " + def.name;
        int line = file_.lines.key_line(group, key);
        if (line == 0)
            line = def.line;
        warnings_.push_back({line,
                             file_.path + ":" + std::to_string(line) + ": [" + group + "] " + key +
                                 ": " + what,
                             group, key, value, hint});
    }

    const ActionFile &file_;
    std::vector<KeyWarning> warnings_;
};

// The two special sets are tested first so that they read as words instead of a list or an empty
// cell. The rest are listed in the fixed order below, whatever order the entry names them in: port
// gives "FTP, SFTP, SMTP". A new buffer kind has to be added to this list to show up.
std::string kinds_text(KindSet kinds)
{
    if (kinds == kEveryKind)
        return "all";
    if (kinds == kNoKind)
        return "none (set by the plugin)";
    std::string out;
    for (sim::BufferKind k : {sim::BufferKind::Storage, sim::BufferKind::Ftp, sim::BufferKind::Sftp,
                              sim::BufferKind::Smtp, sim::BufferKind::Http})
        if (kinds & kind_bit(k))
            out += (out.empty() ? "" : ", ") + kind_name(k);
    return out;
}

// The text for the "values" column. OneOf values are put in backquotes because they are to be
// typed literally; the other forms are described in words.
std::string values_text(const KeyInfo &info)
{
    switch (info.form) {
    case ValueForm::Any: return "any";
    case ValueForm::OneOf: {
        std::string out;
        for (const std::string &v : info.values)
            out += (out.empty() ? "" : ", ") + ("`" + v + "`");
        return out;
    }
    case ValueForm::Number: return "decimal number";
    case ValueForm::Name: return "plain name";
    case ValueForm::Timestamp: return "ISO 8601";
    }
    return "";
}

} // namespace

// Built on the first call and kept until the program ends. The searches above return pointers into
// this vector, so it must not be rebuilt or changed.
const std::vector<KeyInfo> &key_reference()
{
    static const std::vector<KeyInfo> reference = build_reference();
    return reference;
}

std::string kind_name(sim::BufferKind kind)
{
    switch (kind) {
    case sim::BufferKind::Storage: return "Storage";
    case sim::BufferKind::Ftp: return "FTP";
    case sim::BufferKind::Sftp: return "SFTP";
    case sim::BufferKind::Smtp: return "SMTP";
    case sim::BufferKind::Http: return "HTTP";
    case sim::BufferKind::Unknown: break;
    }
    return "unknown";
}

// Levenshtein distance: the least number of inserted, deleted or replaced bytes, so two swapped
// letters cost 2. It is case-sensitive; folding is left to the caller. If one text is empty the
// result is the length of the other.
size_t edit_distance(std::string_view a, std::string_view b)
{
    // One row is enough instead of a full matrix. Before round i, row[j] is the distance from the
    // first i-1 bytes of a to the first j of b; at the start that is j insertions.
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diagonal = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is saved before it is overwritten, because the next column needs it
            // as its diagonal. For "ab" and "b" the last cell goes from 1 to 1: the b's match, so
            // the diagonal 1 is taken at no cost.
            const size_t above = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] != b[j - 1])});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// The window in whole seconds before now, or nothing when the type is absent or not "one_shot".
// For pre_duration "2500", SECONDARY present and TFAIL "3" it is 2 + (3 + 1) = 6.
std::optional<long long> one_shot_window(const ActionDef &def)
{
    auto setup = [&](std::string_view key) -> const std::string * {
        for (const auto &[k, v] : def.setup)
            if (k == key)
                return &v;
        return nullptr;
    };
    const std::string *type = setup("SETUP_PARAMETER_ACTION_TYPE");
    if (!type || *type != "one_shot")
        return std::nullopt;
    // As the plugin computes them: whole seconds of pre_duration, and a
    // latency of 1 s, or TFAIL + 1 s for a secondary action.
    const std::string *pre = def.parameter("pre_duration");
    // The milliseconds are cut to 32 bits before the division, so 4294968296 wraps to 1000 and
    // gives 1 s. The division drops the remainder: 2500 gives 2 and 999 gives 0. Text that is not
    // a number counts as 0.
    const long long pre_s =
        pre ? static_cast<long long>(static_cast<guint32>(g_ascii_strtoll(pre->c_str(), nullptr, 10)) /
                                     1000)
            : 0;
    const std::string *tfail = setup("SETUP_PARAMETER_ACTION_TFAIL");
    // SECONDARY matters by its presence, not its value, and TFAIL has no effect without it. A
    // TFAIL that is not a number reads as 0, which gives the same 1 s as the default.
    const long long latency_s = setup("SETUP_PARAMETER_ACTION_SECONDARY") && tfail
                                    ? g_ascii_strtoll(tfail->c_str(), nullptr, 10) + 1
                                    : 1;
    return pre_s + latency_s;
}

// Accepts a value that can be a single path component: not empty, not "." or "..", and without a
// slash. Dots inside a name, as in "disk.1", are fine. An empty result means there is no problem.
std::string plain_name_problem(std::string_view value)
{
    if (value.empty() || value == "." || value == ".." || value.find('/') != std::string_view::npos)
        return "'" + std::string(value) + "' is not a plain name";
    return {};
}

std::vector<KeyWarning> check_keys(const ActionFile &file)
{
    return Checker(file).run();
}

std::string key_reference_markdown()
{
    struct Part {
        KeySection section;
        const char *title;
        const char *intro;
    };
    // The order here is the order of the chapters. A section without an entry in this list would
    // have its keys checked but left out of the reference.
    const std::array<Part, 4> parts = {{
        {KeySection::Tag, "Tags of the configuration node (`[action NAME]`)",
         "Besides them `[action NAME]` holds `conditions`, `event` and `script`."},
        {KeySection::Setup, "Setup parameters (`[setup NAME]`)", ""},
        {KeySection::Parameter, "Parameters (`[parameters NAME]`)",
         "Parameters pass through to the buffer service (\"Create\", \"Validate\") unless the "
         "plugin removes or sets them. Buffer types: the kinds that read the key; for the "
         "others it is ignored, and a check says so."},
        {KeySection::Start, "Start parameters (`[start NAME]`)",
         "Every other start parameter goes to \"PlayAt\" unchanged."},
    }};
    std::string out;
    for (const Part &part : parts) {
        out += std::string("### ") + part.title + "\n\n";
        if (*part.intro)
            out += std::string(part.intro) + "\n\n";
        out += "| key | read by | values | buffer types | what it does |\n"
               "|---|---|---|---|---|\n";
        for (const KeyInfo &info : key_reference()) {
            if (info.section != part.section)
                continue;
            // The consequence of a wrong value is added from the same field the warnings use, so
            // an entry's description need not repeat it. Cells are written unescaped: a "|" or a
            // line break in a table text would break the row.
            std::string description = info.description;
            if (!info.otherwise.empty())
                description += " Any other value " + info.otherwise + ".";
            out += "| `" + info.key + "` | " + info.read_by + " | " + values_text(info) + " | " +
                   kinds_text(info.kinds) + " | " + description + " |\n";
        }
        // The blank line ends the Markdown table, so that the next heading is not taken for
        // another row.
        out += "\n";
    }
    return out;
}

} // namespace qv::workbench
