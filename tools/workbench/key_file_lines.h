// Where things stand in a key file, and what GLib's key-file parser would
// take silently: lines that are neither a group, a key nor a comment, keys
// before the first group, and keys or groups given twice (GLib keeps the
// last one without a word).
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace qv::workbench {

class KeyFileLines {
  public:
    // Scans text. Returns an empty string, or "LINE: what is wrong" for the
    // first line that GLib would refuse or silently merge.
    std::string scan(std::string_view text);

    // Line (1-based) of a group header, or of a key in a group; 0 when absent.
    int group_line(const std::string &group) const;
    int key_line(const std::string &group, const std::string &key) const;

  private:
    std::map<std::string, int> groups_;
    std::map<std::pair<std::string, std::string>, int> keys_;
};

} // namespace qv::workbench
