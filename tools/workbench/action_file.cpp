#include "tools/workbench/action_file.h"

#include <cerrno>
#include <cstdio>

#include <algorithm>
#include <array>
#include <memory>

#include "tools/workbench/key_file_lines.h"

namespace qv::workbench {

namespace {

constexpr char kSettingsGroup[] = "workbench";
// The name of a table group starts with one of these words; read_table picks the destination by
// it.
constexpr std::array<const char *, 3> kTableKinds = {"parameters", "setup", "start"};
constexpr std::array<const char *, 6> kActionKeys = {"plugin",     "sofile", "buffertype",
                                                     "conditions", "event",  "script"};
constexpr std::array<const char *, 2> kSettingsKeys = {"description", "deadline"};

struct KeyFileFree {
    void operator()(GKeyFile *k) const { g_key_file_unref(k); }
};
struct StrvFree {
    void operator()(char **v) const { g_strfreev(v); }
};

// Strips ASCII white space at both ends only: " start  => ok " becomes "start  => ok". Text that
// is all white space becomes empty.
std::string trim(std::string_view s)
{
    while (!s.empty() && g_ascii_isspace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && g_ascii_isspace(s.back()))
        s.remove_suffix(1);
    return std::string(s);
}

// The empty check is needed because all_of is true for an empty range. Spaces are refused.
bool is_action_name(std::string_view name)
{
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '_' || c == '-';
    });
}

// The separator is left out while the result is still empty, giving "description, deadline" for
// the settings keys.
template <size_t N> std::string joined(const std::array<const char *, N> &words)
{
    std::string out;
    for (const char *w : words)
        out += std::string(out.empty() ? "" : ", ") + w;
    return out;
}

class Reader {
  public:
    Reader(const std::string &path, std::string_view text) : path_(path)
    {
        const std::string problem = lines_.scan(text);
        if (!problem.empty())
            throw ActionFileError(path_ + ":" + problem, path_,
                                  static_cast<int>(g_ascii_strtoll(problem.c_str(), nullptr, 10)));
        g_autoptr(GError) error = nullptr;
        if (!g_key_file_load_from_data(keys_.get(), text.data(), text.size(), G_KEY_FILE_NONE,
                                       &error))
            throw ActionFileError(path_ + ": " + error->message, path_);
    }

    ActionFile read()
    {
        ActionFile file;
        file.path = path_;
        file.lines = lines_;
        gsize n = 0;
        std::unique_ptr<char *, StrvFree> groups(g_key_file_get_groups(keys_.get(), &n));
        // Actions first, in the order of the file, so that tables can name them.
        for (gsize i = 0; i < n; ++i) {
            const std::string group = groups.get()[i];
            if (group.starts_with("action "))
                file.actions.push_back(read_action(group, group.substr(7)));
        }
        for (gsize i = 0; i < n; ++i) {
            const std::string group = groups.get()[i];
            if (group == kSettingsGroup)
                read_settings(group, file);
            else if (!group.starts_with("action "))
                read_table(group, file);
        }
        if (file.actions.empty())
            throw ActionFileError(path_ + ": no [action NAME] group: the file describes no action",
                                  path_);
        return file;
    }

  private:
    [[noreturn]] void fail_group(const std::string &group, const std::string &what) const
    {
        const int line = lines_.group_line(group);
        throw ActionFileError(path_ + ":" + std::to_string(line) + ": [" + group + "] " + what,
                              path_, line, group);
    }
    [[noreturn]] void fail_key(const std::string &group, const std::string &key,
                               const std::string &what) const
    {
        const int line = lines_.key_line(group, key);
        throw ActionFileError(path_ + ":" + std::to_string(line) + ": [" + group + "] " + key +
                                  ": " + what,
                              path_, line, group, key);
    }

    std::vector<std::string> keys_of(const std::string &group) const
    {
        std::vector<std::string> out;
        gsize n = 0;
        std::unique_ptr<char *, StrvFree> keys(
            g_key_file_get_keys(keys_.get(), group.c_str(), &n, nullptr));
        for (gsize i = 0; i < n; ++i)
            out.emplace_back(keys.get()[i]);
        // GLib gives them in file order, which is what the tables keep.
        std::sort(out.begin(), out.end(), [&](const std::string &a, const std::string &b) {
            return lines_.key_line(group, a) < lines_.key_line(group, b);
        });
        return out;
    }

    // GLib returns null with an error set when the key is missing or its value cannot be decoded,
    // for example because of a bad escape. A key with nothing after "=" gives an empty string and
    // is no failure.
    std::string string(const std::string &group, const std::string &key) const
    {
        g_autoptr(GError) error = nullptr;
        g_autofree char *value =
            g_key_file_get_string(keys_.get(), group.c_str(), key.c_str(), &error);
        if (!value)
            fail_key(group, key, error->message);
        return value;
    }

    // GLib splits at ";", its default separator. Blank items are dropped, so "a; ;b;" gives "a"
    // and "b", and a trailing separator is harmless.
    std::vector<std::string> list(const std::string &group, const std::string &key) const
    {
        g_autoptr(GError) error = nullptr;
        gsize n = 0;
        std::unique_ptr<char *, StrvFree> items(
            g_key_file_get_string_list(keys_.get(), group.c_str(), key.c_str(), &n, &error));
        if (!items)
            fail_key(group, key, error->message);
        std::vector<std::string> out;
        for (gsize i = 0; i < n; ++i) {
            std::string item = trim(items.get()[i]);
            if (!item.empty())
                out.push_back(std::move(item));
        }
        return out;
    }

    // Topics are told apart by position, so a blank one stays absent and does not shift the rest:
    // "UserAlarm, , Pulse" sets topic0 and topic2 and leaves topic1 without a value.
    TopicList topics(const std::string &group, const std::string &key, const std::string &text,
                     const std::string &which) const
    {
        std::unique_ptr<char *, StrvFree> parts(g_strsplit(text.c_str(), ",", -1));
        const guint n = g_strv_length(parts.get());
        // Blank parts count as well: "a, b, c," splits into four and is refused. This bound also
        // keeps the index into t in range.
        if (n > 3)
            fail_key(group, key, which + " '" + text +
                                     "' has more than three topics (topic0, topic1, topic2)");
        std::array<std::optional<std::string>, 3> t;
        for (guint i = 0; i < n; ++i)
            if (std::string topic = trim(parts.get()[i]); !topic.empty())
                t[i] = topic;
        return {t[0], t[1], t[2]};
    }

    ActionDef read_action(const std::string &group, const std::string &name) const
    {
        if (!is_action_name(name))
            fail_group(group, "'" + name +
                                  "' is not an action name: use letters, digits, '_' and '-'");
        ActionDef def;
        def.name = name;
        def.line = lines_.group_line(group);
        // Unknown keys are looked for first, so a misspelt buffertype is reported as unknown at
        // its own line and not as missing.
        for (const std::string &key : keys_of(group)) {
            if (std::find(kActionKeys.begin(), kActionKeys.end(), key) == kActionKeys.end())
                fail_key(group, key, "unknown key; an action has " + joined(kActionKeys) +
                                         " (parameters go into [parameters " + name + "])");
        }
        // Tells an absent key from an empty one: without a plugin key the default tag stays, while
        // "plugin =" replaces it with an empty string.
        auto has = [&](const char *key) {
            return g_key_file_has_key(keys_.get(), group.c_str(), key, nullptr);
        };
        if (!has("buffertype"))
            fail_group(group, "has no buffertype: the configuration node needs its buffer type");
        def.buffer_type = string(group, "buffertype");
        if (def.buffer_type.empty())
            fail_key(group, "buffertype", "is empty");
        if (has("plugin"))
            def.plugin_tag = string(group, "plugin");
        if (has("sofile"))
            def.sofile_tag = string(group, "sofile");
        // Conditions are numbered from 1 after blank items are dropped, so in "A;;B" a message
        // about B says "condition 2".
        if (has("conditions")) {
            int n = 0;
            for (const std::string &c : list(group, "conditions"))
                def.conditions.push_back(
                    topics(group, "conditions", c, "condition " + std::to_string(++n)));
        }
        // Read as one string, so ";" does not separate here. An event key with an empty value
        // still gives an event, one with three absent topics; without the key there is none.
        if (has("event"))
            def.event = topics(group, "event", string(group, "event"), "the event");
        if (has("script")) {
            int index = 0;
            for (const std::string &text : list(group, "script")) {
                ++index;
                // The parser knows only the step's own text. All steps share the line of the
                // script key, so the message adds the position: in "init => ok; wait 300" the wait
                // is step 2.
                try {
                    def.script.push_back({parse_step(text), index});
                } catch (const StepError &e) {
                    fail_key(group, "script",
                             "step " + std::to_string(index) + " '" + text + "': " + e.what());
                }
            }
        }
        return def;
    }

    void read_settings(const std::string &group, ActionFile &file) const
    {
        for (const std::string &key : keys_of(group)) {
            if (key == "description") {
                file.description = string(group, key);
            } else if (key == "deadline") {
                try {
                    // Without this key the deadline keeps the 5000 ms that ActionFile starts with.
                    file.deadline_ms = parse_duration(string(group, key), "the deadline");
                } catch (const StepError &e) {
                    fail_key(group, key, e.what());
                }
            } else {
                fail_key(group, key, "unknown key; [workbench] has " + joined(kSettingsKeys));
            }
        }
    }

    void read_table(const std::string &group, ActionFile &file) const
    {
        // Splits at the first space: "setup lamp" gives kind "setup" and name "lamp". Without a
        // space the whole group becomes the kind, and the check below must throw before space + 1
        // is used, since npos + 1 wraps to 0.
        const size_t space = group.find(' ');
        const std::string kind = group.substr(0, space);
        if (space == std::string::npos ||
            std::find(kTableKinds.begin(), kTableKinds.end(), kind) == kTableKinds.end())
            fail_group(group, "is not a group of action files: they are [workbench], "
                              "[action NAME], [parameters NAME], [setup NAME] and [start NAME]");
        const std::string name = group.substr(space + 1);
        // The match is exact, so a second space in "setup  lamp" makes the name " lamp", which
        // fits no action.
        auto it = std::find_if(file.actions.begin(), file.actions.end(),
                               [&](const ActionDef &a) { return a.name == name; });
        if (it == file.actions.end())
            fail_group(group, "belongs to no action: there is no [action " + name + "]");
        // The kind is known to be one of the three, so what is left over here is "start".
        Table &table = kind == "parameters" ? it->parameters
                       : kind == "setup"    ? it->setup
                                            : it->start;
        for (const std::string &key : keys_of(group))
            table.emplace_back(key, string(group, key));
    }

    std::string path_;
    KeyFileLines lines_;
    // Created empty before the constructor's body loads into it, and released even when that body
    // throws.
    std::unique_ptr<GKeyFile, KeyFileFree> keys_{g_key_file_new()};
};

} // namespace

const std::string *ActionDef::parameter(std::string_view key) const
{
    // The first match wins. The pointer leads into the table and is valid only until the table
    // changes or the ActionDef goes away.
    for (const auto &[k, v] : parameters)
        if (k == key)
            return &v;
    return nullptr;
}

const ActionDef *ActionFile::find(std::string_view name) const
{
    // Points into actions, so adding an action can invalidate the result.
    for (const ActionDef &a : actions)
        if (a.name == name)
            return &a;
    return nullptr;
}

ActionFile parse_action_file(const std::string &path, std::string_view text)
{
    // The temporary Reader is gone after this line; the result holds its own copies of the strings
    // and line numbers.
    return Reader(path, text).read();
}

ActionFile load_action_file(const std::string &path)
{
    if (path == "-") {
        // Standard input, read to its end.
        std::string text;
        char buffer[4096];
        size_t n = 0;
        while ((n = fread(buffer, 1, sizeof buffer, stdin)) > 0)
            text.append(buffer, n);
        if (ferror(stdin))
            throw ActionFileError(std::string(kStandardInput) + ": cannot be read: " +
                                  g_strerror(errno));
        return parse_action_file(kStandardInput, text);
    }
    g_autofree char *contents = nullptr;
    gsize length = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_file_get_contents(path.c_str(), &contents, &length, &error))
        throw ActionFileError(path + ": " + error->message, path);
    return parse_action_file(path, std::string_view(contents, length));
}

} // namespace qv::workbench
