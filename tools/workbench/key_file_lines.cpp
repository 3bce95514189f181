/*
 * Walks a key file's text line by line in scan(), which stops at the first malformed or repeated
 * entry and otherwise leaves two maps from names to line numbers. group_line() and key_line() read
 * those maps, so they answer for the latest scan(). After an error the maps hold just what stood
 * before the refused line.
 */
#include "tools/workbench/key_file_lines.h"

#include <glib.h>

namespace qv::workbench {

namespace {

std::string_view trim(std::string_view s)
{
    while (!s.empty() && g_ascii_isspace(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && g_ascii_isspace(s.back()))
        s.remove_suffix(1);
    return s;
}

std::string at(int line, const std::string &what)
{
    return std::to_string(line) + ": " + what;
}

} // namespace

std::string KeyFileLines::scan(std::string_view text)
{
    groups_.clear();
    keys_.clear();
    std::string group;
    bool in_group = false;
    int line_number = 0;
    size_t pos = 0;
    // A text that ends in a newline gets one more round on an empty line, which is skipped.
    // Without a final newline, pos becomes text.size() + 1 and the loop ends.
    while (pos <= text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view raw = text.substr(pos, end - pos);
        pos = end + 1;
        ++line_number;
        const std::string_view line = trim(raw);
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            if (line.back() != ']')
                return at(line_number, "a group header must end with ']'");
            // A lone "[" has already failed the test for ']', so size() - 2 cannot wrap; "[]"
            // gives an empty name.
            group = std::string(line.substr(1, line.size() - 2));
            if (group.empty() || group.find_first_of("[]") != std::string::npos)
                return at(line_number, "'" + std::string(line) + "' is not a group name");
            if (auto it = groups_.find(group); it != groups_.end())
                return at(line_number, "group [" + group + "] appears twice (first on line " +
                                           std::to_string(it->second) + ")");
            groups_[group] = line_number;
            in_group = true;
            continue;
        }
        // The first '=' splits the line: "a = b=c" has the key "a". The value is not looked at.
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return at(line_number, "'" + std::string(line) +
                                       "' is neither a group, a key = value line nor a comment");
        const std::string key(trim(line.substr(0, eq)));
        if (key.empty())
            return at(line_number, "a key is missing before '='");
        if (!in_group)
            return at(line_number, "key '" + key + "' comes before the first [group]");
        // try_emplace leaves an existing entry alone, so it->second is still the first line.
        auto [it, inserted] = keys_.try_emplace({group, key}, line_number);
        if (!inserted)
            return at(line_number, "key '" + key + "' appears twice in [" + group +
                                       "] (first on line " + std::to_string(it->second) + ")");
    }
    return {};
}

int KeyFileLines::group_line(const std::string &group) const
{
    auto it = groups_.find(group);
    return it == groups_.end() ? 0 : it->second;
}

int KeyFileLines::key_line(const std::string &group, const std::string &key) const
{
    auto it = keys_.find({group, key});
    return it == keys_.end() ? 0 : it->second;
}

} // namespace qv::workbench
