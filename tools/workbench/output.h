// What the workbench prints: one line per event, as text a person follows
// or as JSON lines, each stamped with the seconds since the run began.
// Secrets are masked in everything printed: the values of secret keys and
// the user part of every URL.
#pragma once

#include <glib.h>

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace qv::workbench {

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

    // who: an action's name, or what the line is about ("workbench", "env").
    void note(std::string_view who, std::string_view text);
    void step(std::string_view action, int index, std::string_view text);
    void report(std::string_view action, const ReportLine &report);
    void log(std::string_view action, std::string_view level, std::string_view domain,
             std::string_view message);
    // kind: "call", "reply" or "signal"; text already masked.
    void bus(std::string_view kind, std::string_view text);
    void failure(std::string_view action, int index, std::string_view step, std::string_view why);
    void clip(const ClipLine &clip);
    void summary(const SummaryLine &summary);
    // The interactive prompt (text only, not a line).
    void prompt();
    // Runs before each line is printed, so that what it prints itself (the
    // bus lines that have arrived) comes first.
    void set_before_line(std::function<void()> hook) { before_line_ = std::move(hook); }

  private:
    void text_line(std::string_view who, std::string_view text);
    // fields: the JSON members after "time" and "event", already encoded.
    void json_line(std::string_view event, const std::string &fields);

    void before_line();

    Format format_;
    FILE *stream_;
    gint64 start_us_;
    std::function<void()> before_line_;
    bool in_hook_ = false;
    int who_width_ = 10;
    bool colour_ = false;
    const char *line_colour_ = nullptr; // SGR code of the next text line
};

} // namespace qv::workbench
