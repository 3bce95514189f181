/*
 * Cuts the raw input into sections of entries and turns a section into a string table for the
 * plugin. The constructor copies all it keeps, so the input buffer is not needed afterwards. The
 * pointers given by first, all and get point into the TextInput and must not outlive it.
 */
#include "fuzz/support/text_input.h"

#include <cstdlib>

namespace qv::fuzz {

const char *Section::get(std::string_view key) const
{
    // The first match decides even without a value: "a" followed by "a=1" gives nullptr.
    for (const Entry &e : entries)
        if (e.key == key)
            return e.value ? e.value->c_str() : nullptr;
    return nullptr;
}

bool Section::has(std::string_view key) const
{
    for (const Entry &e : entries)
        if (e.key == key)
            return true;
    return false;
}

long long Section::number(std::string_view key, long long fallback) const
{
    const char *v = get(key);
    // The fallback covers an absent value, not a malformed one: "n=12x" gives 12 and "n=x" gives
    // 0.
    return v ? strtoll(v, nullptr, 10) : fallback;
}

TextInput::TextInput(const uint8_t *data, size_t size)
{
    // The nameless section makes back() valid before any header is read.
    sections_.push_back({});
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        const std::string_view line = text.substr(pos, end - pos);
        // For a last line without a newline this steps past the end and stops the loop: "a=1" has
        // end 3 and pos 4.
        pos = end + 1;
        if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
            sections_.push_back({std::string(line.substr(1, line.size() - 2)), {}});
            continue;
        }
        if (line.empty())
            continue;
        // The first "=" splits the line, so "a=b=c" becomes key "a" and value "b=c".
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            sections_.back().entries.push_back({std::string(line), std::nullopt});
        else
            sections_.back().entries.push_back(
                {std::string(line.substr(0, eq)), std::string(line.substr(eq + 1))});
    }
}

const Section *TextInput::first(std::string_view name) const
{
    for (const Section &s : sections_)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::vector<const Section *> TextInput::all(std::string_view name) const
{
    std::vector<const Section *> out;
    for (const Section &s : sections_)
        if (s.name == name)
            out.push_back(&s);
    return out;
}

UniqueTable host_table(const Section *section)
{
    UniqueTable table(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    if (!section)
        return table;
    // The copies are C strings, so a NUL byte in a key or value ends it here.
    for (const Entry &e : section->entries)
        g_hash_table_insert(table.get(), g_strdup(e.key.c_str()),
                            e.value ? g_strdup(e.value->c_str()) : nullptr);
    return table;
}

} // namespace qv::fuzz
