// The fuzz targets' input: text in sections. A line "[name]" opens a
// section; every other line is "key=value", the value running to the end of
// the line byte for byte, so that invalid UTF-8, "%" and blanks reach the
// code as written. A line without "=" is a key whose value is absent (NULL).
// Lines before the first header belong to a section named "".
#pragma once

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "plugin/instance.h"

namespace qv::fuzz {

struct Entry {
    std::string key;
    std::optional<std::string> value;
};

struct Section {
    std::string name;
    std::vector<Entry> entries;

    // The value of the first entry with this key; nullptr when there is no
    // such entry or it has no value.
    const char *get(std::string_view key) const;
    bool has(std::string_view key) const;
    // The value read as a decimal number (strtoll rules); fallback when absent.
    long long number(std::string_view key, long long fallback) const;
};

class TextInput {
  public:
    TextInput(const uint8_t *data, size_t size);

    // The first section of that name, or nullptr.
    const Section *first(std::string_view name) const;
    std::vector<const Section *> all(std::string_view name) const;

  private:
    std::vector<Section> sections_;
};

// A host string table (keys and values owned, g_free) holding the section's
// entries; a valueless entry is stored with a NULL value, a later entry
// replaces an earlier one of the same key. nullptr gives an empty table.
UniqueTable host_table(const Section *section);

} // namespace qv::fuzz
