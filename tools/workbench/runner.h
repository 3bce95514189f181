// Runs steps one after another on the main loop: issues each host command
// or fault, waits where a step says so, and checks each expected report
// against its deadline. The steps come from an action's script or from the
// prompt.
#pragma once

#include <glib.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/unique.h"
#include "tools/workbench/action.h"
#include "tools/workbench/output.h"
#include "tools/workbench/script.h"

namespace qv::workbench {

struct RunItem {
    Action *action = nullptr;
    Step step;
    int index = 0; // position in a script; 0 for a line typed at the prompt
};

class StepSource {
  public:
    virtual ~StepSource() = default;
    // Asks for the next step. deliver is called once, now or later from the
    // main loop, with the step or with nothing when there are no more.
    virtual void request(std::function<void(std::optional<RunItem>)> deliver) = 0;
};

// The steps of one action's script.
class ScriptSource : public StepSource {
  public:
    explicit ScriptSource(Action &action) : action_(action) {}
    void request(std::function<void(std::optional<RunItem>)> deliver) override;

  private:
    Action &action_;
    size_t next_ = 0;
};

// Carries out faults; what an environment can do.
class Faults {
  public:
    virtual ~Faults() = default;
    // Empty when done, else why it could not be.
    virtual std::string apply(const Action &action, const Step &step) = 0;
    // Why the action's storage is not ready ("the storage SD is unavailable
    // (unplug)"); empty when it is, or when that is not known.
    virtual std::string storage_problem(const Action &) const { return {}; }
};

// Says why an action's report is awaited, when that is known.
class WaitExplainer {
  public:
    virtual ~WaitExplainer() = default;
    // awaited: the command whose report is awaited; empty: any.
    virtual std::string reason(const Action &action, const std::string &awaited) = 0;
};

struct Tally {
    int met = 0;
    int failures = 0;
};

class Runner {
  public:
    Runner(std::unique_ptr<StepSource> source, Faults &faults, Output &out, Tally &tally,
           gint64 deadline_ms, std::function<void()> finished);
    Runner(const Runner &) = delete;
    Runner &operator=(const Runner &) = delete;

    // While a report is awaited, says why (when explainer knows) and, on a
    // terminal, counts the deadline down on the live line.
    void set_explainer(WaitExplainer *explainer) { explainer_ = explainer; }

    void begin();
    // Some action has reported: a step that waits for a report looks again.
    void wake();
    bool finished() const { return state_ == State::Finished; }
    // Ctrl-C at the prompt: the step that waits or sleeps ends here, its
    // expectation neither met nor failed; false when none does.
    bool cancel();

  private:
    enum class State { Idle, Requesting, Sleeping, Waiting, Finished };

    void schedule_next();
    void next();
    void execute(RunItem item);
    void start_waiting(gint64 deadline_ms);
    void check();
    void fail(const std::string &why);
    static gboolean on_next(gpointer self);
    static gboolean on_slept(gpointer self);
    static gboolean on_deadline(gpointer self);
    static gboolean on_tick(gpointer self);
    void start_ticking(gint64 duration_ms);
    void stop_ticking();
    void tick();

    std::unique_ptr<StepSource> source_;
    Faults &faults_;
    Output &out_;
    Tally &tally_;
    gint64 deadline_ms_;
    std::function<void()> finished_;
    State state_ = State::Idle;
    std::optional<RunItem> current_;
    gint64 waiting_ms_ = 0;
    SourceId timer_;
    SourceId idle_;
    WaitExplainer *explainer_ = nullptr;
    SourceId tick_;
    gint64 began_us_ = 0;  // the wait or the sleep
    gint64 ends_us_ = 0;
    std::string awaited_;  // the command whose report is awaited; empty: any
    std::string reason_;   // the last reason said in this wait
};

} // namespace qv::workbench
