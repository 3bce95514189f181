#include "tools/workbench/output.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <utility>

#include "sim/masking.h"
#include "tools/workbench/timeline.h"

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

// Local time of a wall-clock time in microseconds since the epoch, as
// format gives it, with ".mmm" where format has "%f3".
std::string local_time(gint64 wall_us, const char *date_format, const char *zone_format)
{
    const gint64 seconds = wall_us / G_USEC_PER_SEC;
    const int ms = static_cast<int>((wall_us % G_USEC_PER_SEC) / 1000);
    g_autoptr(GDateTime) time = g_date_time_new_from_unix_local(seconds);
    if (!time)
        return "?";
    g_autofree char *date = g_date_time_format(time, date_format);
    g_autofree char *zone = zone_format ? g_date_time_format(time, zone_format) : nullptr;
    char millis[8];
    g_snprintf(millis, sizeof millis, ".%03d", ms);
    return std::string(date ? date : "?") + millis + (zone ? zone : "");
}

std::string milliseconds(gint64 us)
{
    char text[32];
    g_ascii_formatd(text, sizeof text, "%.1f", static_cast<double>(us) / 1000.0);
    return text;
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
    : format_(format), stream_(stream), start_us_(g_get_monotonic_time()),
      start_real_us_(g_get_real_time())
{
}

double Output::seconds() const
{
    return static_cast<double>(g_get_monotonic_time() - start_us_) / 1e6;
}

Output::Guard::Guard(Output &out) : out_(out)
{
    if (out_.guarded_++ == 0 && out_.hide_)
        out_.hide_();
}

Output::Guard::~Guard()
{
    if (--out_.guarded_ == 0 && out_.show_)
        out_.show_();
}

void Output::before_line()
{
    if (before_line_ && !in_hook_) {
        in_hook_ = true;
        before_line_();
        in_hook_ = false;
    }
}

std::string Output::clock_text(gint64 at_us) const
{
    return local_time(start_real_us_ + (at_us - start_us_), "%H:%M:%S", nullptr);
}

std::string Output::stamp(gint64 at_us) const
{
    if (clock_)
        return clock_text(at_us);
    char text[32];
    g_snprintf(text, sizeof text, "%8.3f", static_cast<double>(at_us - start_us_) / 1e6);
    return text;
}

void Output::clear_live()
{
    if (live_shown_) {
        fputs("\r\033[K", stream_);
        live_shown_ = false;
    }
}

void Output::live(const void *owner, std::string_view text)
{
    if (!live_allowed_ || format_ != Format::Text)
        return;
    auto part = std::find_if(live_parts_.begin(), live_parts_.end(),
                             [&](const auto &p) { return p.first == owner; });
    if (text.empty()) {
        if (part != live_parts_.end())
            live_parts_.erase(part);
    } else if (part != live_parts_.end()) {
        part->second = text;
    } else {
        live_parts_.emplace_back(owner, text);
    }
    clear_live();
    draw_live();
    fflush(stream_);
}

void Output::draw_live()
{
    std::string line;
    for (const auto &part : live_parts_)
        line += (line.empty() ? "" : "  |  ") + part.second;
    if (line.empty())
        return;
    // One row only, or the carriage return cannot take it back.
    winsize size{};
    if (ioctl(fileno(stream_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
        g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr) &&
        g_utf8_strlen(line.c_str(), -1) >= size.ws_col)
        line.resize(static_cast<size_t>(
            g_utf8_offset_to_pointer(line.c_str(), size.ws_col - 1) - line.c_str()));
    fputs(line.c_str(), stream_);
    live_shown_ = true;
}

void Output::text_line(std::string_view who, std::string_view text, gint64 at_us)
{
    // The colour is this line's, not that of a bus line the hook prints first.
    const char *colour = colour_ ? std::exchange(line_colour_, nullptr) : nullptr;
    line_colour_ = nullptr;
    const Guard guard(*this);
    before_line();
    clear_live();
    const std::string time = stamp(at_us < 0 ? g_get_monotonic_time() : at_us);
    // Continuation lines of a multi-line text line up under the first.
    std::string_view rest = text;
    bool first = true;
    do {
        const size_t nl = rest.find('\n');
        const std::string_view piece = rest.substr(0, nl);
        if (first)
            fprintf(stream_, "%s  %-*.*s %s%.*s%s\n", time.c_str(), who_width_,
                    static_cast<int>(who.size()), who.data(), colour ? colour : "",
                    static_cast<int>(piece.size()), piece.data(), colour ? "\033[0m" : "");
        else
            fprintf(stream_, "%*s  %-*s %.*s\n", static_cast<int>(time.size()), "", who_width_, "",
                    static_cast<int>(piece.size()), piece.data());
        first = false;
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    } while (!rest.empty());
    fflush(stream_);
}

void Output::json_line(std::string_view event, const std::string &fields, gint64 at_us)
{
    const Guard guard(*this);
    before_line();
    if (at_us < 0)
        at_us = g_get_monotonic_time();
    char time[32];
    g_ascii_formatd(time, sizeof time, "%.3f", static_cast<double>(at_us - start_us_) / 1e6);
    const std::string clock =
        clock_ ? member("clock", local_time(start_real_us_ + (at_us - start_us_),
                                            "%Y-%m-%dT%H:%M:%S", "%:z"))
               : std::string();
    fprintf(stream_, "{\"time\":%s,\"event\":%s%s%s}\n", time, json_string(event).c_str(),
            clock.c_str(), fields.c_str());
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
    if (timeline_)
        timeline_->step(action, masked, g_get_monotonic_time());
    if (format_ == Format::Json)
        json_line("step", member("action", action) + number_member("index", index) +
                              member("step", masked));
    else
        text_line(action, "> " + masked);
}

void Output::cancelled(std::string_view action, std::string_view step)
{
    const std::string masked = shown(step);
    if (timeline_)
        timeline_->cancelled(action, masked, g_get_monotonic_time());
    note(action, "cancelled: " + masked);
}

void Output::report(std::string_view action, const ReportLine &r)
{
    const std::string message = shown(r.message);
    if (timeline_) {
        ReportLine masked = r;
        masked.message = message;
        timeline_->report(action, masked, g_get_monotonic_time());
    }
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
                 std::string_view message, bool named)
{
    const std::string masked = shown(message);
    const std::string who = action.empty() ? std::string("plugin") : std::string(action);
    if (timeline_)
        timeline_->mark(action, Timeline::MarkKind::Log, std::string(level) + " " + masked,
                        g_get_monotonic_time());
    if (format_ == Format::Json) {
        std::string fields =
            member("level", level) + member("message", masked) + member("who", who);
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
    if (!named)
        text += "[" + who + "] ";
    if (level == "WARNING")
        line_colour_ = kYellow;
    else if (level == "CRITICAL" || level == "ERROR")
        line_colour_ = kRed;
    text_line("log", text + masked);
}

void Output::bus(const BusEvent &e)
{
    // Bus lines come from the monitor's own dispatch: the hook, which
    // dispatches the monitor, must not run inside it.
    const bool was_in_hook = std::exchange(in_hook_, true);
    if (timeline_)
        timeline_->bus(e);
    const bool answer = e.kind == BusEvent::Kind::Reply || e.kind == BusEvent::Kind::Error;
    if (format_ == Format::Json) {
        std::string fields = member("kind", kind_name(e.kind));
        if (!e.action.empty())
            fields += member("action", e.action);
        if (e.buffer)
            fields += number_member("buffer", e.buffer);
        fields += member("method", e.method) + member("path", e.path) +
                  number_member("serial", e.serial);
        if (answer)
            fields += number_member("reply_serial", e.reply_serial) + ",\"duration_ms\":" +
                      milliseconds(e.at_us - e.call_at_us);
        if (e.kind == BusEvent::Kind::Error)
            fields += member("error_name", e.error_name);
        fields += ",\"arguments\":" + (e.arguments_json.empty() ? "[]" : e.arguments_json);
        json_line("bus", fields, e.at_us);
    } else {
        std::string text = e.action;
        if (e.buffer)
            text += (text.empty() ? "" : " ") + std::string("buffer ") + std::to_string(e.buffer);
        else if (!e.path.empty() && e.method != "Create" && e.method != "Validate")
            text += (text.empty() ? "" : " ") + e.path;
        if (!text.empty())
            text += " ";
        switch (e.kind) {
        case BusEvent::Kind::Call:
            text += "-> " + e.method + " #" + std::to_string(e.serial) + " (" + e.arguments + ")";
            break;
        case BusEvent::Kind::Reply:
            text += "<- " + e.method + " #" + std::to_string(e.reply_serial) + " ok";
            if (!e.arguments.empty())
                text += " (" + e.arguments + ")";
            break;
        case BusEvent::Kind::Error:
            text += "<- " + e.method + " #" + std::to_string(e.reply_serial) + " error " +
                    e.error_name;
            if (!e.arguments.empty())
                text += ": " + e.arguments;
            break;
        case BusEvent::Kind::Signal:
            text += "signal " + e.method + " (" + e.arguments + ")";
            break;
        }
        if (answer)
            text += ", after " + milliseconds(e.at_us - e.call_at_us) + " ms";
        text_line("bus", text, e.at_us);
    }
    in_hook_ = was_in_hook;
}

void Output::header(std::string_view file)
{
    const std::string started =
        local_time(start_real_us_, "%Y-%m-%d %H:%M:%S", " %z");
    if (format_ == Format::Json)
        json_line("start", member("started", local_time(start_real_us_, "%Y-%m-%dT%H:%M:%S",
                                                         "%:z")) +
                               member("file", file),
                  start_us_);
    else
        text_line("workbench", "started " + started + ": " + std::string(file), start_us_);
}

void Output::error(std::string_view why)
{
    if (format_ == Format::Json)
        json_line("error", member("why", shown(why)));
}

void Output::waiting(std::string_view action, std::string_view reason)
{
    const std::string masked = shown(reason);
    if (timeline_)
        timeline_->mark(action, Timeline::MarkKind::Waiting, masked, g_get_monotonic_time());
    if (format_ == Format::Json)
        json_line("waiting", member("action", action) + member("reason", masked));
    else
        text_line(action, "waiting: " + masked);
}

void Output::failure(std::string_view action, int index, std::string_view step,
                     std::string_view why)
{
    const std::string masked_step = shown(step);
    const std::string masked_why = shown(why);
    if (timeline_)
        timeline_->mark(action, Timeline::MarkKind::Failure, masked_step + ": " + masked_why,
                        g_get_monotonic_time());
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
    if (timeline_)
        timeline_->mark(c.action, Timeline::MarkKind::Clip,
                        "buffer " + std::to_string(c.buffer) + " (" + c.ending + ") " +
                            (c.error.empty() ? "to " + target : "failed: " + shown(c.error)),
                        g_get_monotonic_time());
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

} // namespace qv::workbench
