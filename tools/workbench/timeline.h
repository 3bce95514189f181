// The run as a timeline: each action's commands from step to report, its
// wait steps, the bus calls made for it from call to answer, and the
// moments in between (reasons of a wait, log lines, failures, clips). Fed
// the events the workbench prints (a listener of the Output), it writes
// them as a Chrome trace (JSON the trace viewers open), as an SVG picture
// with a lane per action, and as a short text account per action for the
// end of a run.
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tools/workbench/bus_events.h"
#include "tools/workbench/event.h"
#include "tools/workbench/output.h"

namespace qv::workbench {

class Timeline {
  public:
    // Step: a step that is no host command (a fault, report); Signal: a bus
    // signal.
    enum class MarkKind { Step, Waiting, Log, Failure, Clip, Signal };

    // start_us: the monotonic time the run's times count from.
    explicit Timeline(gint64 start_us) : start_us_(start_us) {}

    // The actions in the order of the file, each with its own track.
    void add_action(const std::string &name);

    // One event of the Output: the steps, reports, bus events, reasons of a
    // wait, log lines, failures, clips and cancelled steps; others pass.
    void take(const Event &event);

    // A step as the runner starts it; a host command opens a span that its
    // report closes.
    void step(std::string_view action, std::string_view text, gint64 at_us);
    void report(std::string_view action, const ReportLine &report, gint64 at_us);
    void bus(const BusEvent &event);
    void mark(std::string_view action, MarkKind kind, std::string_view text, gint64 at_us);
    // The step that waited or slept was cancelled (Ctrl-C at the prompt): a
    // wait step ends here; a command stays open for its report.
    void cancelled(std::string_view action, std::string_view step, gint64 at_us);
    // The end of the run: what is still open ends here, marked as such;
    // nothing is recorded after it.
    void finish(gint64 at_us);

    // {"traceEvents": [...]}: one process per action (and one for what no
    // action owns), its commands and wait steps as B/E pairs on threads
    // that never overlap, its bus calls as async b/e pairs keyed by serial,
    // the marks as instants.
    std::string chrome_trace(std::string_view file, std::string_view version) const;
    // The same as an SVG picture: a lane per action, time across.
    std::string svg(std::string_view file) const;
    // Per action that did anything: a text of a heading line and a line per
    // command or wait step (start, duration, outcome, reasons of its wait,
    // calls made meanwhile).
    std::vector<std::pair<std::string, std::string>> accounts() const;

    struct Span {
        enum class Kind { Command, Sleep, Call };
        Kind kind = Kind::Command;
        size_t track = 0;
        std::string name;    // "START", "wait 300ms", "Create"
        std::string detail;  // the step as written; a call's arguments
        gint64 begin_us = 0; // since the start
        gint64 end_us = -1;  // -1 while open
        bool ok = true;
        bool closed_at_end = false; // no report or answer came
        std::string outcome;        // "ok", "error ...", "unanswered"
        uint32_t serial = 0;        // a call's
        std::vector<std::string> reasons; // a command's: why its report was awaited
        std::vector<std::string> calls;   // a command's: the calls after it, before the next
        int lane = 0;                     // assigned when written
    };
    struct Mark {
        MarkKind kind = MarkKind::Log;
        size_t track = 0;
        std::string text;
        gint64 at_us = 0;
    };

    const std::vector<Span> &spans() const { return spans_; }

  private:
    // What no action owns (the plugin's own log lines, the factory's
    // signals) has a track of its own, the last.
    static constexpr size_t kNoAction = SIZE_MAX;
    size_t track_of(std::string_view action);
    size_t slot(size_t track) const { return track == kNoAction ? tracks_.size() : track; }
    std::vector<std::string> track_names() const;
    gint64 since_start(gint64 at_us) const { return at_us - start_us_; }
    // The open command span of the track, the latest first; -1: none.
    long open_command(size_t track, std::string_view name = {}) const;
    // Lanes for the spans of one kind on each track, so that none overlap.
    std::vector<Span> laid_out() const;

    gint64 start_us_;
    gint64 end_us_ = 0;
    bool finished_ = false;
    std::vector<std::string> tracks_; // the actions
    bool has_no_action_ = false;
    std::vector<Span> spans_;
    std::vector<Mark> marks_;
};

// "1.2 ms", "310 ms", "1.23 s".
std::string duration_text(gint64 us);

} // namespace qv::workbench
