/*
 * Drives the steps as a state machine on the main loop, without ever blocking it. schedule_next()
 * sets up an idle call, which asks the source for an item; execute() carries it out and either
 * schedules the next one at once or arms a timer and leaves. A wait for a report ends through
 * wake() and check(), the deadline or cancel(); a sleep ends through its timer or cancel(). All of
 * these lead back to schedule_next(), which clears the step's state, so current_ must not be used
 * after it.
 */
#include "tools/workbench/runner.h"

#include "tools/workbench/report_match.h"

#include <algorithm>

namespace qv::workbench {

namespace {

// The live line is redrawn this often; a wait says why only once it has
// lasted kQuietUs, so that what is answered at once goes without a word.
constexpr guint kTickMs = 100;
// With ticks of 100 ms, the first one late enough to give a reason is normally the third, at about
// 300 ms.
constexpr gint64 kQuietUs = 250 * 1000;

} // namespace

void ScriptSource::request(std::function<void(std::optional<RunItem>)> deliver)
{
    const auto &script = action_.def().script;
    if (next_ >= script.size()) {
        deliver(std::nullopt);
        return;
    }
    // next_ moves on before deliver is called, so a request made from inside it would get the
    // following line.
    const ScriptLine &line = script[next_++];
    deliver(RunItem{&action_, line.step, line.index});
}

Runner::Runner(std::unique_ptr<StepSource> source, Faults &faults, Output &out, Tally &tally,
               gint64 deadline_ms, std::function<void()> finished)
    : source_(std::move(source)), faults_(faults), out_(out), tally_(tally),
      deadline_ms_(deadline_ms), finished_(std::move(finished))
{
}

void Runner::begin()
{
    schedule_next();
}

void Runner::schedule_next()
{
    // Every step starts from the main loop: never inside a call of the
    // plugin, and after what the last step caused has been dispatched.
    state_ = State::Idle;
    // tick() and on_deadline() read current_, so neither source may outlive the step. The deadline
    // is still armed when a report has ended the wait early.
    stop_ticking();
    current_.reset();
    timer_.remove();
    if (!idle_.pending())
        idle_.adopt(g_idle_add_full(G_PRIORITY_LOW, on_next, this, nullptr));
}

gboolean Runner::on_next(gpointer self)
{
    auto *runner = static_cast<Runner *>(self);
    // Must come before next(): a step that needs no waiting reaches schedule_next() within this
    // same call, and that adds an idle source only when none is pending.
    runner->idle_.ended();
    runner->next();
    return G_SOURCE_REMOVE;
}

void Runner::next()
{
    // Set before the request, since a source may deliver from inside it and execute() then sets
    // the state that follows.
    state_ = State::Requesting;
    source_->request([this](std::optional<RunItem> item) {
        if (!item) {
            state_ = State::Finished;
            finished_();
            return;
        }
        execute(std::move(*item));
    });
}

void Runner::execute(RunItem item)
{
    // action and step below refer into current_, so they hold until schedule_next() resets it.
    current_ = std::move(item);
    Action &action = *current_->action;
    const Step &step = current_->step;
    out_.step(action.name(), current_->index, step.text);

    if (const auto command = host_command(step.kind)) {
        if (!action.created()) {
            fail("the action has no instance: plugin_create refused it");
            return schedule_next();
        }
        // Drops earlier reports before the command goes out, so that an old one cannot meet this
        // step's expectation. After issue() it could drop the answer itself, if that came during
        // the call.
        action.skip_received();
        action.issue(*command, step.argument);
        if (step.expect)
            return start_waiting(deadline_ms_);
        return schedule_next();
    }
    switch (step.kind) {
    case StepKind::Wait:
        state_ = State::Sleeping;
        timer_.adopt(g_timeout_add(static_cast<guint>(step.number), on_slept, this));
        start_ticking(step.number);
        return;
    case StepKind::Report:
        // Unlike a command, a report step skips nothing: it can take a report that came after an
        // earlier step without an expectation. A negative number stands for no duration given.
        return start_waiting(step.number >= 0 ? step.number : deadline_ms_);
    default: {
        action.skip_received();
        const std::string why = faults_.apply(action, step);
        if (!why.empty()) {
            fail(why);
            return schedule_next();
        }
        if (step.expect)
            return start_waiting(deadline_ms_);
        return schedule_next();
    }
    }
}

void Runner::start_waiting(gint64 deadline_ms)
{
    state_ = State::Waiting;
    waiting_ms_ = deadline_ms;
    // The timers are armed before check(), which may find a report already there and move on;
    // schedule_next() then removes them. It also means that "report 0" still takes an unread
    // report.
    timer_.adopt(g_timeout_add(static_cast<guint>(deadline_ms), on_deadline, this));
    const Step &step = current_->step;
    const std::optional<Command> awaited =
        step.expect ? effective(step).command : host_command(step.kind);
    awaited_ = awaited ? command_name(*awaited) : "";
    start_ticking(deadline_ms);
    check();
}

void Runner::start_ticking(gint64 duration_ms)
{
    began_us_ = g_get_monotonic_time();
    ends_us_ = began_us_ + duration_ms * 1000;
    // A new wait says its reason again, even if it is the one the last wait gave.
    reason_.clear();
    tick_.adopt(g_timeout_add(kTickMs, on_tick, this));
}

void Runner::stop_ticking()
{
    if (tick_.remove())
        out_.live(this, "");
}

gboolean Runner::on_tick(gpointer self)
{
    static_cast<Runner *>(self)->tick();
    return G_SOURCE_CONTINUE;
}

void Runner::tick()
{
    const gint64 now = g_get_monotonic_time();
    const std::string &name = current_->action->name();
    if (state_ == State::Waiting && explainer_ && now - began_us_ >= kQuietUs) {
        const std::string reason = explainer_->reason(*current_->action, awaited_);
        // A reason is printed when it changes, not at each tick.
        if (!reason.empty() && reason != reason_) {
            reason_ = reason;
            out_.waiting(name, reason);
        }
    }
    // A tick may come after the end, so the time left stops at 0. With 4,200,000 us to go the line
    // reads "START within 4.2 s" in a wait, "4.2 s to go" in a sleep.
    char left[32];
    g_snprintf(left, sizeof left, "%.1f s",
               static_cast<double>(std::max<gint64>(ends_us_ - now, 0)) / 1e6);
    const std::string what =
        state_ == State::Waiting
            ? (awaited_.empty() ? "a report" : awaited_) + std::string(" within ") + left
            : std::string(left) + " to go";
    out_.live(this, name + ": " + current_->step.text + ": " + what);
}

void Runner::wake()
{
    // In other states the report stays unread; start_waiting() looks for it when a later step
    // waits.
    if (state_ == State::Waiting)
        check();
}

void Runner::check()
{
    Action &action = *current_->action;
    if (!action.has_unread())
        return;
    // One report settles the step, matching or not: after a mismatch it does not wait for a better
    // one. Without an expectation any report ends the wait and nothing is counted.
    const ReportLine &report = action.take();
    const Step &step = current_->step;
    if (step.expect) {
        const std::string why = mismatch(effective(step), report);
        if (why.empty())
            ++tally_.met;
        else
            fail(why);
    }
    schedule_next();
}

bool Runner::cancel()
{
    if (state_ != State::Waiting && state_ != State::Sleeping)
        return false;
    timer_.remove();
    stop_ticking();
    out_.cancelled(current_->action->name(), current_->step.text);
    schedule_next();
    return true;
}

gboolean Runner::on_slept(gpointer self)
{
    auto *runner = static_cast<Runner *>(self);
    runner->timer_.ended();
    runner->schedule_next();
    return G_SOURCE_REMOVE;
}

gboolean Runner::on_deadline(gpointer self)
{
    auto *runner = static_cast<Runner *>(self);
    runner->timer_.ended();
    // Takes the live line away before the failure is printed.
    runner->stop_ticking();
    const Step &step = runner->current_->step;
    std::string why = "no report came within " + std::to_string(runner->waiting_ms_) + " ms";
    if (step.expect)
        why += " (expected " + describe(effective(step)) + ")";
    runner->fail(why);
    runner->schedule_next();
    return G_SOURCE_REMOVE;
}

void Runner::fail(const std::string &why)
{
    // Needs current_, and does not move on by itself: callers follow it with schedule_next().
    ++tally_.failures;
    out_.failure(current_->action->name(), current_->index, current_->step.text, why);
}

} // namespace qv::workbench
