// What the workbench prints: one line per event, as text a person follows
// or as JSON lines, each stamped with the seconds since the run began (or,
// with the clock, the wall-clock time).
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

namespace qv::workbench {

class Timeline;

// One report of the host callback.
struct ReportLine {
    std::string command; // "START"
    bool ok = true;
    std::string domain; // the error's domain, as its quark's name
    int code = 0;
    std::string error_name; // a remote error's D-Bus name, else empty
    std::string message;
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
};

// "***" for a secret key's value, else the value with URLs masked.
std::string shown_value(std::string_view key, std::string_view value);
// The text with the user part of every URL masked.
std::string shown(std::string_view text);
// A JSON string literal of text.
std::string json_string(std::string_view text);

class Output {
  public:
    enum class Format { Text, Json };

    explicit Output(Format format, FILE *stream = stdout);

    Format format() const { return format_; }
    // Text lines in colour (a terminal, NO_COLOR unset): reports, failures,
    // warnings and the summary.
    void set_colour(bool colour) { colour_ = colour; }
    // Text lines give the who column at least this width (default 10).
    void set_who_width(int width) { who_width_ = width; }
    // Seconds since the Output was made.
    double seconds() const;
    // The monotonic time the Output was made, which its times count from.
    gint64 start_us() const { return start_us_; }
    // Text lines show the wall-clock time instead of the seconds, and JSON
    // lines carry it as "clock" besides "time".
    void set_clock(bool clock) { clock_ = clock; }
    // The live line (text only): set when standard output is a terminal.
    void set_live_allowed(bool allowed) { live_allowed_ = allowed; }

    // The first line: the wall-clock time at the start, and the file run.
    void header(std::string_view file);
    // A refused file or run: an "error" event (JSON only; text says it on
    // standard error).
    void error(std::string_view why);

    // who: an action's name, or what the line is about ("workbench", "env").
    void note(std::string_view who, std::string_view text);
    void step(std::string_view action, int index, std::string_view text);
    // A step cancelled at the prompt (a note).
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
    // Also records the events in timeline (not owned; nullptr: none).
    void set_timeline(Timeline *timeline) { timeline_ = timeline; }
    // Runs before each line is printed, so that what it prints itself (the
    // bus lines that have arrived) comes first.
    void set_before_line(std::function<void()> hook) { before_line_ = std::move(hook); }

  private:
    // at_us: the monotonic time the line is stamped with; -1: now.
    void text_line(std::string_view who, std::string_view text, gint64 at_us = -1);
    // fields: the JSON members after "time" and "event", already encoded.
    void json_line(std::string_view event, const std::string &fields, gint64 at_us = -1);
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
    gint64 start_us_;
    gint64 start_real_us_;
    bool clock_ = false;
    bool live_allowed_ = false;
    bool live_shown_ = false;
    std::vector<std::pair<const void *, std::string>> live_parts_; // in the order they came
    std::function<void()> before_line_;
    Timeline *timeline_ = nullptr;
    std::function<void()> hide_, show_;
    int guarded_ = 0; // lines being printed, one inside another
    bool in_hook_ = false;
    int who_width_ = 10;
    bool colour_ = false;
    const char *line_colour_ = nullptr; // SGR code of the next text line
};

} // namespace qv::workbench
