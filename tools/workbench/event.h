// One thing the workbench tells of a run, as data: its name, when it
// happened and its fields, in the order they are printed. The JSON lines
// are these events serialised one to a line (docs/json-events.md lists
// them); any other view of a run (a trace, a timeline) is built from the
// same events by a listener of the Output.
//
// Times are microseconds of the monotonic clock; a view makes them
// relative to the run's start (Output::start_us()).
#pragma once

#include <glib.h>

#include <string>
#include <string_view>
#include <vector>

namespace qv::workbench {

struct EventField {
    enum class Type { String, Integer, Boolean, Json };
    std::string key;
    Type type = Type::String;
    std::string text;     // String: the value; Json: an encoded array or object
    long long number = 0; // Integer
    bool flag = false;    // Boolean
};

struct Event {
    std::string name; // "report", "bus", ...
    gint64 at_us = 0; // monotonic
    std::vector<EventField> fields;

    Event &add(std::string_view key, std::string_view value);
    Event &add_number(std::string_view key, long long value);
    Event &add_flag(std::string_view key, bool value);
    // value: already JSON (an array or an object).
    Event &add_json(std::string_view key, std::string value);
    Event &add_strings(std::string_view key, const std::vector<std::string> &values);

    // The field, or nothing.
    const EventField *find(std::string_view key) const;
    // A string field's value, or empty.
    std::string text(std::string_view key) const;
    // An integer field's value, or fallback.
    long long number(std::string_view key, long long fallback = -1) const;
};

// A JSON string literal of text.
std::string json_string(std::string_view text);

// The event as one JSON object: "time" (seconds since start_us, to the
// microsecond), "event", then "clock" when given, then the fields.
std::string event_json(const Event &event, gint64 start_us, const std::string &clock = {});

} // namespace qv::workbench
