// Long random sequences against the storage tracker, checked after every step
// against the reference model of storage_model.h: status events with random
// flags, setup and release replies that succeed or fail, requests that cannot
// start, opens, lookups and subscriptions that fail, retry timers, and
// storage_destroy and storage_free at random points (also from inside the
// tracker's callbacks), with a share tracker and sometimes a local one, on the
// storage manager and recording index stand-ins.
//
// Each run is one seed of std::mt19937. The seeds are 1..QV_STORAGE_MODEL_RUNS
// (by default few enough to keep the executable fast); QV_STORAGE_MODEL_SEED=n
// replays seed n alone. A failing run prints its seed and its steps;
// QV_STORAGE_MODEL_SHOW_VISITS=1 prints how often each transition was taken.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <map>
#include <random>
#include <sstream>

#include "platform/host.h"
#include "platform/recording_index/recording_index_control.h"
#include "storage/storage_tracker.h"
#include "tests/support/interpose.h"
#include "tests/support/log_capture.h"
#include "tests/support/main_loop.h"
#include "tests/unit/storage_model.h"
#include "tests/unit/storage_model_observe.h"

using namespace qv::test;
using namespace qv::test::storage_model;
namespace ri = qv::standin::recording_index;

namespace {

// Retry timers are armed this much longer than asked, so that none fires by
// itself: a step lets the one due first tick by making it ready at once. A
// seed then replays the same whatever the speed of the machine.
constexpr double kTimerScale = 10000.0;
// Upper bound on the replies and ticks that finish() hands out before it decides that a tracker
// keeps asking for more without end.
constexpr int kSettleSteps = 200;
constexpr unsigned kDefaultRuns = 1000;
// Lowering this also lowers kCoverageRuns, and these seeds must still reach every transition
// between them.
constexpr unsigned kValgrindRuns = 150;
// Seeds 1..kCoverageRuns take every transition of kTransitions.
constexpr unsigned kCoverageRuns = kValgrindRuns;

// Unset and empty both mean the fallback. Text that is not entirely a number, such as "12x", fails
// the test as well as giving the fallback, so a mistyped setting does not pass unnoticed.
unsigned env_unsigned(const char *name, unsigned fallback)
{
    const char *text = g_getenv(name);
    if (!text || !*text)
        return fallback;
    char *end = nullptr;
    const unsigned long long v = g_ascii_strtoull(text, &end, 10);
    // A number too large even for 64 bits comes back as the largest 64-bit value, so the range
    // check catches it too and the cast below loses nothing.
    if (*end != '\0' || v > G_MAXUINT) {
        ADD_FAILURE() << name << " is not a number: " << text;
        return fallback;
    }
    return static_cast<unsigned>(v);
}

class Rng {
  public:
    explicit Rng(unsigned seed) : gen_(seed) {}
    // Uniform in [0, n); mt19937's output is the same on every platform.
    unsigned below(unsigned n) { return static_cast<unsigned>(gen_() % n); }
    // chance(30) holds for the draws 0 to 29. Each call uses up one number of the generator, so
    // adding, removing or moving a draw changes what every seed does from there on, and with it
    // which transitions the first seeds reach.
    bool chance(unsigned percent) { return below(100) < percent; }

  private:
    std::mt19937 gen_;
};

// One seed: creation, random steps, then destroy, settle and free.
class SeedRun {
  public:
    explicit SeedRun(unsigned seed) : seed_(seed), rng_(seed) {}

    // False at the first difference from the model, which it reports.
    bool execute()
    {
        begin();
        create();
        // Between 30 and 119 steps.
        const unsigned steps = 30 + rng_.below(90);
        for (unsigned i = 0; i < steps && ok_; ++i)
            random_step();
        if (ok_)
            finish();
        end();
        return ok_;
    }

  private:
    enum class Step {
        EmitShare,
        EmitLocal,
        Answer,
        Tick,
        FailSetup,
        FailRelease,
        Index,
        Destroy,
        Free
    };

    void begin()
    {
        sm::reset();
        ri::reset();
        clear_timer_requests();
        // Set before any tracker exists, so that even a timer armed during creation gets it. A
        // retry of 1000 ms is then armed for 10,000,000 ms, nearly three hours.
        set_timer_scale(kTimerScale);
        sm::set_reply_mode(sm::ReplyMode::Held);
        sm::add_share(kShareId, kShareDisk, "/mnt/share");
        // Drops whatever the preparation has logged, so the first comparison starts from an empty
        // list like the model's.
        sm::clear_calls();
        // The baseline for the leak check in finish(): it looks at the change during this run, not
        // at the absolute number.
        records_before_ = sm::live_status_records();
        world_.index_open = ri::is_open();
    }

    void end()
    {
        // Whatever a failed run left behind: no tracker outlives its run.
        for (std::size_t i = 0; i < sinks_.size(); ++i)
            if (!sinks_[i].freed && sinks_[i].tracker) {
                // Marked first so that a problem reported during this free does not make
                // on_event() call storage_destroy on the tracker.
                sinks_[i].freed = true;
                storage_free(sinks_[i].tracker, nullptr);
            }
        // The list is fetched again on each round, so a request that appears while others are
        // being answered is answered too.
        while (!sm::pending_replies().empty())
            sm::answer(sm::pending_replies().front().id, sm::Outcome::success());
        drain();
        sm::reset();
        ri::reset();
        set_timer_scale(0.01);
    }

    void create()
    {
        const unsigned open_failures = rng_.chance(30) ? 1 + rng_.below(3) : 0;
        for (unsigned i = 0; i < open_failures; ++i) {
            sm::script_open(0);
            world_.open_results.push_back(false);
        }
        world_.lookup_failures = rng_.chance(25) ? 1 + static_cast<int>(rng_.below(2)) : 0;
        for (int i = 0; i < world_.lookup_failures; ++i)
            sm::script_lookup_failure(kLookupFailure);
        world_.subscribe_failures = rng_.chance(20) ? 1 : 0;
        destroy_on_problem_ = rng_.chance(10);
        for (int i = 0; i < world_.subscribe_failures; ++i)
            sm::script_subscribe_failure(0);
        set_index(rng_.chance(60), rng_.chance(60));

        std::optional<std::string> upload_path;
        if (rng_.chance(70))
            upload_path = "clips";
        // The share tracker has to come first: run_step() and the comparison of reservations take
        // index 0 to be the share tracker.
        add_tracker(true, upload_path);
        if (rng_.chance(50))
            add_tracker(false, std::nullopt);
    }

    void add_tracker(bool share, const std::optional<std::string> &upload_path)
    {
        // A deque keeps its elements in place when it grows at the end. The tracker holds the
        // sink's address as user data, so a container that moves its elements would leave that
        // address dangling once a second tracker is added.
        Sink &sink = sinks_.emplace_back();
        Tracker &t = model_.emplace_back();
        t.share = share;
        t.destroy_on_problem = sink.destroy_on_problem = share && destroy_on_problem_;
        t.disk = share ? kShareDisk : kLocalDisk;
        t.upload_path = upload_path;
        sink.tracker =
            share ? storage_new(kShareId, nullptr, upload_path ? upload_path->c_str() : nullptr)
                  : storage_new(nullptr, kLocalDisk, nullptr);
        if (!sink.tracker) {
            fail("storage_new gave NULL");
            return;
        }
        storage_event_callback_add(sink.tracker, on_event, &sink);
        // The name contains the tracker's address, so it can be built only now, and the model
        // needs it before its own creation step.
        t.client = client_name(sink.tracker);
        world_.create(t);
        compare(share ? "create share tracker" : "create local tracker");
    }

    void set_index(bool ready, bool writable)
    {
        ri::set_ready(kLocalDisk, ready);
        ri::set_writable(kLocalDisk, writable);
        world_.index_ready = ready;
        world_.index_writable = writable;
    }

    // Returns indices by value, so a caller can destroy or free trackers while going through them.
    // With two trackers of which the first is destroyed but not freed, live(true) gives {1} and
    // live(false) gives {0, 1}.
    std::vector<std::size_t> live(bool undestroyed_only) const
    {
        std::vector<std::size_t> out;
        for (std::size_t i = 0; i < model_.size(); ++i)
            if (!model_[i].freed && !(undestroyed_only && model_[i].destroyed))
                out.push_back(i);
        return out;
    }

    std::string name(std::size_t i) const
    {
        return model_[i].share ? "share tracker" : "local tracker";
    }

    // Compares addresses, which works because model_ does not move its elements. An unknown
    // pointer gives model_.size().
    std::size_t index_of(const Tracker *t) const
    {
        std::size_t i = 0;
        while (i < model_.size() && &model_[i] != t)
            ++i;
        return i;
    }

    // Without a local tracker this is one past the end, so callers test it against model_.size()
    // before using it.
    std::size_t local_index() const { return model_.size() > 1 ? 1 : model_.size(); }

    void random_step()
    {
        // A weighted choice among the steps possible now. Status events for the share stay on the
        // menu after its tracker is freed, which checks that a freed tracker no longer reacts to
        // them.
        std::vector<std::pair<unsigned, Step>> menu = {
            {30, Step::EmitShare}, {4, Step::FailSetup}, {4, Step::FailRelease}};
        if (local_index() < model_.size() && !model_[local_index()].freed) {
            menu.push_back({10, Step::EmitLocal});
            menu.push_back({3, Step::Index});
        }
        if (!world_.held.empty())
            menu.push_back({20, Step::Answer});
        if (!world_.timers.empty())
            menu.push_back({15, Step::Tick});
        if (!live(true).empty())
            menu.push_back({3, Step::Destroy});
        if (!live(false).empty())
            menu.push_back({2, Step::Free});
        unsigned total = 0;
        for (const auto &m : menu)
            total += m.first;
        // With one fresh share tracker and nothing held or armed, the weights are 30, 4, 4, 3 and
        // 2, in all 43. A pick of 31 passes EmitShare, leaves 1, and 1 < 4 selects FailSetup. As
        // pick is below the total, the loop finds an entry each time.
        unsigned pick = rng_.below(total);
        Step step = menu.back().second;
        for (const auto &m : menu) {
            if (pick < m.first) {
                step = m.second;
                break;
            }
            pick -= m.first;
        }
        run_step(step);
    }

    void run_step(Step step)
    {
        switch (step) {
        case Step::EmitShare:
            emit(0, random_status(kShareDisk));
            return;
        case Step::EmitLocal:
            emit(local_index(), random_status(kLocalDisk));
            return;
        case Step::Answer:
            answer(rng_.chance(70));
            return;
        case Step::Tick:
            tick();
            return;
        case Step::FailSetup:
            // Only prepares a failure: the next setup request uses it up, perhaps many steps
            // later. The comparison here confirms that scripting alone changes nothing in the
            // tracker.
            sm::script_request_failure(sm::Op::SetupAsync, kStartFailure);
            ++world_.setup_start_failures;
            compare("script: next setup request cannot start");
            return;
        case Step::FailRelease:
            sm::script_request_failure(sm::Op::ReleaseAsync, kStartFailure);
            ++world_.release_start_failures;
            compare("script: next release request cannot start");
            return;
        case Step::Index: {
            const bool ready = rng_.chance(60);
            const bool writable = rng_.chance(60);
            set_index(ready, writable);
            compare(std::string("recording index: ready=") + (ready ? "1" : "0") +
                    " writable=" + (writable ? "1" : "0"));
            return;
        }
        case Step::Destroy: {
            const auto candidates = live(true);
            const std::size_t i = candidates[rng_.below(static_cast<unsigned>(candidates.size()))];
            const bool with_function = rng_.chance(90);
            // Freeing from the callback is drawn only together with a callback, since without one
            // nothing would carry it out.
            destroy(i, with_function, with_function && rng_.chance(30));
            return;
        }
        case Step::Free: {
            const auto candidates = live(false);
            const std::size_t i = candidates[rng_.below(static_cast<unsigned>(candidates.size()))];
            free_tracker(i, rng_.chance(20), rng_.chance(15), rng_.chance(30));
            return;
        }
        }
    }

    sm::StatusFlags random_status(const char *disk)
    {
        sm::StatusFlags f;
        f.storage_id = disk;
        // About 68 in 100 events carry the first path, 17 the second and 15 none at all, and this
        // also goes for the events returned below as usable.
        if (rng_.chance(85))
            f.path = rng_.chance(80) ? "/mnt/share" : "/mnt/other";
        if (rng_.chance(35))
            return f; // usable
        // The flags are drawn independently, so one event may combine several or set none. As 35
        // in 100 events have already returned, the disk is gone in about 19 of 100 events overall.
        f.available = !rng_.chance(30);
        f.not_writable = rng_.chance(30);
        f.release_requested = rng_.chance(20);
        f.abort_flag_a = rng_.chance(8);
        f.abort_flag_b = rng_.chance(8);
        f.abort_flag_c = rng_.chance(8);
        f.halt_flag_a = rng_.chance(12);
        f.halt_flag_b = rng_.chance(12);
        return f;
    }

    void emit(std::size_t i, const sm::StatusFlags &f)
    {
        sm::emit_status(f);
        // Waits for delivery itself, because the event is queued for the main loop; drain() then
        // runs whatever the delivery set off. The model takes its step only when the tracker has
        // come to rest, and compare() sees both after the same event.
        if (!run_until([] { return sm::queued_events() == 0; }, 5000)) {
            fail("a status event was not delivered");
            return;
        }
        drain();
        world_.status_event(model_[i], f);
        compare("status " + describe(f));
    }

    void answer(bool ok)
    {
        const auto pending = sm::pending_replies();
        if (pending.empty()) {
            fail("the model holds a reply that the stand-in does not");
            return;
        }
        const std::string what =
            std::string(sm::op_name(pending.front().op)) + " reply " + (ok ? "succeeds" : "fails");
        // The front entry is answered to match answer_oldest() in the model; both sides must
        // settle the same request.
        sm::answer(pending.front().id,
                   ok ? sm::Outcome::success() : sm::Outcome::failure(kReplyFailure));
        drain();
        world_.answer_oldest(ok);
        compare(what);
    }

    // The live retry timer due first (the one armed first among equals), or 0.
    static guint next_timer(gpointer *data)
    {
        // GLib gives no source the id 0, so it can stand for "none found yet" here and for "no
        // live timer" to the caller.
        guint next = 0;
        gint64 next_due = 0;
        for (const TimerRequest &r : timer_requests()) {
            GSource *source = g_main_context_find_source_by_id(nullptr, r.id);
            if (!source)
                continue;
            const gint64 due = g_source_get_ready_time(source);
            // Equal due times are settled by the lower id, the timer armed earlier: of ids 7 and 9
            // due at the same moment, 7 is chosen. The model can then predict the choice from the
            // order of arming.
            if (next == 0 || due < next_due || (due == next_due && r.id < next)) {
                next = r.id;
                next_due = due;
                *data = r.data;
            }
        }
        return next;
    }

    void tick()
    {
        gpointer data = nullptr;
        const guint id = next_timer(&data);
        // The list must not be empty; both callers check that. The pair is copied, so tracker and
        // kind remain usable in the message after tick_next() has changed the list.
        const auto [tracker, kind] = world_.timers.front();
        const std::size_t i = index_of(tracker);
        // Checked before anything fires, so a timer of the wrong tracker is reported as such and
        // not through its consequences.
        if (id == 0 || data != sinks_[i].tracker) {
            fail(std::string("the retry timer due next is not the ") + timer_name(kind) +
                 " timer of the " + name(i));
            return;
        }
        // A ready time of 0 lies in the past, so the source is dispatched on the next turn of the
        // main loop, whatever its interval.
        g_source_set_ready_time(g_main_context_find_source_by_id(nullptr, id), 0);
        drain();
        world_.tick_next();
        compare(std::string("tick: ") + timer_name(kind) + " timer of the " + name(i));
    }

    void destroy(std::size_t i, bool with_function, bool free_in_callback)
    {
        Sink &sink = sinks_[i];
        // Sink and model are both prepared before the call, because the completion callback may
        // run inside storage_destroy or during the drain.
        sink.free_in_destroy_callback = free_in_callback;
        sink.destroy_called = true;
        model_[i].free_in_destroy_callback = free_in_callback;
        // Adds 1 if a callback is given and 0 if not: without one the host expects no answer, and
        // finish() must not ask for it.
        sink.destroys_awaited += with_function;
        storage_destroy(sink.tracker, with_function ? on_destroyed : nullptr, &sink);
        drain();
        world_.destroy(model_[i], with_function);
        compare("storage_destroy of the " + name(i) + (with_function ? "" : " without a callback") +
                (free_in_callback ? ", freed by its callback" : ""));
    }

    void free_tracker(std::size_t i, bool close_fails, bool unsubscribe_fails, bool event_queued)
    {
        Sink &sink = sinks_[i];
        if (close_fails) {
            // A scripted result of 0 is a failed close. As with the other scripted failures, the
            // model is told at once.
            sm::script_close(0);
            ++world_.close_failures;
        }
        if (unsubscribe_fails) {
            sm::script_unsubscribe_failure(kUnsubscribeFailure);
            ++world_.unsubscribe_failures;
        }
        sm::StatusFlags f;
        // Needs a subscription that still exists, as it is what the queued event would be
        // delivered through.
        if (event_queued && model_[i].subscribed) {
            f = random_status(model_[i].disk.c_str());
            sm::emit_status(f); // its subscription ends before it is delivered
        }
        GError *error = nullptr;
        // From here on every callback counts as late, including one made during the free or by the
        // queued event in the drain below.
        sink.freed = true;
        sink.free_result = storage_free(sink.tracker, &error) != FALSE;
        // An error must come from one of two places: the storage manager's domain, passed on, or
        // the tracker's own domain with code 4. The message is saved first, so the comparison can
        // check the text as well.
        if (error) {
            sink.free_error = error->message;
            // The storage manager's own error, or the tracker's code 4.
            if (error->domain != sm::error_domain() &&
                !(error->domain == action_error_domain() && error->code == 4))
                fail("storage_free set an error of code " + std::to_string(error->code));
        }
        g_clear_error(&error);
        // Gives a queued event or leftover source the chance to reach the freed tracker, so that a
        // late callback shows in this step's comparison.
        drain();
        world_.free_tracker(model_[i], true);
        compare("storage_free of the " + name(i) + (close_fails ? ", close fails" : "") +
                (unsubscribe_fails ? ", unsubscribe fails" : "") +
                (event_queued ? ", status queued: " + describe(f) : ""));
    }

    // Every live tracker is destroyed, everything it asks succeeds, each
    // timer ticks, until nothing is left to do; then the trackers are freed.
    void finish()
    {
        for (std::size_t i : live(true)) {
            destroy(i, true, false);
            if (!ok_)
                return;
        }
        int n = 0;
        // Held replies go before timers, and each answer or tick may lead to a new one of either.
        // n is declared outside the loop because reaching the bound is judged afterwards.
        for (; n < kSettleSteps && ok_ && (!world_.held.empty() || !world_.timers.empty()); ++n) {
            if (!world_.held.empty())
                answer(true);
            else
                tick();
        }
        if (!ok_)
            return;
        if (n == kSettleSteps) {
            fail("the tracker does not come to rest after storage_destroy");
            return;
        }
        for (std::size_t i : live(false)) {
            // Read from the model, which agreed with the tracker at the last comparison. The frees
            // that follow need each destroy to be complete.
            if (!model_[i].destroy_done) {
                fail("storage_destroy of the " + name(i) + " never finished");
                return;
            }
            // The host's view, whatever the model says: a storage_destroy
            // given a callback has been answered before the host frees.
            if (sinks_[i].destroys_awaited > 0 && sinks_[i].destroy_calls == 0) {
                fail("the host never heard of storage_destroy of the " + name(i));
                return;
            }
            // Scripts no failure and queues no event for this free.
            free_tracker(i, false, false, false);
            if (!ok_)
                return;
        }
        // Taken after the last free, when the trackers can hold no records any more, so any rise
        // over the baseline is a copy that was not freed.
        if (sm::live_status_records() != records_before_)
            fail("status records left behind: " +
                 std::to_string(sm::live_status_records() - records_before_));
    }

    void compare(const std::string &what)
    {
        // Recorded before comparing, so the last step in a failure's list is the one that brought
        // the difference out.
        steps_.push_back(what);
        const auto diffs = Comparison(world_, model_, sinks_, log_).run();
        if (!diffs.empty())
            fail(join(diffs));
    }

    void fail(const std::string &what)
    {
        // Only the first failure is reported: once the two sides have parted, later differences
        // merely follow from it.
        if (!ok_)
            return;
        ok_ = false;
        std::ostringstream os;
        os << "seed " << seed_ << ", after step " << steps_.size() << ": " << what << "\nsteps:\n";
        for (std::size_t i = 0; i < steps_.size(); ++i)
            os << "  " << i + 1 << ". " << steps_[i] << "\n";
        os << "replay with QV_STORAGE_MODEL_SEED=" << seed_;
        // ADD_FAILURE does not leave the function, so execute() still reaches end() and cleans up.
        ADD_FAILURE() << os.str();
    }

    const unsigned seed_;
    Rng rng_;
    LogCapture log_;
    World world_;
    std::deque<Tracker> model_; // stable addresses: the world points into it
    std::deque<Sink> sinks_;    // the callbacks' user data
    std::vector<std::string> steps_;
    long records_before_ = 0;
    bool destroy_on_problem_ = false;
    bool ok_ = true;

  public:
    // Read after execute(); the test adds up these counts over all seeds to see which transitions
    // were taken.
    const std::map<std::string, int> &visits() const { return world_.visits; }
};

} // namespace

TEST(StorageModel, RandomSequencesFollowTheModel)
{
    // Only the presence of the variable counts, not its value. It selects the smaller number of
    // runs, which QV_STORAGE_MODEL_RUNS still overrides.
    const bool valgrind = g_getenv("QV_TEST_UNDER_VALGRIND") != nullptr;
    unsigned first = 1;
    unsigned last = env_unsigned("QV_STORAGE_MODEL_RUNS", valgrind ? kValgrindRuns : kDefaultRuns);
    // Replaces both ends of the range, so exactly one seed runs, whatever number of runs was asked
    // for.
    if (g_getenv("QV_STORAGE_MODEL_SEED"))
        first = last = env_unsigned("QV_STORAGE_MODEL_SEED", 1);
    std::printf("storage model: seeds %u..%u (replay one with QV_STORAGE_MODEL_SEED=<n>)\n", first,
                last);
    std::map<std::string, int> visits;
    bool passed = true;
    // Stops at the first failing seed. The last condition handles wrap-around: if last is the
    // largest unsigned value, the increment gives 0, which is below first, and the loop ends.
    for (unsigned seed = first; passed && seed <= last && seed >= first; ++seed) {
        SeedRun run(seed);
        passed = run.execute();
        for (const auto &[what, n] : run.visits())
            visits[what] += n;
    }
    if (g_getenv("QV_STORAGE_MODEL_SHOW_VISITS"))
        for (const auto &[what, n] : visits)
            std::printf("  %8d  %s\n", n, what.c_str());
    // The default seeds take every transition, so that a fault in any shows.
    if (passed && first == 1 && last >= kCoverageRuns) {
        // Skipped for replays and short ranges, which cannot be expected to reach everything. A
        // transition not in the map reads as 0, and EXPECT goes on after a miss, so all missing
        // ones are listed.
        for (const char *what : kTransitions)
            EXPECT_GT(visits[what], 0) << "no run took: " << what;
    }
}
