// A reference model of the storage tracker, for the model-based test: the
// reservation flags and their transitions, the abort-type decision table, the
// retry timers in the order they are armed, and what the tracker asks of the
// storage manager and logs, one operation at a time.
//
// The model runs the same operations as the test runs on the real trackers;
// after each step the test compares what the two give (calls, log lines,
// notifications, queries, held replies, ledger, timers, destroy callbacks).
#pragma once

#include <glib.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/storage_manager/storage_manager_control.h"

namespace qv::test::storage_model {

namespace sm = qv::standin::storage_manager;

// The failure texts end up in warnings and in the error of storage_free, which the comparison
// matches as whole strings, so they must equal letter for letter what the real trackers report.
inline constexpr const char *kShareId = "share1";
inline constexpr const char *kShareDisk = "disk1";
inline constexpr const char *kLocalDisk = "disk0";
inline constexpr const char *kStartFailure = "busy";
inline constexpr const char *kReplyFailure = "refused";
inline constexpr const char *kLookupFailure = "no such share";
inline constexpr const char *kUnsubscribeFailure = "gone";
inline constexpr const char *kCloseFailure = "Could not uninit storage manager";

// A tracker has at most one timer of each kind pending: arm() drops an older one first, and
// tick_next() removes the timer before it puts it back.
enum class Timer { Open, Map, Subscribe, Setup, Release };

// The transitions the model counts in World::visits. A setup that goes on at
// once after a confirmed release is not among them: a setup never becomes
// wanted while a release request is out.
inline constexpr const char *kTransitions[] = {
    "upload URL built",
    "problem notified",
    "destroy from a problem notification",
    "share mapping waits for the manager",
    "share mapping retried",
    "open retried",
    "subscribe retried",
    "setup waits on its timer",
    "setup request cannot start",
    "setup retried",
    "setup succeeds",
    "setup fails, retried",
    "setup succeeds, the waiting release follows",
    "setup fails with a release waiting",
    "release waits for the setup reply",
    "release while the setup waits on its timer",
    "release done, the wanted setup waits on its timer",
    "release request cannot start",
    "release retried",
    "release succeeds",
    "release fails, retried",
    "destroy answered at once",
    "destroy starts a release",
    "destroy joins the release under way",
    "release answers the destroy request",
    "destroy callback frees the tracker",
    "no setup after destroy",
    "free with a request outstanding",
    "free drops a waiting destroy request",
    "reply after storage_free",
    "unsubscribe fails at free",
    "close fails at free",
};
// The request whose reply the tracker still awaits. It stays None while a setup or release only
// waits on its retry timer, which is how release_begin() tells the two waits apart.
enum class Request { None, Setup, Release };

inline const char *timer_name(Timer t)
{
    switch (t) {
    case Timer::Open:
        return "open";
    case Timer::Map:
        return "map";
    case Timer::Subscribe:
        return "subscribe";
    case Timer::Setup:
        return "setup";
    case Timer::Release:
        return "release";
    }
    return "?";
}

// The URL is a plain string so that notes can be compared and printed; on_event() turns a NULL
// into the same "(null)" on the real side.
struct Note {
    bool problem;
    std::string url; // "(null)" for NULL
    bool operator==(const Note &) const = default;
};

// A storage manager call as the log of the stand-in shows it. Unsubscribe is
// compared without its argument (the subscription id).
struct Call {
    sm::Op op;
    std::vector<std::string> args;
    bool ok;
    bool operator==(const Call &) const = default;
};

// World keeps plain pointers to trackers in its timers and held requests, so a Tracker must keep
// its address and outlive both, even after it was freed. A std::deque that only grows at its end
// meets this.
struct Tracker {
    // Fixed at creation.
    bool share = false;
    std::string disk;                       // the storage id, once known
    std::optional<std::string> upload_path; // share only
    // Must be the name the real twin uses, since the comparison looks for it in held replies and
    // reservations.
    std::string client;                     // client name of its requests
    bool free_in_destroy_callback = false;  // the destroy callback frees it
    bool destroy_on_problem = false;        // a problem notification destroys it

    bool manager_open = false;
    bool id_known = false;
    bool subscribed = false;
    // False until a status says otherwise, so no setup request goes out before the first status
    // event.
    bool writable = false;
    // 0 is no trouble, 1 goes with "Halt" and 2 with "Abort". At 0 the abort type is "Halt" as
    // well, so the type alone does not show a problem.
    guint severity = 0;
    std::string abort_type = "Halt";
    std::optional<sm::StatusFlags> status;
    // Built from the first status that carries a path and kept from then on; a later path does not
    // change it.
    std::optional<std::string> url;

    // These three flags form the reservation state that check() tests. While a release of a held
    // reservation runs, reserved stays true until the release has finished.
    bool setup_pending = false;
    bool reserved = false;
    bool release_pending = false;
    // Empty means no request waits, false means one waits without a function to call, and true
    // means one waits with it.
    std::optional<bool> destroy_request; // holds: it has a function
    bool destroyed = false;              // storage_destroy was called
    bool destroy_done = false;           // ... and has finished
    Request outstanding = Request::None;
    bool freed = false;
    std::optional<bool> free_result;
    std::string free_error; // message storage_free set, if any

    // A running total, unlike notes: no comparison resets it, so a second call is still noticed
    // steps later.
    int destroy_calls = 0;
    std::vector<Note> notes; // since the last comparison
};

// An entry stays queued when its tracker is freed, because the storage manager still answers it;
// answer_oldest() then looks at the tracker's freed flag.
struct Held {
    sm::Op op;
    Tracker *tracker;
};

class World {
  public:
    // Scripted results of the stand-in, consumed in call order.
    std::deque<bool> open_results; // then: success
    // Each counter is the number of coming calls that fail before calls succeed again. With
    // setup_start_failures at 2, two setup requests are refused and the third starts.
    int lookup_failures = 0;
    int subscribe_failures = 0;
    int setup_start_failures = 0;
    int release_start_failures = 0;
    int close_failures = 0;
    int unsubscribe_failures = 0;
    bool index_open = false;
    bool index_ready = false; // recording index answers for the local disk
    bool index_writable = false;

    std::deque<Held> held; // request order
    // Changes when a reply succeeds and not when a request starts, so a setup that is still held
    // counts for nothing here.
    int ledger = 0;        // reservations of the share tracker's client
    int unmatched = 0;

    int open_balance = 0; // opens minus closes that succeeded

    std::vector<Call> calls;
    std::vector<std::string> warnings;
    // All retry timers have the same period, so appending a newly armed one keeps the list in due
    // order.
    std::vector<std::pair<Tracker *, Timer>> timers; // pending, in the order they fall due
    std::vector<std::string> faults;                 // broken invariants
    std::map<std::string, int> visits;               // transitions taken (see kTransitions)

    // storage_new followed by storage_event_callback_add.
    void create(Tracker &t)
    {
        // The open comes first because share_map() needs its result. If it fails for a share, the
        // timers are armed as Map, Open, Subscribe. The first tick then finds the manager still
        // closed and puts Map behind the other two.
        t.manager_open = open();
        if (t.share)
            share_map(t);
        else
            t.id_known = true;
        if (!t.manager_open)
            arm(t, Timer::Open);
        index_open = true; // the recording index opens at the first try
        t.subscribed = false;
        // For a share whose id is not known yet this fails without any call to the storage
        // manager, and the timer tries again later.
        if (!subscribe(t))
            arm(t, Timer::Subscribe);
    }

    // A status delivered to the tracker's subscription.
    void status_event(Tracker &t, const sm::StatusFlags &f)
    {
        if (!t.subscribed || t.freed)
            return;
        t.status = f;
        const bool needs_release = !f.available || f.release_requested;
        t.writable = !f.not_writable;
        bool built = false;
        if (f.path && !t.url && t.share) {
            t.url = "file://" + *f.path + "/" + t.upload_path.value_or("") + "/";
            built = true;
            t.notes.push_back({false, *t.url});
            visit("upload URL built");
        }
        // Both values are saved first: decide() overwrites the severity, and the problem callback
        // may destroy the tracker. A destroy from before this event does not end the notices.
        const guint old = t.severity;
        const bool was_destroyed = t.destroyed;
        // A storage that is only not writable gives this notice on every such event, and a second
        // one below when the severity rises. From severity 0 the first event gives two notices,
        // and the same event repeated gives one.
        if (decide(t, f))
            problem_note(t, built ? *t.url : "(null)");
        if (t.destroyed && !was_destroyed) {
            // Destroyed from inside the notice: the event tells no more.
            visit("notices end at a destroy from their callback");
            return;
        }
        // A release already under way is not started twice. When only a setup is pending,
        // release_begin() decides whether to wait for its reply or to end at once.
        if (needs_release && !t.release_pending && (t.reserved || t.setup_pending))
            release_begin(t);
        // A waiting destroy request implies release_pending, so a release begun here has none to
        // answer and no destroy callback can free the tracker. The test guards that rule.
        if (t.freed) {
            faults.push_back("the status handler went on with a freed tracker");
            return;
        }
        if (t.severity > old)
            problem_note(t, "(null)");
        // During a release of a held reservation reserved is still true, so this condition also
        // keeps a new setup from being wanted before that release has ended.
        if (t.id_known && t.share && !t.reserved && !t.setup_pending && !needs_release &&
            t.writable)
            setup_begin(t);
    }

    // The oldest held reply is answered.
    void answer_oldest(bool ok)
    {
        // The queue must not be empty. The ledger is updated before the freed test because the
        // storage manager grants or drops a reservation even if the tracker that asked is gone.
        const Held h = held.front();
        held.pop_front();
        if (ok && h.op == sm::Op::SetupAsync) {
            ++ledger;
        } else if (ok) {
            if (ledger > 0)
                --ledger;
            else
                ++unmatched;
        }
        Tracker &t = *h.tracker;
        if (t.freed) {
            visit("reply after storage_free");
            return; // detached: the reply touches nothing
        }
        t.outstanding = Request::None;
        if (h.op == sm::Op::SetupAsync) {
            if (ok) {
                visit(t.release_pending ? "setup succeeds, the waiting release follows"
                                        : "setup succeeds");
                // Both flags change before release_begin() runs. With setup_pending still set and
                // no request outstanding, it would take the setup for one that waits on its timer
                // and end the release without giving the reservation back.
                t.reserved = true;
                t.setup_pending = false;
                if (t.release_pending)
                    release_begin(t);
                return;
            }
            warnings.push_back(log_line("Could not setup storage", kReplyFailure));
            if (t.release_pending) {
                visit("setup fails with a release waiting");
                // Nothing was reserved, so the waiting release is over without a request of its
                // own. The setup is still wanted and goes back on its timer, unless a destroy
                // request is answered instead.
                release_finished(t, false);
            } else {
                visit("setup fails, retried");
                arm(t, Timer::Setup);
            }
            return;
        }
        if (ok) {
            visit("release succeeds");
            release_finished(t, true);
            return;
        }
        visit("release fails, retried");
        warnings.push_back(log_line("Could not release storage", kReplyFailure));
        // release_pending and reserved stay set, so the state remains "Releasing" until a retry
        // succeeds, and a waiting destroy request keeps waiting too.
        arm(t, Timer::Release);
    }

    // The timer due first ticks once.
    void tick_next()
    {
        // At least one timer must be pending. The pair is copied because disarm() erases the entry
        // it came from.
        auto [tp, kind] = timers.front();
        Tracker &t = *tp;
        switch (kind) {
        case Timer::Open:
            visit("open retried");
            // A successful open only changes the flag. Mapping, subscribing and a waiting setup go
            // on when their own timers tick.
            t.manager_open = open();
            disarm(t, kind);
            if (!t.manager_open)
                timers.emplace_back(&t, kind); // the same timer, due again a period later
            return;
        case Timer::Subscribe:
            visit("subscribe retried");
            disarm(t, kind);
            if (!subscribe(t))
                timers.emplace_back(&t, kind);
            return;
        case Timer::Map:
            visit("share mapping retried");
            // The timer goes first, since share_map() arms it anew if the manager is closed or the
            // lookup fails.
            disarm(t, kind);
            share_map(t);
            return;
        case Timer::Setup:
            visit("setup retried");
            disarm(t, kind);
            setup_begin(t);
            return;
        case Timer::Release:
            visit("release retried");
            disarm(t, kind);
            release_begin(t);
            return;
        }
    }

    void destroy(Tracker &t, bool with_function)
    {
        // Set before anything else so that setup_begin() refuses a setup from here on.
        t.destroyed = true;
        if (t.reserved || t.setup_pending) {
            // Stored before release_begin(), which may finish at once: if the setup only waits on
            // its timer, the request is answered inside this very call, and the callback may even
            // free the tracker.
            t.destroy_request = with_function;
            if (t.release_pending) {
                visit("destroy joins the release under way");
                return;
            }
            visit("destroy starts a release");
            release_begin(t);
            return;
        }
        visit("destroy answered at once");
        // Marked done before the callback, which may free the tracker from inside.
        t.destroy_done = true;
        if (with_function)
            call_destroy(t);
    }

    // storage_free; with_error: the caller gave an error location.
    void free_tracker(Tracker &t, bool with_error)
    {
        // The first failure gives the error text, while the result depends on the close alone. If
        // the unsubscribe fails and the close succeeds, the result is true and the text is "gone".
        std::string error;
        disarm(t, Timer::Subscribe);
        if (t.subscribed) {
            const bool ok = !take(unsubscribe_failures);
            calls.push_back({sm::Op::Unsubscribe, {}, ok});
            if (!ok) {
                visit("unsubscribe fails at free");
                error = kUnsubscribeFailure;
            }
        }
        t.subscribed = false;
        for (Timer k : {Timer::Open, Timer::Map, Timer::Setup, Timer::Release})
            disarm(t, k);
        bool closed = true;
        if (t.manager_open) {
            closed = !take(close_failures);
            // Subtracts 1 for a close that succeeded and 0 for one that failed, so a failed close
            // leaves the manager counted as open.
            open_balance -= closed;
            calls.push_back({sm::Op::Close, {}, closed});
            if (!closed) {
                visit("close fails at free");
                if (error.empty())
                    error = kCloseFailure;
            }
        }
        // The request is dropped without calling its function. When the free comes from the
        // destroy callback itself, release_finished() has already cleared the request, so it is
        // not counted here.
        if (t.destroy_request)
            visit("free drops a waiting destroy request");
        if (t.outstanding != Request::None)
            visit("free with a request outstanding");
        t.freed = true;
        t.free_result = closed;
        t.free_error = with_error ? error : "";
        t.destroy_request.reset();
    }

    // A reservation is not required, but a setup still in progress rules readiness out. A share
    // also needs its URL, a local storage its id and a recording index that is ready and writable.
    bool ready(const Tracker &t) const
    {
        if (t.setup_pending || t.severity != 0 || !index_open)
            return false;
        if (t.share)
            return t.url.has_value();
        return t.id_known && index_ready && index_writable;
    }

    static bool problematic(const Tracker &t) { return t.status && t.severity != 0; }

    bool pending(const Tracker &t, Timer k) const
    {
        // The cast only makes the key match the stored pointer type; nothing is changed through
        // it.
        return std::find(timers.begin(), timers.end(), std::pair{const_cast<Tracker *>(&t), k}) !=
               timers.end();
    }

    int timer_count(const Tracker &t) const
    {
        return static_cast<int>(std::count_if(timers.begin(), timers.end(),
                                              [&](const auto &p) { return p.first == &t; }));
    }

    // The rules every reachable state keeps; each broken one is a fault.
    void check(const Tracker &t, const std::string &who)
    {
        auto fault = [&](const char *what) { faults.push_back(who + ": " + what); };
        if (t.destroy_calls > 1)
            fault("the destroy callback was called more than once");
        if (t.share && t.destroy_done && ledger != 0)
            fault("a reservation is left after a completed storage_destroy");
        if (t.freed)
            return; // what is left of a freed tracker never runs again
        // The sum encodes the flags as one number: 5 is 4 + 1, a setup with a release waiting.
        // Left out are 1, a release with nothing to release, and 6 and 7, a setup while already
        // reserved.
        const int state =
            (t.setup_pending ? 4 : 0) + (t.reserved ? 2 : 0) + (t.release_pending ? 1 : 0);
        // Idle, Reserved, Releasing, Setting up, Setting up with a release waiting.
        if (state != 0 && state != 2 && state != 3 && state != 4 && state != 5)
            fault("reservation flags in a state outside the table");
        // Only a setup reply moves this state on. A setup without a request must have ended the
        // release at once in release_begin().
        if (t.setup_pending && t.release_pending && t.outstanding != Request::Setup)
            fault("a release waits for a setup that no reply will end");
        if (t.release_pending && !t.setup_pending && t.outstanding != Request::Release &&
            !pending(t, Timer::Release))
            fault("a release is wanted with no request and no retry");
        if (t.setup_pending && !t.release_pending && t.outstanding != Request::Setup &&
            !pending(t, Timer::Setup))
            fault("a setup is wanted with no request and no retry");
        if (t.destroy_request && !t.release_pending)
            fault("a destroy request waits with no release under way");
        if (!t.share && (t.setup_pending || t.reserved || t.release_pending))
            fault("a local storage is being reserved");
    }

    void check_requests()
    {
        if (held.size() > 1)
            faults.push_back("more than one request outstanding with the storage manager");
        if (unmatched != 0)
            faults.push_back("a release removed no reservation");
    }

    void visit(const std::string &what) { ++visits[what]; }

  private:
    // True means the call at hand must fail, and uses up one of the scripted failures.
    static bool take(int &failures)
    {
        if (failures == 0)
            return false;
        --failures;
        return true;
    }

    // For example "Could not release storage 'disk1', error: refused". The disk is fixed because
    // only the share tracker makes reservations.
    std::string log_line(const char *what, const char *message) const
    {
        return std::string(what) + " '" + kShareDisk + "', error: " + message;
    }

    bool open()
    {
        bool ok = true;
        if (!open_results.empty()) {
            ok = open_results.front();
            open_results.pop_front();
        }
        open_balance += ok;
        calls.push_back({sm::Op::Open, {}, ok});
        return ok;
    }

    // Without an id no call is made or logged, and the unchanged flag is returned. Callers arm the
    // retry timer on false in both cases.
    bool subscribe(Tracker &t)
    {
        if (t.id_known) {
            const bool ok = !take(subscribe_failures);
            calls.push_back({sm::Op::Subscribe, {t.disk}, ok});
            t.subscribed = ok;
        }
        return t.subscribed;
    }

    // The note is stored before the destroy, as in on_event(). After this call the tracker may be
    // destroyed and even freed, so callers must look at its flags before going on.
    void problem_note(Tracker &t, const std::string &url)
    {
        t.notes.push_back({true, url});
        visit("problem notified");
        if (t.destroy_on_problem && !t.destroyed) {
            visit("destroy from a problem notification");
            destroy(t, true);
        }
    }

    // Arming again moves the timer to the end of the list, so its period starts anew.
    void arm(Tracker &t, Timer k)
    {
        disarm(t, k);
        timers.emplace_back(&t, k);
    }

    void disarm(Tracker &t, Timer k) { std::erase(timers, std::pair{&t, k}); }

    // The first row that matches wins, so the order matters. A storage that is gone gives "Abort",
    // but gone with a release requested gives "Halt", and with an abort flag as well "Abort"
    // again. Only the last row asks for a problem notice by itself.
    static bool decide(Tracker &t, const sm::StatusFlags &f)
    {
        struct Row {
            guint severity;
            const char *request;
            bool problem;
        };
        Row row{0, "Halt", false};
        if (f.abort_flag_a || f.abort_flag_c || f.abort_flag_b)
            row = {2, "Abort", false};
        else if (!f.available && f.release_requested)
            row = {1, "Halt", false};
        else if (!f.available)
            row = {2, "Abort", false};
        else if (f.release_requested || f.halt_flag_b || f.halt_flag_a)
            row = {1, "Halt", false};
        else if (f.not_writable)
            row = {2, "Abort", true};
        t.severity = row.severity;
        t.abort_type = row.request;
        return row.problem;
    }

    void share_map(Tracker &t)
    {
        // Without an open manager no lookup is made or logged, so this round uses up no scripted
        // lookup failure.
        if (!t.manager_open) {
            visit("share mapping waits for the manager");
            arm(t, Timer::Map);
            return;
        }
        const bool failed = take(lookup_failures);
        calls.push_back({sm::Op::LookupShare, {kShareId}, !failed});
        if (failed)
            warnings.push_back(std::string("unable to map share ") + kShareId +
                               " to disk id: " + kLookupFailure);
        else
            t.id_known = true;
        if (t.id_known && t.share && !t.reserved && !t.setup_pending && !t.release_pending &&
            t.writable)
            setup_begin(t);
        if (failed)
            arm(t, Timer::Map);
    }

    void setup_begin(Tracker &t)
    {
        if (t.destroyed) {
            visit("no setup after destroy");
            t.setup_pending = false;
            return;
        }
        // The wish is recorded even when the request cannot go out yet. With a release pending,
        // release_finished() takes it up; otherwise the Setup timer does.
        t.setup_pending = true;
        if (t.release_pending)
            return;
        if (!t.manager_open || !t.id_known || !t.writable) {
            visit("setup waits on its timer");
            arm(t, Timer::Setup);
            return;
        }
        const bool ok = !take(setup_start_failures);
        calls.push_back({sm::Op::SetupAsync, {t.disk, t.client, "."}, ok});
        if (ok) {
            t.outstanding = Request::Setup;
            held.push_back({sm::Op::SetupAsync, &t});
            return;
        }
        visit("setup request cannot start");
        warnings.push_back(log_line("Could not initialize setup storage", kStartFailure));
        arm(t, Timer::Setup);
    }

    void release_begin(Tracker &t)
    {
        // Set before the branches so that a setup reply finds it and starts the release then. A
        // retry comes through here again with the flag already set.
        t.release_pending = true;
        if (t.setup_pending) {
            if (t.outstanding == Request::Setup) {
                visit("release waits for the setup reply");
                return;
            }
            visit("release while the setup waits on its timer");
            // The setup itself is still wanted and keeps its timer, unless a destroy request
            // cancels it.
            release_finished(t, false); // nothing was reserved
            return;
        }
        const bool ok = !take(release_start_failures);
        calls.push_back({sm::Op::ReleaseAsync, {t.disk, t.client, "."}, ok});
        if (ok) {
            t.outstanding = Request::Release;
            held.push_back({sm::Op::ReleaseAsync, &t});
            return;
        }
        visit("release request cannot start");
        warnings.push_back(log_line("Could not initialize release storage", kStartFailure));
        arm(t, Timer::Release);
    }

    // The end of a release: answers a destroy request, else the wanted setup
    // goes on, at once or on its timer.
    void release_finished(Tracker &t, bool setup_now)
    {
        t.release_pending = false;
        t.reserved = false;
        if (t.destroy_request) {
            const bool with_function = *t.destroy_request;
            // The request and flags are cleared and the Setup timer dropped before the callback,
            // because it may free the tracker and nothing may touch the state afterwards.
            t.destroy_request.reset();
            t.setup_pending = false;
            disarm(t, Timer::Setup);
            t.destroy_done = true;
            visit("release answers the destroy request");
            if (with_function)
                call_destroy(t);
            return;
        }
        if (!t.setup_pending)
            return;
        visit(setup_now ? "release done, the wanted setup goes on"
                        : "release done, the wanted setup waits on its timer");
        if (setup_now)
            setup_begin(t);
        else if (!pending(t, Timer::Setup))
            arm(t, Timer::Setup);
    }

    void call_destroy(Tracker &t)
    {
        if (t.freed)
            faults.push_back("the destroy callback came after storage_free");
        ++t.destroy_calls;
        if (t.free_in_destroy_callback) {
            visit("destroy callback frees the tracker");
            // No error location is given, just as on_destroyed() passes nullptr, so the error text
            // stays empty on both sides.
            free_tracker(t, false);
        }
    }
};

} // namespace qv::test::storage_model
