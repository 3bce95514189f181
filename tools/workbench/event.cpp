/*
 * Collects the fields of an event and writes them as one JSON object. The add functions append in
 * call order and return the event, so calls can be chained. Keys are not checked for repeats: find
 * gives the first match, while event_json prints them all. A Json field is copied unescaped, so
 * whoever adds one answers for its syntax.
 */
#include "tools/workbench/event.h"

namespace qv::workbench {

Event &Event::add(std::string_view key, std::string_view value)
{
    fields.push_back({std::string(key), EventField::Type::String, std::string(value), 0, false});
    return *this;
}

Event &Event::add_number(std::string_view key, long long value)
{
    fields.push_back({std::string(key), EventField::Type::Integer, {}, value, false});
    return *this;
}

Event &Event::add_flag(std::string_view key, bool value)
{
    fields.push_back({std::string(key), EventField::Type::Boolean, {}, 0, value});
    return *this;
}

Event &Event::add_json(std::string_view key, std::string value)
{
    fields.push_back({std::string(key), EventField::Type::Json, std::move(value), 0, false});
    return *this;
}

Event &Event::add_strings(std::string_view key, const std::vector<std::string> &values)
{
    std::string array;
    // The values "a" and "b" give ["a","b"]; no values give [].
    for (const std::string &v : values)
        array += (array.empty() ? "" : ",") + json_string(v);
    return add_json(key, "[" + array + "]");
}

const EventField *Event::find(std::string_view key) const
{
    for (const EventField &f : fields)
        if (f.key == key)
            return &f;
    return nullptr;
}

std::string Event::text(std::string_view key) const
{
    const EventField *f = find(key);
    // A field of another type reads as absent, so the text of an Integer field is empty.
    return f && f->type == EventField::Type::String ? f->text : std::string();
}

long long Event::number(std::string_view key, long long fallback) const
{
    const EventField *f = find(key);
    // A caller cannot tell a missing field from one of another type; both give the fallback.
    return f && f->type == EventField::Type::Integer ? f->number : fallback;
}

std::string json_string(std::string_view text)
{
    std::string out = "\"";
    // Unsigned, because bytes of 0x80 and above would be negative in a signed char and be escaped
    // as control characters. This way UTF-8 passes through unchanged.
    for (unsigned char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20) {
                char escaped[8];
                g_snprintf(escaped, sizeof escaped, "\\u%04x", c);
                out += escaped;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string event_json(const Event &event, gint64 start_us, const std::string &clock)
{
    // Seconds with six decimals, exactly: no rounding through a double.
    const gint64 us = event.at_us - start_us;
    // The sign is printed apart, since whole seconds alone would lose it: -500000 gives
    // "-0.500000".
    const gint64 magnitude = us < 0 ? -us : us;
    char time[40];
    g_snprintf(time, sizeof time, "%s%" G_GINT64_FORMAT ".%06" G_GINT64_FORMAT, us < 0 ? "-" : "",
               magnitude / G_USEC_PER_SEC, magnitude % G_USEC_PER_SEC);
    std::string out = std::string("{\"time\":") + time + ",\"event\":" + json_string(event.name);
    if (!clock.empty())
        out += ",\"clock\":" + json_string(clock);
    for (const EventField &f : event.fields) {
        out += "," + json_string(f.key) + ":";
        switch (f.type) {
        case EventField::Type::String: out += json_string(f.text); break;
        case EventField::Type::Integer: out += std::to_string(f.number); break;
        case EventField::Type::Boolean: out += f.flag ? "true" : "false"; break;
        // An empty text would leave the key without a value and break the object.
        case EventField::Type::Json: out += f.text.empty() ? "null" : f.text; break;
        }
    }
    return out + "}";
}

} // namespace qv::workbench
