#include "tools/workbench/output.h"

#include "sim/masking.h"

#include <utility>

namespace qv::workbench {

namespace {

// SGR colours of text lines.
constexpr char kRed[] = "\033[31m";
constexpr char kGreen[] = "\033[32m";
constexpr char kYellow[] = "\033[33m";

// Members of a JSON object, each with its leading comma.
std::string member(std::string_view key, std::string_view value)
{
    return "," + json_string(key) + ":" + json_string(value);
}

std::string number_member(std::string_view key, long long value)
{
    return "," + json_string(key) + ":" + std::to_string(value);
}

std::string flag_member(std::string_view key, bool value)
{
    return "," + json_string(key) + ":" + (value ? "true" : "false");
}

} // namespace

std::string shown_value(std::string_view key, std::string_view value)
{
    return qv::sim::mask_value(key, value);
}

std::string shown(std::string_view text)
{
    return qv::sim::mask_url_userinfo(text);
}

std::string json_string(std::string_view text)
{
    std::string out = "\"";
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

Output::Output(Format format, FILE *stream)
    : format_(format), stream_(stream), start_us_(g_get_monotonic_time())
{
}

double Output::seconds() const
{
    return static_cast<double>(g_get_monotonic_time() - start_us_) / 1e6;
}

void Output::before_line()
{
    if (before_line_ && !in_hook_) {
        in_hook_ = true;
        before_line_();
        in_hook_ = false;
    }
}

void Output::text_line(std::string_view who, std::string_view text)
{
    before_line();
    const char *colour = colour_ ? std::exchange(line_colour_, nullptr) : nullptr;
    line_colour_ = nullptr;
    // Continuation lines of a multi-line text line up under the first.
    std::string_view rest = text;
    bool first = true;
    do {
        const size_t nl = rest.find('\n');
        const std::string_view piece = rest.substr(0, nl);
        if (first)
            fprintf(stream_, "%8.3f  %-*.*s %s%.*s%s\n", seconds(), who_width_,
                    static_cast<int>(who.size()), who.data(), colour ? colour : "",
                    static_cast<int>(piece.size()), piece.data(), colour ? "\033[0m" : "");
        else
            fprintf(stream_, "%8s  %-*s %.*s\n", "", who_width_, "", static_cast<int>(piece.size()),
                    piece.data());
        first = false;
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    } while (!rest.empty());
    fflush(stream_);
}

void Output::json_line(std::string_view event, const std::string &fields)
{
    before_line();
    char time[32];
    g_ascii_formatd(time, sizeof time, "%.3f", seconds());
    fprintf(stream_, "{\"time\":%s,\"event\":%s%s}\n", time, json_string(event).c_str(),
            fields.c_str());
    fflush(stream_);
}

void Output::note(std::string_view who, std::string_view text)
{
    const std::string masked = shown(text);
    if (format_ == Format::Json)
        json_line("note", member("who", who) + member("text", masked));
    else
        text_line(who, masked);
}

void Output::step(std::string_view action, int index, std::string_view text)
{
    const std::string masked = shown(text);
    if (format_ == Format::Json)
        json_line("step", member("action", action) + number_member("index", index) +
                              member("step", masked));
    else
        text_line(action, "> " + masked);
}

void Output::report(std::string_view action, const ReportLine &r)
{
    const std::string message = shown(r.message);
    if (format_ == Format::Json) {
        std::string fields = member("action", action) + member("command", r.command) +
                             flag_member("ok", r.ok);
        if (!r.ok) {
            fields += member("domain", r.domain) + number_member("code", r.code);
            if (!r.error_name.empty())
                fields += member("error_name", r.error_name);
            fields += member("message", message);
        }
        json_line("report", fields);
        return;
    }
    std::string text = r.command;
    text.resize(std::max<size_t>(text.size(), 9), ' ');
    if (r.ok) {
        text += "ok";
    } else {
        text += "error " + r.domain + " " + std::to_string(r.code);
        if (!r.error_name.empty())
            text += " " + r.error_name;
        text += ": " + message;
    }
    line_colour_ = r.ok ? kGreen : kRed;
    text_line(action, text);
}

void Output::log(std::string_view action, std::string_view level, std::string_view domain,
                 std::string_view message)
{
    const std::string masked = shown(message);
    if (format_ == Format::Json) {
        std::string fields = member("level", level) + member("message", masked);
        if (!action.empty())
            fields += member("action", action);
        if (!domain.empty())
            fields += member("domain", domain);
        json_line("log", fields);
        return;
    }
    std::string text(level);
    text.resize(std::max<size_t>(text.size(), 9), ' ');
    if (!domain.empty())
        text += std::string(domain) + ": ";
    if (!action.empty())
        text += "[" + std::string(action) + "] ";
    if (level == "WARNING")
        line_colour_ = kYellow;
    else if (level == "CRITICAL" || level == "ERROR")
        line_colour_ = kRed;
    text_line("log", text + masked);
}

void Output::bus(std::string_view kind, std::string_view text)
{
    // Bus lines come from the monitor's own dispatch: the hook, which
    // dispatches the monitor, must not run inside it.
    const bool was_in_hook = std::exchange(in_hook_, true);
    if (format_ == Format::Json)
        json_line("bus", member("kind", kind) + member("text", text));
    else
        text_line("bus", text);
    in_hook_ = was_in_hook;
}

void Output::failure(std::string_view action, int index, std::string_view step,
                     std::string_view why)
{
    const std::string masked_step = shown(step);
    const std::string masked_why = shown(why);
    if (format_ == Format::Json) {
        std::string fields = member("action", action);
        if (index > 0)
            fields += number_member("index", index);
        json_line("failure", fields + member("step", masked_step) + member("why", masked_why));
        return;
    }
    std::string where = index > 0 ? "step " + std::to_string(index) + " " : std::string();
    line_colour_ = kRed;
    text_line(action, "FAILED " + where + "'" + masked_step + "': " + masked_why);
}

void Output::clip(const ClipLine &c)
{
    const std::string target = shown(c.target);
    if (format_ == Format::Json) {
        std::string fields = number_member("buffer", c.buffer);
        if (!c.action.empty())
            fields += member("action", c.action);
        fields += member("ending", c.ending) + member("target", target);
        if (!c.file.empty())
            fields += member("file", c.file);
        if (!c.error.empty())
            fields += member("error", shown(c.error));
        if (!c.content.empty()) {
            std::string lines;
            for (const std::string &line : c.content)
                lines += (lines.empty() ? "" : ",") + json_string(shown(line));
            fields += ",\"content\":[" + lines + "]";
        }
        json_line("clip", fields);
        return;
    }
    std::string text = "buffer " + std::to_string(c.buffer);
    if (!c.action.empty())
        text += " of " + c.action;
    text += " (" + c.ending + "): ";
    if (!c.error.empty())
        text += "delivery to " + target + " failed: " + shown(c.error);
    else if (!c.file.empty())
        text += "delivered into " + c.file;
    else
        text += "delivered to " + target + " (a network target: recorded, not sent)";
    for (const std::string &line : c.content)
        text += "\n    " + shown(line);
    text_line("clip", text);
}

void Output::summary(const SummaryLine &s)
{
    if (format_ == Format::Json) {
        json_line("summary", number_member("reports", s.reports) +
                                 number_member("met", s.met) +
                                 number_member("failures", s.failures) +
                                 number_member("clips", s.clips));
        return;
    }
    line_colour_ = s.failures > 0 ? kRed : kGreen;
    text_line("summary", "reports: " + std::to_string(s.reports) +
                             ", expectations met: " + std::to_string(s.met) +
                             ", failed: " + std::to_string(s.failures) +
                             ", clips delivered: " + std::to_string(s.clips));
}

void Output::prompt()
{
    if (format_ == Format::Text) {
        fputs("> ", stream_);
        fflush(stream_);
    }
}

} // namespace qv::workbench
