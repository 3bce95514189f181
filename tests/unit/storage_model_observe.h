// What the model-based test sees of the real trackers: their callbacks, the
// stand-in's call log, held replies, ledger, subscriptions and the retry
// timers, each compared with the reference model of storage_model.h.
#pragma once

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "storage/storage_tracker.h"
#include "tests/support/interpose.h"
#include "tests/support/log_capture.h"
#include "tests/unit/storage_model.h"

namespace qv::test::storage_model {

// The delay the tracker has to ask for. timers() compares it with the interval of each recorded
// request, which is the value before the test's timer scale is applied.
inline constexpr guint kRetryMs = 1000;

// The user data of one real tracker's callbacks, and what they received.
struct Sink {
    // After storage_free the address is kept as a lookup key for Comparison::timers(), so a timer
    // left armed for a freed tracker is still found. It must not be passed to the storage API by
    // then.
    StorageTracker *tracker = nullptr;
    // Emptied by Comparison after each step, whereas the counters below run on for the whole life
    // of the sink.
    std::vector<Note> notes;
    int destroy_calls = 0;
    int destroy_errors = 0;
    int late_calls = 0; // callbacks after storage_free
    bool free_in_destroy_callback = false;
    bool destroy_on_problem = false;
    // Set by SeedRun::destroy() as well as by on_event(), so a problem reported after either of
    // them does not start another destroy from the callback.
    bool destroy_called = false;
    // storage_destroy calls with a completion callback: the host waits for
    // each to be answered.
    int destroys_awaited = 0;
    // Set before storage_free is called, so a callback made from inside that call already counts
    // in late_calls.
    bool freed = false;
    // Empty until the tracker is freed by a step or by its destroy callback, which keeps "not
    // freed yet" apart from a free that returned FALSE.
    std::optional<bool> free_result;
    std::string free_error;
};

inline void on_destroyed(GError *error, gpointer data)
{
    auto *sink = static_cast<Sink *>(data);
    // The flag adds 0 or 1. It is read before the free below, so the callback that frees the
    // tracker does not count itself as late.
    sink->late_calls += sink->freed;
    sink->destroy_calls += 1;
    sink->destroy_errors += error != nullptr;
    // As a host that frees the instance once it has been destroyed.
    if (sink->free_in_destroy_callback && !sink->freed) {
        sink->freed = true;
        // No error is asked for here, so free_error stays empty on this path and only the result
        // is compared with the model.
        sink->free_result = storage_free(sink->tracker, nullptr) != FALSE;
    }
}

inline void on_event(gpointer data, gboolean problem, const char *url)
{
    auto *sink = static_cast<Sink *>(data);
    sink->late_calls += sink->freed;
    // The text is copied into the note, so it does not depend on how long the caller keeps url. A
    // null url is stored as "(null)", because a std::string cannot be built from a null pointer.
    sink->notes.push_back({problem != FALSE, url ? url : "(null)"});
    // As a host that destroys the instance when it hears of a problem.
    if (problem && sink->destroy_on_problem && !sink->destroy_called && !sink->freed) {
        // Set before the call, since storage_destroy may report another problem and come back here
        // before it returns. The awaited count goes up first for the same reason: the answer may
        // arrive during the call.
        sink->destroy_called = true;
        sink->destroys_awaited += 1;
        storage_destroy(sink->tracker, on_destroyed, sink);
    }
}

inline std::string client_name(StorageTracker *t)
{
    g_autofree char *name = g_strdup_printf("action_engine_plugin_quorvale_%ld_%p",
                                            static_cast<long>(getpid()), static_cast<void *>(t));
    return name;
}

inline std::string describe(const sm::StatusFlags &f)
{
    std::string s = f.storage_id + " path=" + f.path.value_or("(null)");
    // The first entry is inverted: being available is the normal case, so its absence is what gets
    // printed. An unavailable, unwritable disk D without a path reads "D path=(null) gone
    // not_writable".
    const std::pair<bool, const char *> flags[] = {
        {!f.available, "gone"},           {f.not_writable, "not_writable"},
        {f.release_requested, "release"}, {f.abort_flag_a, "abort_a"},
        {f.abort_flag_b, "abort_b"},      {f.abort_flag_c, "abort_c"},
        {f.halt_flag_a, "halt_a"},        {f.halt_flag_b, "halt_b"}};
    for (const auto &[set, name] : flags)
        if (set)
            s += std::string(" ") + name;
    return s;
}

// show turns one item into something a stream accepts. Two items a and b give "[a, b]", and an
// empty list gives "[]", so a message still shows that one side had nothing.
template <typename T, typename Show> std::string join(const std::vector<T> &items, Show &&show)
{
    std::ostringstream os;
    os << "[";
    for (std::size_t i = 0; i < items.size(); ++i)
        os << (i ? ", " : "") << show(items[i]);
    os << "]";
    return os.str();
}

inline std::string join(const std::vector<std::string> &items)
{
    return join(items, [](const std::string &s) { return s; });
}

inline std::string show_note(const Note &n)
{
    return std::string("{") + (n.problem ? "TRUE" : "FALSE") + ", " + n.url + "}";
}

inline std::string show_call(const Call &c)
{
    std::string s = sm::op_name(c.op);
    for (const auto &a : c.args)
        s += " " + a;
    return s + (c.ok ? " ok" : " failed");
}

// The storage manager calls the model follows, as the stand-in logged them.
inline std::vector<Call> logged_calls()
{
    // Reduces the log to the model's own Call type, keeping its order, so that reported() can
    // compare the two lists with a plain !=.
    std::vector<Call> out;
    for (const sm::Call &c : sm::calls()) {
        switch (c.op) {
        case sm::Op::Open:
        case sm::Op::Close:
        case sm::Op::Unsubscribe:
            // The arguments are left out here, so for these calls a comparison covers the
            // operation, its place in the order and whether it succeeded.
            out.push_back({c.op, {}, c.result != 0});
            break;
        case sm::Op::Subscribe:
            // A subscription succeeds with a positive result, so a negative one counts as a
            // failure too; the other calls followed here fail with 0.
            out.push_back({c.op, c.args, c.result > 0});
            break;
        case sm::Op::LookupShare:
        case sm::Op::SetupAsync:
        case sm::Op::ReleaseAsync:
            out.push_back({c.op, c.args, c.result != 0});
            break;
        // Copies and frees of status records are not compared call by call. SeedRun::finish()
        // checks their balance through the number of live records.
        case sm::Op::StatusCopy:
        case sm::Op::StatusFree:
            break;
        }
    }
    return out;
}

// Compares the real trackers (sinks[i] holds model[i]'s real twin) with the
// model after a step. What both have reported since the last step (calls,
// log lines, notifications) is consumed. Returns the differences.
class Comparison {
  public:
    Comparison(World &world, std::deque<Tracker> &model, std::deque<Sink> &sinks, LogCapture &log)
        : world_(world), model_(model), sinks_(sinks), log_(log)
    {
    }

    // Collects every difference instead of stopping at the first, so one message shows how far the
    // two sides are apart. The model's faults are read after its own checks have run, then
    // cleared, so each is reported once.
    std::vector<std::string> run()
    {
        diffs_.clear();
        reported();
        for (std::size_t i = 0; i < model_.size(); ++i)
            tracker(i);
        requests();
        timers();
        for (std::size_t i = 0; i < model_.size(); ++i)
            world_.check(model_[i], who(i));
        world_.check_requests();
        for (const auto &f : world_.faults)
            differ("model: " + f);
        world_.faults.clear();
        return diffs_;
    }

  private:
    void differ(std::string text) { diffs_.push_back(std::move(text)); }

    std::string who(std::size_t i) const
    {
        return model_[i].share ? "share tracker" : "local tracker";
    }

    void reported()
    {
        const auto calls = logged_calls();
        if (calls != world_.calls)
            differ("storage manager calls " + join(calls, show_call) + ", model " +
                   join(world_.calls, show_call));
        // Both logs are emptied even when they differ, so the next step is judged on its own calls
        // alone.
        sm::clear_calls();
        world_.calls.clear();

        const auto warnings = log_.messages(G_LOG_LEVEL_WARNING);
        if (warnings != world_.warnings)
            differ("warnings " + join(warnings) + ", model " + join(world_.warnings));
        log_.clear();
        world_.warnings.clear();
    }

    // The checks down to free_error use what the sink has stored and therefore also hold for a
    // freed tracker. Those after the early return call into the tracker and need it alive.
    void tracker(std::size_t i)
    {
        Tracker &t = model_[i];
        Sink &s = sinks_[i];
        const std::string w = who(i) + ": ";
        if (s.notes != t.notes)
            differ(w + "notifications " + join(s.notes, show_note) + ", model " +
                   join(t.notes, show_note));
        s.notes.clear();
        t.notes.clear();
        // Neither count is reset between steps, so both are totals since creation.
        if (s.destroy_calls != t.destroy_calls)
            differ(w + "destroy callback called " + std::to_string(s.destroy_calls) +
                   " times, model " + std::to_string(t.destroy_calls));
        if (s.destroy_errors != 0)
            differ(w + "the destroy callback got an error");
        if (s.late_calls != 0)
            differ(w + "a callback came after storage_free");
        // Checked for the share tracker alone, as reservations belong to the share disk; a local
        // tracker may finish its destroy while the share is still reserved.
        if (t.share && s.destroy_calls > 0 && !sm::reservations().empty())
            differ(w + "a reservation is left after the destroy callback");
        if (s.freed != t.freed || s.free_result != t.free_result)
            differ(w + "storage_free's result differs from the model");
        if (s.free_error != t.free_error)
            differ(w + "storage_free's error \"" + s.free_error + "\", model \"" + t.free_error +
                   "\"");
        if (s.freed)
            return;
        const std::string abort_type = storage_get_abort_type(s.tracker);
        if (abort_type != t.abort_type)
            differ(w + "abort type " + abort_type + ", model " + t.abort_type);
        if ((storage_is_problematic(s.tracker) != FALSE) != World::problematic(t))
            differ(w + "storage_is_problematic differs from the model");
        if ((storage_is_ready(s.tracker) != FALSE) != world_.ready(t))
            differ(w + "storage_is_ready differs from the model");
        // A destroy request waiting is on its way: a request out or a retry
        // timer armed.
        if (t.destroy_request) {
            bool request_out = false;
            for (const auto &r : sm::pending_replies())
                request_out |= r.client_name == t.client;
            // Requests are recognised by client name and timers by the tracker's address. The map
            // gives 0 for a tracker without a timer. With neither under way, nothing would be left
            // to bring the destroy to its end.
            if (!request_out && live_timers()[s.tracker] == 0)
                differ(w + "a destroy request waits with nothing under way");
        }
    }

    void requests()
    {
        const auto pending = sm::pending_replies();
        bool same = pending.size() == world_.held.size();
        // same also guards the index: when the sizes differ the loop does not run, so held is not
        // read past its end.
        for (std::size_t i = 0; same && i < pending.size(); ++i)
            same = pending[i].held && pending[i].op == world_.held[i].op &&
                   pending[i].storage_id == kShareDisk &&
                   pending[i].client_name == world_.held[i].tracker->client;
        if (!same)
            differ(std::to_string(pending.size()) + " held replies, model " +
                   std::to_string(world_.held.size()));
        // A rule in its own right: two outstanding requests are reported even if the model holds
        // two as well.
        if (pending.size() > 1)
            differ("more than one request outstanding with the storage manager");

        // The model expects at most one entry, owned by the share tracker, which has to be
        // model_[0]. A ledger of 2 means one reservation with a count of 2, and a ledger of 0
        // means an empty list.
        std::vector<sm::Reservation> expected;
        if (world_.ledger > 0)
            expected.push_back({kShareDisk, model_[0].client, world_.ledger});
        if (sm::reservations() != expected)
            differ(std::to_string(sm::reservations().size()) + " reservations, model " +
                   std::to_string(world_.ledger));
        if (sm::unmatched_releases() != world_.unmatched)
            differ(std::to_string(sm::unmatched_releases()) + " releases without a reservation");
        if (sm::open_balance() != world_.open_balance)
            differ("storage manager opens minus closes " + std::to_string(sm::open_balance()) +
                   ", model " + std::to_string(world_.open_balance));

        // Sorted before comparing because the order of subscribing does not matter. Duplicates
        // stay in the lists, so a disk subscribed twice by one tracker still shows up.
        std::vector<std::string> subscribed, model_subscribed;
        for (const auto &sub : sm::subscriptions())
            subscribed.push_back(sub.storage_id);
        for (const auto &t : model_)
            if (t.subscribed)
                model_subscribed.push_back(t.disk);
        std::sort(subscribed.begin(), subscribed.end());
        std::sort(model_subscribed.begin(), model_subscribed.end());
        if (subscribed != model_subscribed)
            differ("subscriptions " + join(subscribed) + ", model " + join(model_subscribed));
    }

    // Live retry timers by their data, the tracker.
    static std::map<gpointer, int> live_timers()
    {
        std::map<gpointer, int> live;
        // The request list also keeps timers that have fired or been removed. An id that no longer
        // resolves in the default main context belongs to one of those and is skipped.
        for (const TimerRequest &r : timer_requests())
            if (g_main_context_find_source_by_id(nullptr, r.id))
                ++live[r.data];
        return live;
    }

    void timers()
    {
        // Covers every recorded request, including those whose timer is already gone.
        for (const TimerRequest &r : timer_requests())
            if (r.interval_ms != kRetryMs)
                differ("a retry timer of " + std::to_string(r.interval_ms) + " ms");
        auto live = live_timers();
        std::size_t total = 0;
        for (const auto &[data, n] : live)
            total += static_cast<std::size_t>(n);
        for (std::size_t i = 0; i < model_.size(); ++i) {
            const int real = live[sinks_[i].tracker];
            const int model = world_.timer_count(model_[i]);
            if (real != model)
                differ(who(i) + ": " + std::to_string(real) + " retry timers pending, model " +
                       std::to_string(model));
        }
        // Catches a live timer whose data is none of the known trackers, which the loop by tracker
        // cannot see.
        if (total != world_.timers.size())
            differ(std::to_string(total) + " retry timers pending in all, model " +
                   std::to_string(world_.timers.size()));
    }

    World &world_;
    std::deque<Tracker> &model_;
    std::deque<Sink> &sinks_;
    LogCapture &log_;
    std::vector<std::string> diffs_;
};

} // namespace qv::test::storage_model
