// Steps typed at a prompt. Standard input is a source of the main loop, so
// that reports, log lines and timers show while the prompt waits.
//
//   [ACTION] STEP      the step for that action (the action may be left out
//                      when the file has one)
//   help               the steps and their arguments
//   actions            the actions and whether they were created
//   quit               ends the run, as the end of input (Ctrl-D) does
//
// On a terminal, lines printed while the prompt waits go above it and the
// line typed so far is drawn again below them; Tab completes the actions,
// the step words and a delay's methods. Ctrl-C while the prompt waits for
// a line drops the line typed so far; while a typed step runs, it cancels
// that step. A line that is no step fails the run when it was read from a
// pipe or a file (a script fed to the prompt); typed, it is only told.
#pragma once

#include <glib.h>

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique.h"
#include "tools/workbench/line_editor.h"
#include "tools/workbench/runner.h"

namespace qv::workbench {

class PromptSource : public StepSource {
  public:
    // editing: line editing and history on a terminal, when built with it.
    // A line that is no step, read from other than a terminal, counts in
    // tally as a failure.
    PromptSource(std::vector<Action *> actions, Output &out, Tally &tally, bool editing = true);
    ~PromptSource() override;
    PromptSource(const PromptSource &) = delete;
    PromptSource &operator=(const PromptSource &) = delete;

    void request(std::function<void(std::optional<RunItem>)> deliver) override;

    // A line as typed: a step for an action, or nothing with *message set to
    // what to tell (help, an error) and *quit when the run is to end.
    // *wrong: the line is no step (rather than help or a note).
    std::optional<RunItem> interpret(const std::string &line, std::string *message, bool *quit,
                                     bool *wrong);
    // The words that may stand after before (the line up to the word Tab
    // completes).
    std::vector<std::string> completions(const std::string &before) const;

    // Whether it waits for a line to be typed (no step of its own runs).
    bool waiting_for_input() const { return waiting_ && lines_.empty() && !ended_; }
    // Whether the session goes on (Ctrl-C is the prompt's).
    bool taking_steps() const { return !ended_; }
    // Ctrl-C at the prompt.
    void clear_line();

  private:
    void serve();

    std::vector<Action *> actions_;
    Output &out_;
    Tally &tally_;
    bool typed_ = false; // standard input is a terminal
    std::unique_ptr<LineEditor> editor_;
    std::deque<std::string> lines_;
    bool ended_ = false;
    std::function<void(std::optional<RunItem>)> waiting_;
};

} // namespace qv::workbench
