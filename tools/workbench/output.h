// What the workbench prints: one line per event, as text a person follows
// or as JSON lines, each stamped with the seconds since the run began (or,
// with the clock, the wall-clock time). Every event is also an Event
// (event.h), passed to the listeners whatever the format: the JSON lines
// are those events serialised.
// Secrets are masked in everything printed: the values of secret keys and
// the user part of every URL.
#pragma once

#include <glib.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/workbench/bus_events.h"
#include "tools/workbench/event.h"

namespace qv::workbench {

// One report of the host callback.
struct ReportLine {
    std::string command; // "START"
    bool ok = true;
    std::string domain; // the error's domain, as its quark's name
    int code = 0;
    std::string error_name; // a remote error's D-Bus name, else empty
    std::string message;
    // It came while no command was pending.
    bool unsolicited = false;
};

// A clip the buffer service delivered, or failed to deliver.
struct ClipLine {
    unsigned buffer = 0;
    std::string action; // the action whose buffer it was, if known
    std::string ending; // "Reset" or "Halt"
    std::string target; // the directory or the upload URL
    std::string file;   // the clip file written; empty for a network target
    std::string error;  // why the delivery failed
    std::vector<std::string> content; // the file's lines
};

struct SummaryLine {
    int reports = 0;
    int met = 0;
    int failures = 0;
    int clips = 0;
    int unsolicited = 0;              // reports with no command of theirs pending
    std::vector<std::string> unanswered; // calls never answered: "rec: Reset #14 to buffer 2"
    std::vector<std::string> freed;      // recordings freed unfinished: "rec: START"
    std::string interrupted;          // the signal that stopped the run ("SIGINT"); empty: none
    int exit_status = 0;
};

// A warning about the action file: where it is and what, for the JSON
// event; text: the whole line as printed.
struct WarningLine {
    std::string file;
    int line = 0;
    std::string group; // "parameters rec"
    std::string key;
    std::string value;
    std::string hint;  // what was likely meant; empty: none
    std::string text;
    bool strict = true; // --strict refuses the file for it
};

// Where a refusal points, where it does: any of them may be empty (0).
struct ErrorPlace {
    std::string file;
    int line = 0;
    std::string group;
    std::string key;
    std::string option; // a command-line option
};

// A helper process that ended on its own during the run.
struct EndedLine {
    std::string process; // "simulator", "bus"
    int status = 0;      // its exit status, or -N for signal N
    std::string meaning; // what it means for the actions
};

// "SIGKILL" for 9; "signal N" when the number has no name.
std::string signal_name(int signo);

// "***" for a secret key's value, else the value with URLs masked.
std::string shown_value(std::string_view key, std::string_view value);
// The text with the user part of every URL masked.
std::string shown(std::string_view text);
class Output {
  public:
    enum class Format { Text, Json };

    using Listener = std::function<void(const Event &)>;

    // errors: where text warnings and refusals go.
    explicit Output(Format format, FILE *stream = stdout, FILE *errors = stderr);

    Format format() const { return format_; }
    // Text lines in colour (a terminal, NO_COLOR unset): reports, failures,
    // warnings and the summary.
    void set_colour(bool colour) { colour_ = colour; }
    // Text lines give the who column at least this width (default 10).
    void set_who_width(int width) { who_width_ = width; }
    // Seconds since the Output was made.
    double seconds() const;
    // When the Output was made (monotonic microseconds): the events' origin.
    gint64 start_us() const { return start_us_; }
    // Every event from now on, whatever the format, after it is printed.
    void add_listener(Listener listener) { listeners_.push_back(std::move(listener)); }
    // The actions' names: a note about one of them carries "action", any
    // other "source".
    void set_actions(std::vector<std::string> names) { actions_ = std::move(names); }
    // Text lines show the wall-clock time instead of the seconds, and JSON
    // lines carry it as "clock" besides "time".
    void set_clock(bool clock) { clock_ = clock; }
    // The live line (text only): set when standard output is a terminal.
    void set_live_allowed(bool allowed) { live_allowed_ = allowed; }

    // The first line: the wall-clock time at the start, the file run and
    // the workbench's version.
    void header(std::string_view file);
    // A refused file or run, said on the error stream; with JSON also an
    // "error" event.
    void error(std::string_view why, const ErrorPlace &place = {});
    // A warning about the file: text on the error stream, or a "warning"
    // event.
    void warning(const WarningLine &warning);

    // who: an action's name, or what the line is about ("workbench", "env").
    void note(std::string_view who, std::string_view text);
    void step(std::string_view action, int index, std::string_view text);
    // A step cancelled at the prompt: a note "cancelled: STEP".
    void cancelled(std::string_view action, std::string_view step);
    void report(std::string_view action, const ReportLine &report);
    // action: the one the line is about, empty for the plugin's own; named:
    // the message names it already (else it is put in front, "[name] ").
    void log(std::string_view action, std::string_view level, std::string_view domain,
             std::string_view message, bool named = false);
    // A call, reply or signal of the buffer service, stamped when the
    // monitor received it; its arguments are already masked.
    void bus(const BusEvent &event);
    // Why the action's awaited report has not come yet.
    void waiting(std::string_view action, std::string_view reason);
    void failure(std::string_view action, int index, std::string_view step, std::string_view why);
    void clip(const ClipLine &clip);
    void summary(const SummaryLine &summary);
    void ended(const EndedLine &ended);
    // A line redrawn in place (the countdowns) until the next line, which
    // clears it first. Each owner has its part of it; empty text ends the
    // owner's part. Nothing unless allowed.
    void live(const void *owner, std::string_view text);
    // hide runs before a line is printed and show after it (the prompt takes
    // the line being typed off the screen and puts it back below).
    void set_screen_guard(std::function<void()> hide, std::function<void()> show)
    {
        hide_ = std::move(hide);
        show_ = std::move(show);
    }
    // Runs before each line is printed, so that what it prints itself (the
    // bus lines that have arrived) comes first.
    void set_before_line(std::function<void()> hook) { before_line_ = std::move(hook); }

  private:
    // at_us: the monotonic time the line is stamped with; -1: now.
    void text_line(std::string_view who, std::string_view text, gint64 at_us = -1);
    // To the listeners, and printed as JSON.
    void emit(Event event);
    Event make(std::string_view name, gint64 at_us = -1) const;
    bool is_action(std::string_view who) const;
    std::string stamp(gint64 at_us) const;
    std::string clock_text(gint64 at_us) const;
    void clear_live();
    void draw_live();

    void before_line();
    // Hides the prompt for the outermost line printed while it lives.
    class Guard {
      public:
        explicit Guard(Output &out);
        ~Guard();
        Guard(const Guard &) = delete;
        Guard &operator=(const Guard &) = delete;

      private:
        Output &out_;
    };

    Format format_;
    FILE *stream_;
    FILE *errors_;
    std::vector<Listener> listeners_;
    std::vector<std::string> actions_;
    gint64 start_us_;
    gint64 start_real_us_;
    bool clock_ = false;
    bool live_allowed_ = false;
    bool live_shown_ = false;
    std::vector<std::pair<const void *, std::string>> live_parts_; // in the order they came
    std::function<void()> before_line_;
    std::function<void()> hide_, show_;
    int guarded_ = 0; // lines being printed, one inside another
    bool in_hook_ = false;
    int who_width_ = 10;
    bool colour_ = false;
    const char *line_colour_ = nullptr; // SGR code of the next text line
};

} // namespace qv::workbench
