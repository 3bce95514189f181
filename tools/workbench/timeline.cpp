/*
 * Records what happens during a run as spans (commands, wait steps, bus calls) and point marks on
 * one track per action, then renders them as a Chrome trace, an SVG picture or a text account.
 * Events come in through take() or directly through step(), report(), bus(), mark() and
 * cancelled(); a command or call opens a span that a later report or answer closes. finish()
 * closes what is still open and assigns calls to commands, after which those recording methods
 * ignore input. The two graphical outputs share laid_out(), which gives overlapping spans lanes of
 * their own, while accounts() reads the recorded spans directly.
 */
#include "tools/workbench/timeline.h"

#include <algorithm>
#include <cmath>
#include <map>

#include "tools/workbench/script.h"

namespace qv::workbench {

namespace {

// The trace's threads in an action's process: the lanes of its steps count
// from 1, its marks have a thread of their own.
constexpr int kMarksThread = 1000;

// The words serve three purposes: event name and category in the trace, CSS class of the diamonds
// in svg(), and the start of their tooltips. A new kind therefore also needs a rule in the SVG's
// style block and an entry in its key.
const char *mark_name(Timeline::MarkKind kind)
{
    switch (kind) {
    case Timeline::MarkKind::Step: return "step";
    case Timeline::MarkKind::Waiting: return "waiting";
    case Timeline::MarkKind::Log: return "log";
    case Timeline::MarkKind::Failure: return "failure";
    case Timeline::MarkKind::Clip: return "clip";
    case Timeline::MarkKind::Signal: return "signal";
    }
    return "mark";
}

// Escapes for both element content and double-quoted attributes. The comparison is made on an
// unsigned char so that the bytes of multi-byte UTF-8 characters, negative where char is signed,
// are kept and not taken for control characters.
std::string xml_text(std::string_view text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default:
            // Control characters have no place in XML 1.0.
            if (static_cast<unsigned char>(c) >= 0x20 || c == '\n' || c == '\t')
                out += c;
        }
    }
    return out;
}

// g_ascii_formatd writes a point as the decimal separator in every locale. A printf under a locale
// with decimal commas would give coordinates such as "12,5", which SVG reads as two numbers.
std::string number(double value, const char *format = "%.1f")
{
    char text[G_ASCII_DTOSTR_BUF_SIZE];
    return g_ascii_formatd(text, sizeof text, format, value);
}

// Microseconds as seconds with three decimals: 1234567 gives "1.235".
std::string seconds_text(gint64 us)
{
    return number(static_cast<double>(us) / 1e6, "%.3f");
}

// The same right-aligned, as the lines' stamps are.
std::string stamp_text(gint64 us)
{
    // Pads to seven characters, so "1.235" gets two leading spaces; a longer stamp, from 1000
    // seconds on, is left whole and not cut.
    std::string text = seconds_text(us);
    return std::string(text.size() < 7 ? 7 - text.size() : 0, ' ') + text;
}

// One trace event; args: the members of "args", encoded, without braces.
std::string trace_event(const char *ph, std::string_view name, std::string_view cat, size_t pid,
                        int tid, gint64 ts, const std::string &extra, const std::string &args)
{
    // Only name and cat are encoded here. ph, extra and args go in as they are, so extra must be
    // empty or start with a comma and hold valid JSON members.
    std::string e = "{\"ph\":\"" + std::string(ph) + "\",\"name\":" + json_string(name);
    if (!cat.empty())
        e += ",\"cat\":" + json_string(cat);
    e += ",\"pid\":" + std::to_string(pid) + ",\"tid\":" + std::to_string(tid) +
         ",\"ts\":" + std::to_string(ts) + extra;
    if (!args.empty())
        e += ",\"args\":{" + args + "}";
    return e + "}";
}

// Puts a comma before the member unless it is the first, so that calls can simply be concatenated
// into an args string.
std::string arg(std::string_view key, std::string_view value, bool first = false)
{
    return (first ? "" : ",") + json_string(key) + ":" + json_string(value);
}

} // namespace

// The unit follows the size: 1234 gives "1.2 ms", 12345 gives "12 ms" (rounded by adding half a
// millisecond before the integer division), and 1500000 gives "1.50 s". The unit is chosen before
// rounding, so 999600 reads "1000 ms".
std::string duration_text(gint64 us)
{
    if (us < 10 * 1000)
        return number(static_cast<double>(us) / 1000.0, "%.1f") + " ms";
    if (us < 1000 * 1000)
        return std::to_string((us + 500) / 1000) + " ms";
    return number(static_cast<double>(us) / 1e6, "%.2f") + " s";
}

// Translates a recorded event into the matching direct call, chosen by the event's name. Events
// with other names leave the timeline unchanged.
void Timeline::take(const Event &e)
{
    // Whose it is: an action's, or (a log line of the plugin's) no one's.
    const std::string action = e.text("action");
    if (e.name == "step") {
        step(action, e.text("step"), e.at_us);
    } else if (e.name == "report") {
        ReportLine r;
        r.command = e.text("command");
        // A report without an "ok" field counts as an error, not as a success.
        const EventField *ok = e.find("ok");
        r.ok = ok && ok->flag;
        r.domain = e.text("domain");
        r.code = static_cast<int>(e.number("code", 0));
        r.error_name = e.text("error_name");
        r.message = e.text("message");
        report(action, r, e.at_us);
    } else if (e.name == "bus") {
        BusEvent b;
        const std::string kind = e.text("kind");
        // A kind that is none of the three named ones is taken as a call.
        b.kind = kind == "reply"    ? BusEvent::Kind::Reply
                 : kind == "error"  ? BusEvent::Kind::Error
                 : kind == "signal" ? BusEvent::Kind::Signal
                                    : BusEvent::Kind::Call;
        b.action = action;
        b.method = e.text("method");
        b.error_name = e.text("error_name");
        b.serial = static_cast<uint32_t>(e.number("serial", 0));
        b.reply_serial = static_cast<uint32_t>(e.number("reply_serial", 0));
        if (const EventField *arguments = e.find("arguments"))
            b.arguments = arguments->text;
        b.at_us = e.at_us;
        bus(b);
    } else if (e.name == "waiting") {
        mark(action, MarkKind::Waiting, e.text("reason"), e.at_us);
    } else if (e.name == "log") {
        mark(action, MarkKind::Log, e.text("level") + " " + e.text("message"), e.at_us);
    } else if (e.name == "failure") {
        mark(action, MarkKind::Failure, e.text("step") + ": " + e.text("why"), e.at_us);
    } else if (e.name == "clip") {
        const std::string error = e.text("error");
        mark(action, MarkKind::Clip,
             "buffer " + std::to_string(e.number("buffer", 0)) + " (" + e.text("ending") + ") " +
                 (error.empty() ? "to " + e.text("target") : "failed: " + error),
             e.at_us);
    } else if (e.name == "note" && !action.empty()) {
        // Of an action's notes only those of cancelled steps matter here: "cancelled: wait 3s"
        // passes on "wait 3s". Other notes are dropped.
        const std::string text = e.text("text");
        constexpr std::string_view kCancelled = "cancelled: ";
        if (text.starts_with(kCancelled))
            cancelled(action, text.substr(kCancelled.size()), e.at_us);
    }
}

// Fixes the action's place among the tracks. Without it an action gets its track when its first
// event arrives, so adding the actions up front keeps their order independent of which one acts
// first. Names should be distinct, because track_of() returns the first match.
void Timeline::add_action(const std::string &name)
{
    tracks_.push_back(name);
}

// Creates a track for a name not met before. Tracks are only appended, so an index stored in a
// span or mark stays valid. An empty name gets kNoAction and no entry in tracks_; the flag makes
// track_names() add a row for it.
size_t Timeline::track_of(std::string_view action)
{
    if (action.empty()) {
        has_no_action_ = true;
        return kNoAction;
    }
    for (size_t i = 0; i < tracks_.size(); ++i)
        if (tracks_[i] == action)
            return i;
    tracks_.emplace_back(action);
    return tracks_.size() - 1;
}

// The track of events without an action comes last, as an empty name, and only if there was such
// an event. The renderers show it as "plugin".
std::vector<std::string> Timeline::track_names() const
{
    std::vector<std::string> names = tracks_;
    if (has_no_action_)
        names.emplace_back();
    return names;
}

// Finds a command without a report yet, or returns -1. With a name it takes the oldest of that
// name; without one, the newest of any name. With START and then STOP pending, "START" finds the
// first and an empty name finds STOP.
long Timeline::open_command(size_t track, std::string_view name) const
{
    for (size_t i = 0; i < spans_.size(); ++i) {
        const Span &s = spans_[i];
        // The oldest of that name, as the host's reports pair with commands.
        if (!name.empty() && s.track == track && s.kind == Span::Kind::Command &&
            s.end_us < 0 && s.name == name)
            return static_cast<long>(i);
    }
    for (size_t i = spans_.size(); i-- > 0;) {
        const Span &s = spans_[i];
        if (name.empty() && s.track == track && s.kind == Span::Kind::Command && s.end_us < 0)
            return static_cast<long>(i);
    }
    return -1;
}

// A host command becomes a span that stays open until report() closes it, a wait becomes a span
// with its end already set, and the remaining steps, being instantaneous here, become marks.
void Timeline::step(std::string_view action, std::string_view text, gint64 at_us)
{
    // finish() has settled the ends and the calls of the spans by then, so a late event must not
    // add to them.
    if (finished_)
        return;
    const size_t track = track_of(action);
    const gint64 at = since_start(at_us);
    end_us_ = std::max(end_us_, at);
    Step step;
    try {
        step = parse_step(text);
    } catch (const StepError &) {
        // Text that parse_step() refuses is still shown, as a mark, so that the step doesn't
        // vanish from the timeline.
        marks_.push_back({MarkKind::Step, track, std::string(text), at});
        return;
    }
    Span span;
    span.track = track;
    span.detail = std::string(text);
    span.begin_us = at;
    if (const auto command = host_command(step.kind)) {
        span.name = command_name(*command);
    } else if (step.kind == StepKind::Wait) {
        span.kind = Span::Kind::Sleep;
        span.name = "wait";
        // The end is known in advance: "wait 1.5s" begun at 2000000 ends at 3500000. A negative
        // number, the default of a step without a duration, counts as zero. end_us_ is not raised
        // yet, because cancelled() may still shorten the wait; finish() takes the final end into
        // account.
        span.end_us = at + std::max<gint64>(step.number, 0) * 1000;
        span.outcome = "slept";
    } else {
        marks_.push_back({MarkKind::Step, track, std::string(text), at});
        return;
    }
    spans_.push_back(std::move(span));
}

// Closes the oldest open command of the report's name on the action's track, so two pending
// commands of the same name are answered in the order they were issued.
void Timeline::report(std::string_view action, const ReportLine &r, gint64 at_us)
{
    if (finished_)
        return;
    const size_t track = track_of(action);
    const gint64 at = since_start(at_us);
    end_us_ = std::max(end_us_, at);
    std::string outcome = "ok";
    // An error reads "error DOMAIN CODE: message", with the remote error's name after the code
    // when there is one.
    if (!r.ok)
        outcome = "error " + r.domain + " " + std::to_string(r.code) +
                  (r.error_name.empty() ? "" : " " + r.error_name) + ": " + r.message;
    const long open = open_command(track, r.command);
    // A report that nothing is waiting for is kept as a mark and says so, instead of altering a
    // span that already has its report.
    if (open < 0) {
        marks_.push_back({MarkKind::Step, track,
                          r.command + " " + outcome + " (no such command pending)", at});
        return;
    }
    Span &span = spans_[static_cast<size_t>(open)];
    // A report stamped earlier than its command must not give a negative length, nor an end below
    // zero, which would mark the span as still open.
    span.end_us = std::max(at, span.begin_us);
    span.ok = r.ok;
    span.outcome = std::move(outcome);
}

// A call opens a span, its reply or error closes it, and a signal becomes a mark.
void Timeline::bus(const BusEvent &e)
{
    if (finished_)
        return;
    const size_t track = track_of(e.action);
    const gint64 at = since_start(e.at_us);
    end_us_ = std::max(end_us_, at);
    switch (e.kind) {
    case BusEvent::Kind::Call: {
        Span span;
        span.kind = Span::Kind::Call;
        span.track = track;
        span.name = e.method;
        span.detail = e.arguments;
        span.begin_us = at;
        span.serial = e.serial;
        spans_.push_back(std::move(span));
        return;
    }
    case BusEvent::Kind::Reply:
    case BusEvent::Kind::Error:
        // Searches from the newest call backwards. D-Bus serials are counted per connection, so
        // two senders can use the same one; requiring the method to agree and the call to be
        // unanswered narrows the match. The track is not compared: the answer closes the call on
        // whichever track it was recorded.
        for (size_t i = spans_.size(); i-- > 0;) {
            Span &s = spans_[i];
            if (s.kind == Span::Kind::Call && s.end_us < 0 && s.serial == e.reply_serial &&
                s.name == e.method) {
                s.end_us = std::max(at, s.begin_us);
                s.ok = e.kind == BusEvent::Kind::Reply;
                // A reply reads "ok (arguments)" and an error "error NAME: arguments"; without
                // arguments the parentheses or the colon are left out too.
                s.outcome = s.ok ? "ok" : "error " + e.error_name;
                if (!e.arguments.empty())
                    s.outcome += (s.ok ? " (" : ": ") + e.arguments + (s.ok ? ")" : "");
                return;
            }
        }
        // The call may have been made before recording began, so the answer is kept as a mark
        // rather than lost.
        marks_.push_back({MarkKind::Signal, track,
                          "answer to #" + std::to_string(e.reply_serial) + " " + e.method +
                              " with no call seen",
                          at});
        return;
    case BusEvent::Kind::Signal:
        marks_.push_back({MarkKind::Signal, track, e.method + " (" + e.arguments + ")", at});
        return;
    }
}

void Timeline::mark(std::string_view action, MarkKind kind, std::string_view text, gint64 at_us)
{
    if (finished_)
        return;
    const size_t track = track_of(action);
    const gint64 at = since_start(at_us);
    end_us_ = std::max(end_us_, at);
    // The reason of a wait is also attached to the newest open command of the track, so that it
    // appears in that command's tooltip, trace arguments and account line. With no command open it
    // is only a mark.
    if (kind == MarkKind::Waiting)
        if (const long open = open_command(track); open >= 0)
            spans_[static_cast<size_t>(open)].reasons.emplace_back(text);
    marks_.push_back({kind, track, std::string(text), at});
}

void Timeline::cancelled(std::string_view action, std::string_view step, gint64 at_us)
{
    if (finished_)
        return;
    const size_t track = track_of(action);
    const gint64 at = since_start(at_us);
    // Shortens the wait that is running at that moment: one from 1 s to 4 s cancelled at 2.5 s
    // ends at 2.5 s. A wait that has already run out keeps its end and outcome. The step's text
    // doesn't select the span; it only goes into the mark.
    for (Span &s : spans_)
        if (s.track == track && s.kind == Span::Kind::Sleep && s.begin_us <= at && at < s.end_us) {
            s.end_us = at;
            s.outcome = "cancelled";
        }
    marks_.push_back({MarkKind::Step, track, "cancelled: " + std::string(step), at});
}

// Must come after the last event and before rendering for open spans to be shown as "no report" or
// "unanswered". Call it once, because each run appends to the commands' lists of calls.
void Timeline::finish(gint64 at_us)
{
    finished_ = true;
    end_us_ = std::max(end_us_, since_start(at_us));
    for (Span &s : spans_) {
        // Closed spans, including waits that reach past the last event, push the end of the run
        // out before the open ones are closed at it.
        end_us_ = std::max(end_us_, s.end_us);
        if (s.end_us >= 0)
            continue;
        s.end_us = end_us_;
        s.closed_at_end = true;
        s.ok = false;
        s.outcome = s.kind == Span::Kind::Call ? "unanswered" : "no report";
    }
    // end_us_ may have grown after an open span was closed in the loop above. With an open START
    // first and then a wait ending at 8 s, START was given the earlier end; this pass moves it to
    // 8 s as well.
    for (Span &s : spans_)
        if (s.closed_at_end)
            s.end_us = std::max(end_us_, s.begin_us);
    // A call is the last command's before it on its track: the monitor
    // sees calls late, after a report that came at once.
    for (const Span &call : spans_) {
        if (call.kind != Span::Kind::Call)
            continue;
        // Takes the command with the latest beginning not after the call's, and of several with
        // the same beginning the one recorded last. A call before the first command of its track
        // belongs to none.
        Span *command = nullptr;
        for (Span &s : spans_)
            if (s.kind == Span::Kind::Command && s.track == call.track &&
                s.begin_us <= call.begin_us && (!command || s.begin_us >= command->begin_us))
                command = &s;
        if (command)
            command->calls.push_back(call.name);
    }
}

// Returns a copy with ends, tracks and lanes adjusted for drawing; the recorded spans stay as they
// are, and the result keeps their order.
std::vector<Timeline::Span> Timeline::laid_out() const
{
    std::vector<Span> spans = spans_;
    for (Span &s : spans) {
        // From here on the track is an index into track_names(), the numbering in which the
        // callers build their processes and rows.
        s.track = slot(s.track);
        // A microsecond at least, so that a span's end follows its beginning
        // when the ends of others at the same time come first.
        if (s.end_us >= 0 && s.end_us <= s.begin_us)
            s.end_us = s.begin_us + 1;
    }
    std::vector<size_t> order(spans.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // Lanes must be handed out in order of beginning, whatever order the spans were recorded in.
    // Sorting indices leaves the spans themselves in place.
    std::stable_sort(order.begin(), order.end(),
                     [&](size_t a, size_t b) { return spans[a].begin_us < spans[b].begin_us; });
    // Per track and group (steps, calls): the end of each lane's last span.
    std::map<std::pair<size_t, bool>, std::vector<gint64>> lanes;
    // Each span takes the lowest lane that is free when it begins. Spans 0-5, 2-4 and 5-6 get
    // lanes 0, 1 and 0, since an end equal to the next beginning doesn't overlap. Calls are
    // counted apart from steps, so both groups start at lane 0.
    for (size_t i : order) {
        Span &s = spans[i];
        const gint64 end = s.end_us < 0 ? std::max(end_us_, s.begin_us) : s.end_us;
        auto &ends = lanes[{s.track, s.kind == Span::Kind::Call}];
        size_t lane = 0;
        while (lane < ends.size() && ends[lane] > s.begin_us)
            ++lane;
        if (lane == ends.size())
            ends.push_back(end);
        else
            ends[lane] = end;
        s.lane = static_cast<int>(lane);
    }
    return spans;
}

// Writes the trace event JSON that Chrome's tracing view reads: each track is a process, each lane
// of steps a thread in it, and the marks share a thread numbered kMarksThread.
std::string Timeline::chrome_trace(std::string_view file, std::string_view version) const
{
    const std::vector<std::string> tracks = track_names();
    const std::vector<Span> spans = laid_out();
    struct TraceEvent {
        gint64 ts;
        int order; // at the same time: ends, then beginnings, then instants
        std::string text;
    };
    std::vector<TraceEvent> events;
    // Used as an ordered set of the process and thread pairs that occur, so that names are written
    // only for threads holding steps or marks.
    std::map<std::pair<size_t, int>, bool> threads;
    for (const Span &s : spans) {
        const size_t pid = s.track + 1;
        const gint64 end = s.end_us < 0 ? std::max(end_us_, s.begin_us) : s.end_us;
        std::string begin_args = arg("step", s.detail, true);
        std::string end_args = arg("outcome", s.outcome, true);
        // Calls are asynchronous events ("b" and "e"), paired by category and id. They may overlap
        // freely on one thread, so their lane is not needed here.
        if (s.kind == Span::Kind::Call) {
            begin_args = arg("arguments", s.detail, true) +
                         ",\"serial\":" + std::to_string(s.serial);
            const std::string id = ",\"id\":\"" + std::to_string(s.serial) + "\"";
            events.push_back({s.begin_us, 1,
                              trace_event("b", s.name, "bus", pid, 1, s.begin_us, id, begin_args)});
            events.push_back({end, 0, trace_event("e", s.name, "bus", pid, 1, end, id, end_args)});
            continue;
        }
        if (!s.reasons.empty()) {
            std::string reasons;
            for (const std::string &r : s.reasons)
                reasons += (reasons.empty() ? "" : ",") + json_string(r);
            end_args += ",\"waiting\":[" + reasons + "]";
        }
        // "B" and "E" events pair like a stack within a thread. Two partly overlapping steps on
        // the same thread would close each other, which is why every lane has a thread of its own.
        const int tid = s.lane + 1;
        threads[{pid, tid}] = true;
        const char *cat = s.kind == Span::Kind::Command ? "command" : "wait";
        events.push_back({s.begin_us, 1, trace_event("B", s.name, cat, pid, tid, s.begin_us, "",
                                                     begin_args)});
        events.push_back({end, 0, trace_event("E", s.name, cat, pid, tid, end, "", end_args)});
    }
    for (const Mark &m : marks_) {
        const size_t pid = slot(m.track) + 1;
        threads[{pid, kMarksThread}] = true;
        // The scope "t" limits the instant's marker to its own thread.
        events.push_back({m.at_us, 2,
                          trace_event("i", mark_name(m.kind), mark_name(m.kind), pid,
                                      kMarksThread, m.at_us, ",\"s\":\"t\"",
                                      arg("text", m.text, true))});
    }
    // At equal times a step's end must precede the beginning of the next one in its lane, or the
    // two would appear nested. This relies on laid_out() making each closed span at least a
    // microsecond long, so that no span's own end sorts before its beginning.
    std::stable_sort(events.begin(), events.end(), [](const TraceEvent &a, const TraceEvent &b) {
        return a.ts != b.ts ? a.ts < b.ts : a.order < b.order;
    });

    std::string out = "{\"displayTimeUnit\":\"ms\",\"otherData\":{" + arg("file", file, true) +
                      arg("version", version) + "},\"traceEvents\":[\n";
    bool first = true;
    auto add = [&](const std::string &e) {
        out += (first ? "" : ",\n") + e;
        first = false;
    };
    // Metadata events name the processes and keep them in track order; process ids start at 1.
    for (size_t t = 0; t < tracks.size(); ++t) {
        const size_t pid = t + 1;
        const std::string name = tracks[t].empty() ? "plugin" : tracks[t];
        add(trace_event("M", "process_name", "", pid, 0, 0, "", arg("name", name, true)));
        add(trace_event("M", "process_sort_index", "", pid, 0, 0, "",
                        "\"sort_index\":" + std::to_string(pid)));
    }
    // The first lane is named "steps", the next "steps 2", and so on. Sorting by thread number
    // puts the marks, with their high number, below the steps.
    for (const auto &[thread, unused] : threads) {
        const std::string name = thread.second == kMarksThread
                                     ? "events"
                                     : "steps" + (thread.second > 1
                                                      ? " " + std::to_string(thread.second)
                                                      : std::string());
        add(trace_event("M", "thread_name", "", thread.first, thread.second, 0, "",
                        arg("name", name, true)));
        add(trace_event("M", "thread_sort_index", "", thread.first, thread.second, 0, "",
                        "\"sort_index\":" + std::to_string(thread.second)));
    }
    for (const TraceEvent &e : events)
        add(e.text);
    return out + "\n]}\n";
}

// One entry per action with a heading of totals and a line per command or wait, in the order
// recorded. Events without an action are left out, and so is an action that has only marks.
std::vector<std::pair<std::string, std::string>> Timeline::accounts() const
{
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t t = 0; t < tracks_.size(); ++t) {
        if (tracks_[t].empty())
            continue;
        int commands = 0, calls = 0;
        gint64 awaiting = 0, sleeping = 0;
        std::string lines;
        for (const Span &s : spans_) {
            if (s.track != t)
                continue;
            if (s.kind == Span::Kind::Call) {
                ++calls;
                continue;
            }
            // A span still open has a negative end and counts as zero length here.
            const gint64 length = std::max<gint64>(s.end_us, s.begin_us) - s.begin_us;
            // A wait shows its full text, which includes the duration. Names and durations are
            // padded to nine characters each, giving lines such as "  1.235  START       120 ms
            // ok"; longer texts are not cut.
            std::string name = s.kind == Span::Kind::Sleep ? s.detail : s.name;
            name.resize(std::max<size_t>(name.size(), 9), ' ');
            std::string took = duration_text(length);
            took.insert(0, took.size() < 9 ? 9 - took.size() : 0, ' ');
            std::string line = stamp_text(s.begin_us) + "  " + name + took;
            if (s.kind == Span::Kind::Command) {
                ++commands;
                // Commands pending at the same time each add their full length, so the total can
                // exceed the time that passed.
                awaiting += length;
                line += "  " + s.outcome;
                for (const std::string &r : s.reasons)
                    line += "; waiting: " + r;
                if (!s.calls.empty()) {
                    std::string names;
                    for (const std::string &c : s.calls)
                        names += (names.empty() ? "" : ", ") + c;
                    line += "; calls: " + names;
                }
            } else {
                sleeping += length;
            }
            lines += "\n" + line;
        }
        if (lines.empty() && calls == 0)
            continue;
        std::string heading = "timeline: " + std::to_string(commands) + " command" +
                              (commands == 1 ? "" : "s") + " (" + duration_text(awaiting) +
                              " from step to report), " + duration_text(sleeping) +
                              " in wait steps, " + std::to_string(calls) + " call" +
                              (calls == 1 ? "" : "s");
        out.emplace_back(tracks_[t], heading + lines);
    }
    return out;
}

// Positions are computed first: the time scale, then the rows of each track, then the key, whose
// last row sets the height the opening tag needs. Backgrounds and grid are written before bars,
// names and marks, because later SVG elements cover earlier ones.
std::string Timeline::svg(std::string_view file) const
{
    const std::vector<std::string> tracks = track_names();
    const std::vector<Span> spans = laid_out();
    // Time across: the whole run in about 1000 pixels, with ticks at 1, 2 or
    // 5 times a power of ten.
    constexpr double kLabel = 150, kPlot = 1000, kRight = 200, kTop = 56;
    constexpr double kStepRow = 22, kCallRow = 12, kMarkRow = 16, kGap = 10;
    // At least a millisecond, so that an empty run doesn't divide by zero.
    const double total_us = static_cast<double>(std::max<gint64>(end_us_, 1000));
    const double scale = kPlot / total_us;
    auto x = [&](gint64 us) { return kLabel + static_cast<double>(us) * scale; };
    // The factors 2, 2.5 and 2 step through 1, 2, 5 and 10 until at most twelve intervals remain.
    // A run of 3 s passes 200000, which would give 15, and stops at 500000, a tick every half
    // second.
    double tick_us = 1;
    while (total_us / tick_us > 12)
        for (double f : {2.0, 2.5, 2.0})
            if (total_us / tick_us > 12)
                tick_us *= f;

    struct Lane {
        int step_rows = 0, call_rows = 0;
        bool marks = false;
        double top = 0, height = 0;
    };
    std::vector<Lane> lanes(tracks.size());
    for (const Span &s : spans) {
        Lane &l = lanes[s.track];
        int &rows = s.kind == Span::Kind::Call ? l.call_rows : l.step_rows;
        rows = std::max(rows, s.lane + 1);
    }
    for (const Mark &m : marks_)
        lanes[slot(m.track)].marks = true;
    double y = kTop;
    for (Lane &l : lanes) {
        l.top = y;
        // A track without steps still gets one step row, which leaves room for its name. Two step
        // rows, one call row and marks make 44 + 12 + 16 + 10 = 82 pixels.
        l.height = std::max(1, l.step_rows) * kStepRow + l.call_rows * kCallRow +
                   (l.marks ? kMarkRow : 0) + kGap;
        y += l.height;
    }
    const double width = kLabel + kPlot + kRight;
    // The key, in as many rows as it takes.
    std::string legend;
    double kx = 10, ky = y + 30;
    const std::pair<const char *, const char *> key[] = {
        {"ok", "command reported ok"}, {"error", "reported an error"},
        {"open", "no report or answer"}, {"sleep", "wait step"},
        {"call", "bus call to its answer"}, {"waiting", "reason of a wait"},
        {"log", "log line"}, {"failure", "failed expectation"},
        {"clip", "clip delivered"}, {"step", "other step"}, {"signal", "bus signal"}};
    for (const auto &[cls, text] : key) {
        // Text can't be measured here, so 6.5 pixels per character are assumed, plus the swatch
        // and spacing: "command reported ok" takes 14 + 123.5 + 16 = 153.5 pixels.
        const double item = 14 + 6.5 * static_cast<double>(std::string_view(text).size()) + 16;
        if (kx + item > width - 10) {
            kx = 10;
            ky += 18;
        }
        legend += "<rect class=\"" + std::string(cls) + "\" x=\"" + number(kx) + "\" y=\"" +
                  number(ky - 9) + "\" width=\"10\" height=\"10\"/><text x=\"" +
                  number(kx + 14) + "\" y=\"" + number(ky) + "\">" + text + "</text>\n";
        kx += item;
    }
    const double height = ky + 16;

    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" +
                      number(width, "%.0f") + "\" height=\"" + number(height, "%.0f") +
                      "\" viewBox=\"0 0 " + number(width, "%.0f") + " " +
                      number(height, "%.0f") +
                      "\" font-family=\"sans-serif\" font-size=\"11\">\n"
                      "<style>.ok{fill:#7cc47c}.error{fill:#e06666}.open{fill:#bbbbbb}"
                      ".sleep{fill:#cfe2f3}.call{fill:#8e7cc3}.callerror{fill:#e06666}"
                      ".step{fill:#555}.waiting{fill:#f6b26b}.log{fill:#d4b000}"
                      ".failure{fill:#cc0000}.clip{fill:#3d85c6}.signal{fill:#674ea7}"
                      "text.label{font-weight:bold}</style>\n"
                      "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
    out += "<text x=\"10\" y=\"20\" font-size=\"14\">" + xml_text(file) + " — " +
           duration_text(end_us_) + "</text>\n";
    // Lanes' backgrounds and names, then the grid.
    for (size_t t = 0; t < tracks.size(); ++t) {
        const Lane &l = lanes[t];
        if (t % 2 == 1)
            out += "<rect x=\"0\" y=\"" + number(l.top - kGap / 2) + "\" width=\"" +
                   number(width) + "\" height=\"" + number(l.height) + "\" fill=\"#f3f3f3\"/>\n";
        out += "<text class=\"label\" x=\"10\" y=\"" + number(l.top + 15) + "\">" +
               xml_text(tracks[t].empty() ? "plugin" : tracks[t]) + "</text>\n";
    }
    for (double tick = 0; tick <= total_us; tick += tick_us) {
        const double tx = kLabel + tick * scale;
        out += "<line x1=\"" + number(tx) + "\" y1=\"" + number(kTop - 14) + "\" x2=\"" +
               number(tx) + "\" y2=\"" + number(y) + "\" stroke=\"#dddddd\"/>\n";
        out += "<text x=\"" + number(tx) + "\" y=\"" + number(kTop - 18) +
               "\" text-anchor=\"middle\" fill=\"#666\">" +
               xml_text(tick == 0 ? "0" : duration_text(static_cast<gint64>(tick))) +
               "</text>\n";
    }
    struct Bar {
        double x, w, top;
        std::string label, short_label;
    };
    std::map<std::pair<size_t, int>, std::vector<Bar>> rows; // per track and lane
    for (const Span &s : spans) {
        const Lane &l = lanes[s.track];
        const gint64 end = s.end_us < 0 ? end_us_ : s.end_us;
        const double x0 = x(s.begin_us);
        // Even a span far shorter than a pixel stays visible and can be pointed at.
        const double w = std::max(2.0, x(end) - x0);
        const bool call = s.kind == Span::Kind::Call;
        // Call rows start below the track's step rows, with the same minimum of one step row as in
        // the height above; the two must agree.
        const double row_top = call ? l.top + std::max(1, l.step_rows) * kStepRow +
                                          s.lane * kCallRow
                                    : l.top + s.lane * kStepRow;
        const double h = call ? kCallRow - 3 : kStepRow - 4;
        // closed_at_end is tested before ok, because finish() also clears ok on the spans it
        // closes; otherwise a missing report would be coloured as a reported error.
        const char *cls = call ? (s.closed_at_end ? "open" : s.ok ? "call" : "callerror")
                          : s.kind == Span::Kind::Sleep ? "sleep"
                          : s.closed_at_end            ? "open"
                          : s.ok                       ? "ok"
                                                       : "error";
        std::string tip = (call ? s.name + " #" + std::to_string(s.serial) + " (" + s.detail + ")"
                                : s.detail) +
                          ": " + s.outcome + ", " + duration_text(end - s.begin_us);
        for (const std::string &r : s.reasons)
            tip += "\nwaiting: " + r;
        out += "<g><title>" + xml_text(tip) + "</title><rect class=\"" + cls + "\" x=\"" +
               number(x0) + "\" y=\"" + number(row_top) + "\" width=\"" + number(w) +
               "\" height=\"" + number(h) + "\" rx=\"2\"/></g>\n";
        // Only steps are labelled, as call rows are too thin for text; a call's name is found in
        // its tooltip.
        if (!call)
            rows[{s.track, s.lane}].push_back(
                {x0, w, row_top, s.kind == Span::Kind::Sleep ? s.detail : s.name, s.name});
    }
    // A name inside its bar when it fits, else after it when the row has
    // room up to the next bar; the names of short bars that had none go with
    // the next one close by ("STOP, DESTROY").
    auto text_width = [](const std::string &text) {
        return 6.5 * static_cast<double>(text.size()) + 6;
    };
    for (auto &[row, bars] : rows) {
        // The room after a bar is measured to the next one, so the bars must be in order from left
        // to right.
        std::sort(bars.begin(), bars.end(),
                  [](const Bar &a, const Bar &b) { return a.x < b.x; });
        std::string skipped;
        double skipped_end = 0;
        for (size_t i = 0; i < bars.size(); ++i) {
            const Bar &b = bars[i];
            // A wait step too short for "wait 300ms" may have room for "wait".
            const std::string inside = b.w > text_width(b.label) ? b.label
                                       : b.w > text_width(b.short_label) ? b.short_label
                                                                         : "";
            if (!inside.empty()) {
                out += "<text x=\"" + number(b.x + 3) + "\" y=\"" + number(b.top + 13) + "\">" +
                       xml_text(inside) + "</text>\n";
                skipped.clear();
                continue;
            }
            // Names left over from more than 20 pixels away would no longer seem to belong to this
            // bar, so they are dropped and remain only in the tooltips.
            if (!skipped.empty() && b.x - skipped_end > 20)
                skipped.clear();
            // The space from just behind this bar to the next one, or to the picture's right edge
            // for the last bar of the row.
            const double room =
                (i + 1 < bars.size() ? bars[i + 1].x : width) - (b.x + b.w + 3);
            const std::string joined = skipped.empty() ? b.label : skipped + ", " + b.label;
            // With STOP 2 pixels wide at 500 and DESTROY at 510, STOP has 5 pixels of room and
            // needs 32, so it is carried over. "STOP, DESTROY" needs 90.5 pixels after the second
            // bar; if only DESTROY fits, it is written alone.
            const std::string label = room > text_width(joined) ? joined : b.label;
            if (room > text_width(label)) {
                out += "<text x=\"" + number(b.x + b.w + 3) + "\" y=\"" + number(b.top + 13) +
                       "\">" + xml_text(label) + "</text>\n";
                skipped.clear();
            } else {
                skipped = skipped.empty() ? b.label : skipped + ", " + b.label;
                skipped_end = b.x + b.w;
            }
        }
    }
    for (const Mark &m : marks_) {
        const Lane &l = lanes[slot(m.track)];
        // The marks' row lies below the step and call rows. my is the centre of the diamond, whose
        // path starts 6 pixels above it and extends 5 to either side.
        const double my = l.top + std::max(1, l.step_rows) * kStepRow + l.call_rows * kCallRow +
                          kMarkRow / 2 - 1;
        const double mx = x(m.at_us);
        out += "<g><title>" + xml_text(std::string(mark_name(m.kind)) + " at " +
                                       seconds_text(m.at_us) + " s: " + m.text) +
               "</title><path class=\"" + mark_name(m.kind) + "\" d=\"M" + number(mx) + " " +
               number(my - 6) + " l5 6 l-5 6 l-5 -6 z\"/></g>\n";
    }
    out += legend;
    return out + "</svg>\n";
}

} // namespace qv::workbench
