// A strict JSON reader (RFC 8259) for the workbench's JSON lines: one value
// per text, into a small tree the tests look into.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::test {

struct JsonValue {
    enum class Type { Null, Bool, Number, String, Array, Object };
    Type type = Type::Null;
    bool boolean = false;
    double number = 0;
    std::string text;                        // String
    std::vector<JsonValue> items;            // Array
    std::map<std::string, JsonValue> members; // Object

    // The member's value, or nothing (also when this is no object).
    const JsonValue *get(const std::string &key) const;
    bool is(Type t) const { return type == t; }
};

// The value the whole text holds, or nothing with *error saying where the
// text stops being JSON.
std::optional<JsonValue> parse_json(std::string_view text, std::string *error);

} // namespace qv::test
