/*
 * Writes what happens in a run as text lines or as one JSON object per line, and hands each event
 * to the listeners in both formats. A reporting method masks its text, builds an Event, passes it
 * to emit and, in text format, goes on to text_line. Both writers run the before_line_ hook first,
 * so bus lines still waiting come out above the line they led to, and both hold a Guard that hides
 * the prompt meanwhile. Text lines share their terminal with a live line, which is erased before
 * each of them. All times count from the construction of the Output.
 */
#include "tools/workbench/output.h"

#include <sys/ioctl.h>

#include <cstring>

#include <algorithm>
#include <utility>

#include "sim/masking.h"

namespace qv::workbench {

namespace {

// SGR colours of text lines.
constexpr char kRed[] = "\033[31m";
constexpr char kGreen[] = "\033[32m";
constexpr char kYellow[] = "\033[33m";

// Local time of a wall-clock time in microseconds since the epoch, as
// format gives it, with ".mmm" where format has "%f3".
std::string local_time(gint64 wall_us, const char *date_format, const char *zone_format)
{
    // The milliseconds are cut, not rounded: 5,250,999 microseconds give second 5 and ".250".
    const gint64 seconds = wall_us / G_USEC_PER_SEC;
    const int ms = static_cast<int>((wall_us % G_USEC_PER_SEC) / 1000);
    g_autoptr(GDateTime) time = g_date_time_new_from_unix_local(seconds);
    if (!time)
        return "?";
    g_autofree char *date = g_date_time_format(time, date_format);
    g_autofree char *zone = zone_format ? g_date_time_format(time, zone_format) : nullptr;
    char millis[8];
    g_snprintf(millis, sizeof millis, ".%03d", ms);
    // The milliseconds go between the two formatted parts, which is why date and zone come as
    // separate formats. Without a zone format nothing follows them.
    return std::string(date ? date : "?") + millis + (zone ? zone : "");
}

// g_ascii_formatd writes a point whatever the locale, so 1234 microseconds read "1.2" in each
// language.
std::string milliseconds(gint64 us)
{
    char text[32];
    g_ascii_formatd(text, sizeof text, "%.1f", static_cast<double>(us) / 1000.0);
    return text;
}

} // namespace

// For a value whose key is known. Free text has no key to go by and passes through shown instead.
std::string shown_value(std::string_view key, std::string_view value)
{
    return qv::sim::mask_value(key, value);
}

// Applied by the reporting methods before both the event and the text line are made, so the two
// forms show the same masked text.
std::string shown(std::string_view text)
{
    return qv::sim::mask_url_userinfo(text);
}

// 15 gives "SIGTERM". A number for which the C library has no abbreviation comes out as "signal"
// and the number.
std::string signal_name(int signo)
{
    if (const char *abbreviation = sigabbrev_np(signo))
        return std::string("SIG") + abbreviation;
    return "signal " + std::to_string(signo);
}

// Both clocks are read together at the start: the monotonic one measures, and the real one anchors
// those measurements to a time of day.
Output::Output(Format format, FILE *stream, FILE *errors)
    : format_(format), stream_(stream), errors_(errors), start_us_(g_get_monotonic_time()),
      start_real_us_(g_get_real_time())
{
}

double Output::seconds() const
{
    return static_cast<double>(g_get_monotonic_time() - start_us_) / 1e6;
}

// The hook may print lines itself, and these come back here through text_line or emit. in_hook_
// stops it from being entered again.
void Output::before_line()
{
    if (before_line_ && !in_hook_) {
        in_hook_ = true;
        before_line_();
        in_hook_ = false;
    }
}

// The time of day is the start plus the monotonic time since. A system clock that is set during
// the run therefore cannot put lines out of order.
std::string Output::clock_text(gint64 at_us) const
{
    return local_time(start_real_us_ + (at_us - start_us_), "%H:%M:%S", nullptr);
}

// Without the clock option this is the seconds since the start, right-aligned to eight characters:
// 1,234,567 microseconds give "1.235" after three spaces.
std::string Output::stamp(gint64 at_us) const
{
    if (clock_)
        return clock_text(at_us);
    char text[32];
    g_snprintf(text, sizeof text, "%8.3f", static_cast<double>(at_us - start_us_) / 1e6);
    return text;
}

// Goes back to the first column and erases the row, which works because the live line has no
// newline and is cut to one row. live_parts_ is kept, so the next call of live draws the line
// again.
void Output::clear_live()
{
    if (live_shown_) {
        fputs("\r\033[K", stream_);
        live_shown_ = false;
    }
}

// The owner serves only as a key and is never dereferenced. Each owner has one part: new text
// replaces it in place, so the parts keep their order, and empty text removes it.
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
    // Erased first, or the end of a longer old line would stay on the screen. The flush is needed
    // because no newline follows that would push the text out.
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
    // The width is compared in characters, not bytes: on 80 columns a line of 100 characters is
    // cut to 79. The UTF-8 functions need valid text, so invalid text is left whole, as is the
    // line when the stream has no terminal size.
    if (ioctl(fileno(stream_), TIOCGWINSZ, &size) == 0 && size.ws_col > 1 &&
        g_utf8_validate(line.data(), static_cast<gssize>(line.size()), nullptr) &&
        g_utf8_strlen(line.c_str(), -1) >= size.ws_col)
        line.resize(static_cast<size_t>(
            g_utf8_offset_to_pointer(line.c_str(), size.ws_col - 1) - line.c_str()));
    fputs(line.c_str(), stream_);
    live_shown_ = true;
}

// A negative at_us stands for now. Callers that report something earlier, such as bus, pass its
// own time.
void Output::text_line(std::string_view who, std::string_view text, gint64 at_us)
{
    // The colour is this line's, not that of a bus line the hook prints first.
    const char *colour = colour_ ? std::exchange(line_colour_, nullptr) : nullptr;
    // Also cleared when colours are off, where the exchange above did not run, so no colour is
    // left for a later line.
    line_colour_ = nullptr;
    // Taken before the hook runs, so that the prompt is hidden once around the hook's lines and
    // this one rather than for each.
    const Guard guard(*this);
    before_line();
    clear_live();
    const std::string time = stamp(at_us < 0 ? g_get_monotonic_time() : at_us);
    // Continuation lines of a multi-line text line up under the first.
    std::string_view rest = text;
    bool first = true;
    // The body runs at least once, so empty text still gives a stamped line. "a\nb" gives two
    // rows, while "a\n" gives one, since nothing is left after its newline.
    do {
        const size_t nl = rest.find('\n');
        const std::string_view piece = rest.substr(0, nl);
        // Only the first piece gets the time, the name and the colour. The lengths are passed
        // along because a string_view need not end in a NUL.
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

// Guards nest, and just the outermost one hides the prompt. The count goes up even without a hook,
// to match the destructor.
Output::Guard::Guard(Output &out) : out_(out)
{
    if (out_.guarded_++ == 0 && out_.hide_)
        out_.hide_();
}

// Only the end of the outermost Guard brings the prompt back, below everything printed in between.
Output::Guard::~Guard()
{
    if (--out_.guarded_ == 0 && out_.show_)
        out_.show_();
}

Event Output::make(std::string_view name, gint64 at_us) const
{
    Event e;
    e.name = std::string(name);
    e.at_us = at_us < 0 ? g_get_monotonic_time() : at_us;
    return e;
}

// In text format this prints nothing itself; the caller writes its line afterwards. The listeners
// run in both formats, and in Json only after the event has been written.
void Output::emit(Event event)
{
    if (format_ == Format::Json) {
        const Guard guard(*this);
        before_line();
        // The time of day is added only with the clock option; "%:z" writes the zone as "+02:00".
        // Otherwise the text passed on is empty.
        const std::string clock =
            clock_ ? local_time(start_real_us_ + (event.at_us - start_us_), "%Y-%m-%dT%H:%M:%S",
                                "%:z")
                   : std::string();
        fprintf(stream_, "%s\n", event_json(event, start_us_, clock).c_str());
        // Flushed for each event, so that a program reading from a pipe sees it at once and not
        // when a buffer fills.
        fflush(stream_);
    }
    for (const Listener &listener : listeners_)
        listener(event);
}

// Decides whether an event names its speaker as "action" or, for a name not in actions_, as
// "source".
bool Output::is_action(std::string_view who) const
{
    return std::find(actions_.begin(), actions_.end(), who) != actions_.end();
}

void Output::note(std::string_view who, std::string_view text)
{
    const std::string masked = shown(text);
    Event e = make("note");
    e.add(is_action(who) ? "action" : "source", who).add("text", masked);
    emit(std::move(e));
    if (format_ == Format::Text)
        text_line(who, masked);
}

void Output::step(std::string_view action, int index, std::string_view text)
{
    const std::string masked = shown(text);
    Event e = make("step");
    e.add("action", action).add_number("index", index).add("step", masked);
    emit(std::move(e));
    if (format_ == Format::Text)
        text_line(action, "> " + masked);
}

// Has no event of its own: listeners and Json readers get a "note" whose text begins with
// "cancelled:".
void Output::cancelled(std::string_view action, std::string_view step)
{
    note(action, "cancelled: " + std::string(step));
}

void Output::report(std::string_view action, const ReportLine &r)
{
    const std::string message = shown(r.message);
    Event e = make("report");
    e.add("action", action).add("command", r.command).add_flag("ok", r.ok);
    // A report that is ok carries no domain, code or message, neither in the event nor in the
    // text.
    if (!r.ok) {
        e.add("domain", r.domain).add_number("code", r.code);
        if (!r.error_name.empty())
            e.add("error_name", r.error_name);
        e.add("message", message);
    }
    if (r.unsolicited)
        e.add_flag("unsolicited", true);
    emit(std::move(e));
    if (format_ != Format::Text)
        return;
    std::string text = r.command;
    // Pads the command to nine characters so that the results line up. The max keeps resize from
    // cutting a longer one.
    text.resize(std::max<size_t>(text.size(), 9), ' ');
    if (r.ok) {
        text += "ok";
    } else {
        text += "error " + r.domain + " " + std::to_string(r.code);
        if (!r.error_name.empty())
            text += " " + r.error_name;
        text += ": " + message;
    }
    if (r.unsolicited)
        text += " (unsolicited: no command was pending)";
    // Set only now, after emit: a line printed by a listener would have used the colour up.
    // text_line must be the next thing called.
    line_colour_ = r.ok ? kGreen : kRed;
    text_line(action, text);
}

void Output::log(std::string_view action, std::string_view level, std::string_view domain,
                 std::string_view message, bool named)
{
    const std::string masked = shown(message);
    Event e = make("log");
    e.add("level", level).add("message", masked);
    // An empty action means that the message belongs to no single action and is put down to the
    // plugin.
    if (action.empty())
        e.add("source", "plugin");
    else
        e.add("action", action);
    if (!domain.empty())
        e.add("domain", domain);
    emit(std::move(e));
    if (format_ != Format::Text)
        return;
    const std::string who = action.empty() ? std::string("plugin") : std::string(action);
    std::string text(level);
    text.resize(std::max<size_t>(text.size(), 9), ' ');
    if (!domain.empty())
        text += std::string(domain) + ": ";
    // The first column reads "log" for all of these lines, so unless named is set the speaker is
    // put in brackets before the message.
    if (!named)
        text += "[" + who + "] ";
    if (level == "WARNING")
        line_colour_ = kYellow;
    else if (level == "CRITICAL" || level == "ERROR")
        line_colour_ = kRed;
    text_line("log", text + masked);
}

void Output::bus(const BusEvent &b)
{
    // Bus lines come from the monitor's own dispatch: the hook, which
    // dispatches the monitor, must not run inside it.
    const bool was_in_hook = std::exchange(in_hook_, true);
    // Only a reply or an error has a call to refer to, so reply_serial and the time taken are
    // given for these two kinds alone.
    const bool answer = b.kind == BusEvent::Kind::Reply || b.kind == BusEvent::Kind::Error;
    Event e = make("bus", b.at_us);
    e.add("kind", kind_name(b.kind));
    if (!b.action.empty())
        e.add("action", b.action);
    if (b.buffer)
        e.add_number("buffer", b.buffer);
    e.add("interface", b.interface).add("method", b.method).add("path", b.path);
    e.add("signature", b.signature).add_number("serial", b.serial);
    if (answer)
        e.add_number("reply_serial", b.reply_serial).add_number("duration_us", b.at_us - b.call_at_us);
    if (b.kind == BusEvent::Kind::Error)
        e.add("error_name", b.error_name);
    // The arguments are inserted as raw JSON, and an empty string there would break the object.
    e.add_json("arguments", b.arguments_json.empty() ? "[]" : b.arguments_json);
    emit(std::move(e));
    if (format_ == Format::Text) {
        // The line begins with what the message is about: the action, then the buffer's number or,
        // without one, the object path. A call Start with serial 12 and no arguments on buffer 3
        // of rec reads "rec buffer 3 -> Start #12 ()".
        std::string text = b.action;
        if (b.buffer)
            text += (text.empty() ? "" : " ") + std::string("buffer ") + std::to_string(b.buffer);
        else if (!b.path.empty() && b.method != "Create" && b.method != "Validate" &&
                 b.interface != "org.freedesktop.DBus")
            text += (text.empty() ? "" : " ") + b.path;
        if (!text.empty())
            text += " ";
        switch (b.kind) {
        case BusEvent::Kind::Call:
            text += "-> " + b.method + " #" + std::to_string(b.serial) + " (" + b.arguments + ")";
            break;
        // Answers show the serial of the call, not their own, so that "<- Start #12" can be
        // matched with "-> Start #12".
        case BusEvent::Kind::Reply:
            text += "<- " + b.method + " #" + std::to_string(b.reply_serial) + " ok";
            if (!b.arguments.empty())
                text += " (" + b.arguments + ")";
            break;
        case BusEvent::Kind::Error:
            text += "<- " + b.method + " #" + std::to_string(b.reply_serial) + " error " +
                    b.error_name;
            if (!b.arguments.empty())
                text += ": " + b.arguments;
            break;
        case BusEvent::Kind::Signal:
            text += "signal " + b.method + " (" + b.arguments + ")";
            break;
        }
        if (answer)
            text += ", after " + milliseconds(b.at_us - b.call_at_us) + " ms";
        text_line("bus", text, b.at_us);
    }
    // Put back to what it was rather than to false, since this may itself have been called from
    // within the hook.
    in_hook_ = was_in_hook;
}

// Stamped with the start time and not with now, so that the first line reads 0.000 and agrees with
// the time in its text.
void Output::header(std::string_view file)
{
    Event e = make("start", start_us_);
    e.add("started", local_time(start_real_us_, "%Y-%m-%dT%H:%M:%S", "%:z"))
        .add("file", file)
        .add("version", QV_VERSION);
    emit(std::move(e));
    if (format_ == Format::Text)
        text_line("workbench",
                  "started " + local_time(start_real_us_, "%Y-%m-%d %H:%M:%S", " %z") + ": " +
                      std::string(file),
                  start_us_);
}

void Output::error(std::string_view why, const ErrorPlace &place)
{
    const std::string masked = shown(why);
    // Written in both formats, so a failure is seen on the error stream even when the events go
    // elsewhere. There is no text_line for it, which would say it twice.
    fprintf(errors_, "quorvale-workbench: %s\n", masked.c_str());
    fflush(errors_);
    Event e = make("error");
    e.add("why", masked);
    if (!place.file.empty())
        e.add("file", place.file);
    // Lines count from 1, so 0 means that no line is known, and the field is left out like the
    // empty ones.
    if (place.line > 0)
        e.add_number("line", place.line);
    if (!place.group.empty())
        e.add("group", place.group);
    if (!place.key.empty())
        e.add("key", place.key);
    if (!place.option.empty())
        e.add("option", place.option);
    emit(std::move(e));
}

void Output::warning(const WarningLine &w)
{
    const std::string masked = shown(w.text);
    // Unlike an error, a warning goes to the error stream in text format only; with Json the event
    // alone carries it.
    if (format_ == Format::Text) {
        fprintf(errors_, "quorvale-workbench: warning: %s\n", masked.c_str());
        fflush(errors_);
    }
    Event e = make("warning");
    e.add("file", w.file).add_number("line", w.line).add("group", w.group).add("key", w.key);
    // Masked by its key, as the bare value does not show whether it may be seen.
    e.add("value", shown_value(w.key, w.value));
    if (!w.hint.empty())
        e.add("hint", w.hint);
    e.add("message", masked).add_flag("strict", w.strict);
    emit(std::move(e));
}

void Output::waiting(std::string_view action, std::string_view reason)
{
    const std::string masked = shown(reason);
    Event e = make("waiting");
    e.add("action", action).add("reason", masked);
    emit(std::move(e));
    if (format_ == Format::Text)
        text_line(action, "waiting: " + masked);
}

void Output::failure(std::string_view action, int index, std::string_view step,
                     std::string_view why)
{
    const std::string masked_step = shown(step);
    const std::string masked_why = shown(why);
    Event e = make("failure");
    // A line at the prompt that is no step fails with no action of its own.
    e.add(actions_.empty() || is_action(action) ? "action" : "source", action);
    if (index > 0)
        e.add_number("index", index);
    e.add("step", masked_step).add("why", masked_why);
    emit(std::move(e));
    if (format_ != Format::Text)
        return;
    // An index of 0 means that the step has no number. Step 3 reads "FAILED step 3 'TEXT': WHY",
    // one without a number "FAILED 'TEXT': WHY".
    std::string where = index > 0 ? "step " + std::to_string(index) + " " : std::string();
    line_colour_ = kRed;
    text_line(action, "FAILED " + where + "'" + masked_step + "': " + masked_why);
}

void Output::clip(const ClipLine &c)
{
    const std::string target = shown(c.target);
    Event e = make("clip");
    e.add_number("buffer", c.buffer);
    if (!c.action.empty())
        e.add("action", c.action);
    e.add("ending", c.ending).add("target", target);
    if (!c.file.empty())
        e.add("file", c.file);
    if (!c.error.empty())
        e.add("error", shown(c.error));
    if (!c.content.empty()) {
        std::vector<std::string> lines;
        for (const std::string &line : c.content)
            lines.push_back(shown(line));
        e.add_strings("content", lines);
    }
    emit(std::move(e));
    if (format_ != Format::Text)
        return;
    std::string text = "buffer " + std::to_string(c.buffer);
    if (!c.action.empty())
        text += " of " + c.action;
    text += " (" + c.ending + "): ";
    // The error is tested first, so a failed delivery is told as failed even if a file is set.
    // With neither error nor file, the target is a network one.
    if (!c.error.empty())
        text += "delivery to " + target + " failed: " + shown(c.error);
    else if (!c.file.empty())
        text += "delivered into " + c.file;
    else
        text += "delivered to " + target + " (a network target: recorded, not sent)";
    // Each content line becomes a continuation line of text_line, set in by four more spaces.
    for (const std::string &line : c.content)
        text += "\n    " + shown(line);
    text_line("clip", text);
}

void Output::summary(const SummaryLine &s)
{
    Event e = make("summary");
    e.add_number("reports", s.reports)
        .add_number("met", s.met)
        .add_number("failures", s.failures)
        .add_number("clips", s.clips)
        .add_number("unsolicited", s.unsolicited)
        .add_strings("unanswered", s.unanswered)
        .add_strings("freed", s.freed)
        .add_flag("interrupted", !s.interrupted.empty());
    // The "interrupted" flag is in each summary event, the signal's name only when there was one.
    if (!s.interrupted.empty())
        e.add("signal", s.interrupted);
    e.add_number("exit_status", s.exit_status);
    emit(std::move(e));
    if (format_ != Format::Text)
        return;
    std::string text = "reports: " + std::to_string(s.reports) +
                       ", expectations met: " + std::to_string(s.met) +
                       ", failed: " + std::to_string(s.failures) +
                       ", clips delivered: " + std::to_string(s.clips);
    // Left out of the text when there are none, while the event carries the count even at 0.
    if (s.unsolicited > 0)
        text += ", unsolicited reports: " + std::to_string(s.unsolicited);
    if (!s.interrupted.empty())
        text += "; interrupted (" + s.interrupted + ")";
    text += "; exit status " + std::to_string(s.exit_status);
    // Each entry starts with a newline and so gets a row of its own under the summary.
    for (const std::string &call : s.unanswered)
        text += "\nnever answered: " + call;
    for (const std::string &what : s.freed)
        text += "\nfreed unfinished: " + what;
    // An interrupted run is red even without a failure. The exit status plays no part in the
    // choice.
    line_colour_ = s.failures > 0 || !s.interrupted.empty() ? kRed : kGreen;
    text_line("summary", text);
}

void Output::ended(const EndedLine &d)
{
    Event e = make("ended");
    e.add("process", d.process).add_number("status", d.status);
    // A negative status is a signal number with its sign turned: -9 means killed by SIGKILL, 3 a
    // plain exit with status 3.
    if (d.status < 0)
        e.add("signal", signal_name(-d.status));
    e.add("meaning", d.meaning);
    emit(std::move(e));
    if (format_ != Format::Text)
        return;
    const std::string how = d.status < 0 ? "was killed by " + signal_name(-d.status)
                                         : "exited with status " + std::to_string(d.status);
    // Any process name other than "bus" is described as the simulator, so a third kind of process
    // would need its own wording here.
    const char *what = d.process == "bus" ? "the private bus" : "the buffer service simulator";
    line_colour_ = kRed;
    text_line("env", std::string(what) + " " + how + ": " + d.meaning);
}

} // namespace qv::workbench
