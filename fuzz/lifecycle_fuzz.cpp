// The whole lifecycle of up to three instances: host commands in any order,
// the buffer service simulator's answers scripted (ok, error, Retry, held,
// delayed, lost, Cancelled), Error signals and crashes of a buffer, status
// events of the storages and held storage manager replies, and commands
// issued from inside reports (plugin_free too).
//
//   [instance]  storage=none|local|share, one_shot=0|1, on_demand=0|1 (the
//               buffer made by START, destroyed after STOP), validate_cert=0|1
//               (storage none: HTTPS with the server certificate validated);
//               one section per
//               instance, at most three (none: one instance, storage none)
//   [steps]     one step per line, "op=arguments", instances numbered from 0
//               (taken modulo the number of instances):
//     validate=I init=I start=I stop=I abort=I destroy=I free=I check=I
//     start=I TIMESTAMP        START with a start timestamp
//     create=I                 a new instance in a freed slot
//     answer=METHOD KIND [N]   the next call of METHOD (Create, Validate,
//                              PlayAt, Reset, Halt, Abort, Destroy) is
//                              answered: ok, error, retry (N times), held,
//                              delay (N ms), lose (its connection closes),
//                              cancelled; a later word "held" holds
//                              that answer until released
//     release=                 every held call is answered
//     error=I MESSAGE          I's buffer emits "Error"
//     crash=I                  I's buffer leaves the bus
//     storage=I EVENT          a status of I's storage: ok, gone, unwritable,
//                              eject, halt, abort
//     index=I 0|1              the recording index usable for I's storage
//     sm=hold|auto|ok|fail     storage manager replies held, automatic, or
//                              the oldest held one answered;
//     sm=open_fail|subscribe_fail|lookup_fail|setup_refused|release_refused
//                              the next such call of the storage manager
//                              (open_fail: and of the recording index) fails
//     react=I CMD ACTION [J]   on I's next report of CMD (or "any"), ACTION
//                              (validate ... check) on J (default I)
//     wait=MS                  the main loop runs, at most 20 ms
//
// After each step the plugin, the bus and the simulator are run to a
// sequence point and checked: nothing is reported for an instance after
// plugin_free, nothing after its DESTROY was reported until the host
// commands it again (but the storage callback's START failure), no source
// of a freed instance is left in the main context, and a destroyed instance
// has no buffer, timer or pending command. At the end every held answer is
// released; then, as the host sees it, every command it issued has been
// reported, unless a later command of the host ended it (DESTROY, ABORT, an
// on-demand STOP; docs/reliability.md) or the instance still has it in hand
// (also checked at each plugin_free). Then every instance is destroyed and
// the whole run brought to rest:
// every command that was begun has ended, the retry timer of a broken
// instance has stopped, and no buffer made during the input is left in the
// service; then every instance is freed.
#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/support/fuzz_process.h"
#include "fuzz/support/lifecycle_host.h"
#include "fuzz/support/lifecycle_service.h"
#include "fuzz/support/text_input.h"
#include "platform/recording_index/recording_index_control.h"
#include "platform/storage_manager/storage_manager_control.h"
#include "sim/protocol.h"
#include "tests/support/interpose.h"

namespace {

using namespace qv::fuzz;
using namespace qv::fuzz::lifecycle;
namespace sm = qv::standin::storage_manager;
namespace ri = qv::standin::recording_index;

// 1000 ms timers tick every 1 ms, and so does the 10 ms retry; 30000 ms
// calls time out after 150 ms.
constexpr double kTimerScale = 0.001;
constexpr double kCallScale = 0.005;
constexpr int kMaxWaitMs = 20;
constexpr int kQuietMs = 3000;
constexpr guint kMaxRetries = 150;
constexpr guint kMaxDelayMs = 20;

std::vector<std::string> words(const char *value)
{
    std::vector<std::string> out;
    std::istringstream in(value ? value : "");
    std::string w;
    while (in >> w)
        out.push_back(w);
    return out;
}

int slot_of(const std::vector<std::string> &w, size_t i)
{
    const int n = host().slot_count();
    const long v = i < w.size() ? strtol(w[i].c_str(), nullptr, 10) : 0;
    return static_cast<int>(((v % n) + n) % n);
}

guint number_of(const std::vector<std::string> &w, size_t i, guint fallback, guint max)
{
    const long v = i < w.size() ? strtol(w[i].c_str(), nullptr, 10) : fallback;
    return v < 0 ? 0 : v > static_cast<long>(max) ? max : static_cast<guint>(v);
}

std::optional<CommandId> command_of(const std::string &w)
{
    for (CommandId c = 0; c < qv::kCommandCount; ++c)
        if (g_ascii_strcasecmp(w.c_str(), qv::command_name(c)) == 0)
            return c;
    return std::nullopt;
}

std::string storage_id(int slot)
{
    return "disk" + std::to_string(slot);
}

void script(const std::vector<std::string> &w)
{
    static const std::set<std::string> methods = {"Create", "Validate", "PlayAt", "Reset",
                                                  "Halt",   "Abort",    "Destroy"};
    if (w.empty() || !methods.count(w[0]))
        return;
    const std::string &method = w[0];
    const std::string kind = w.size() > 1 ? w[1] : "ok";
    // Create is answered at once, so that no buffer is made after its
    // caller gave up; a Destroy that fails would leave its buffer behind.
    const bool factory = method == "Create" || method == "Validate";
    qv::sim::Answer answer;
    if (kind == "error" && method != "Destroy")
        answer = qv::sim::Answer::error("com.vexa.Streamer.Buffer.Error.Failed");
    else if (kind == "retry")
        answer = qv::sim::Answer::retry(number_of(w, 2, 1, kMaxRetries));
    else if (kind == "held" && method != "Create")
        answer = qv::sim::Answer::held();
    else if (kind == "delay" && method != "Create")
        answer = qv::sim::Answer::delayed(number_of(w, 2, 5, kMaxDelayMs));
    else if (kind == "lose" && !factory)
        answer = qv::sim::Answer::lose();
    else if (kind == "cancelled")
        answer = qv::sim::Answer::error(qv::sim::kCancelledError);
    if (kind != "retry")
        answer.times(1);
    // "held" after another kind holds that answer too.
    if (kind != "held" && w.size() > 2 && std::find(w.begin() + 2, w.end(), "held") != w.end() &&
        method != "Create")
        answer.hold();
    sim().script(method, answer);
}

void storage_event(const std::vector<std::string> &w)
{
    const int i = slot_of(w, 0);
    const std::string event = w.size() > 1 ? w[1] : "ok";
    sm::StatusFlags f;
    f.storage_id = storage_id(i);
    f.path = work_dir();
    f.available = event != "gone";
    f.not_writable = event == "unwritable";
    f.release_requested = event == "eject";
    f.halt_flag_a = event == "halt";
    f.abort_flag_a = event == "abort";
    sm::emit_status(f);
}

void storage_manager(const std::vector<std::string> &w)
{
    const std::string what = w.empty() ? "" : w[0];
    if (what == "hold") {
        sm::set_reply_mode(sm::ReplyMode::Held);
    } else if (what == "auto") {
        sm::set_reply_mode(sm::ReplyMode::Auto);
    } else if (what == "open_fail") {
        sm::script_open(0);
        ri::script_open(0);
    } else if (what == "subscribe_fail") {
        sm::script_subscribe_failure();
    } else if (what == "lookup_fail") {
        sm::script_lookup_failure("no such share");
    } else if (what == "setup_refused") {
        sm::script_request_failure(sm::Op::SetupAsync, "refused");
    } else if (what == "release_refused") {
        sm::script_request_failure(sm::Op::ReleaseAsync, "refused");
    } else if (what == "ok" || what == "fail") {
        const auto outcome = what == "ok" ? sm::Outcome::success() : sm::Outcome::failure("refused");
        for (const auto &p : sm::pending_replies())
            if (p.held) {
                sm::answer(p.id, outcome);
                break;
            }
    }
}

void react(const std::vector<std::string> &w)
{
    if (w.size() < 3)
        return;
    const std::optional<Action> action = action_of(w[2]);
    if (!action)
        return;
    Slot &s = host().slot(slot_of(w, 0));
    s.reaction = Reaction{command_of(w[1]), *action, w.size() > 3 ? slot_of(w, 3) : slot_of(w, 0)};
}

void step(const Entry &e)
{
    const std::vector<std::string> w = words(e.value ? e.value->c_str() : nullptr);
    if (g_getenv("QV_FUZZ_VERBOSE"))
        g_printerr("%.1f ms: step %s=%s\n", g_get_monotonic_time() / 1000.0, e.key.c_str(),
                   e.value ? e.value->c_str() : "");
    if (const std::optional<Action> action = action_of(e.key)) {
        host().issue(slot_of(w, 0), *action, *action == Action::Start && w.size() > 1 ? w[1] : "");
    } else if (e.key == "create") {
        host().create(slot_of(w, 0));
    } else if (e.key == "answer") {
        script(w);
    } else if (e.key == "release") {
        sim().release(0);
    } else if (e.key == "error" || e.key == "crash") {
        const std::string path = host().buffer_path(slot_of(w, 0));
        if (path.empty())
            return;
        if (e.key == "crash") {
            sim().lose_buffer(path);
        } else {
            // A D-Bus string is valid UTF-8.
            const char *message = e.value ? strchr(e.value->c_str(), ' ') : nullptr;
            g_autofree char *text = g_utf8_make_valid(message ? message + 1 : "Buffer overrun", -1);
            sim().emit_error(path, text);
        }
    } else if (e.key == "storage") {
        storage_event(w);
    } else if (e.key == "index") {
        ri::set_usable(storage_id(slot_of(w, 0)), number_of(w, 1, 1, 1) != 0);
    } else if (e.key == "sm") {
        storage_manager(w);
    } else if (e.key == "react") {
        react(w);
    } else if (e.key == "wait") {
        run_until([] { return false; }, static_cast<int>(number_of(w, 0, 5, kMaxWaitMs)));
    }
}

bool quiet(const std::set<guint> &before)
{
    if (sm::queued_events() != 0 || !sm::pending_replies().empty())
        return false;
    for (int i = 0; i < host().slot_count(); ++i)
        if (!host().destroyed_at_rest(i))
            return false;
    for (guint b : live_buffers())
        if (!before.count(b))
            return false;
    return true;
}

// The end of an input: everything answered, every instance destroyed, then
// freed.
void finish(const std::set<guint> &buffers_before)
{
    Host &h = host();
    for (int i = 0; i < h.slot_count(); ++i)
        h.slot(i).reaction.reset();
    QV_FUZZ_CHECK(run_until([&h] { return !h.any_broken_retry(); }, kQuietMs),
                  "the START retry of a broken instance never ends");
    sim().reset_scripts();
    sim().release(0);
    sm::set_reply_mode(sm::ReplyMode::Auto);
    for (const auto &p : sm::pending_replies())
        if (p.held)
            sm::answer(p.id, sm::Outcome::success());
    settle();
    h.check_all_reported();
    for (int i = 0; i < h.slot_count(); ++i) {
        Slot &s = h.slot(i);
        if (s.inst && !s.record->destroying && !s.record->destroyed)
            h.issue(i, Action::Destroy);
        settle();
    }
    if (!run_until([&buffers_before] { return quiet(buffers_before); }, kQuietMs)) {
        h.check_quiet();
        for (int i = 0; i < h.slot_count(); ++i) {
            const Slot &s = h.slot(i);
            QV_FUZZ_CHECK(!s.inst || s.record->destroyed, "slot %d: DESTROY never reported", i);
            QV_FUZZ_CHECK(host().buffer_path(i).empty(), "slot %d: a buffer after DESTROY", i);
        }
        QV_FUZZ_CHECK(sm::pending_replies().empty(), "a storage manager request never answered");
        for (guint b : live_buffers())
            QV_FUZZ_CHECK(buffers_before.count(b), "buffer %u is left in the service", b);
        fail("the run did not come to rest");
    }
    h.check_quiet();
    h.check_sequence_point();
    for (int i = 0; i < h.slot_count(); ++i)
        h.issue(i, Action::Free);
    settle();
}

void begin_storages(const TextInput &in)
{
    Host &h = host();
    const std::vector<const Section *> sections = in.all("instance");
    h.set_slot_count(sections.empty() ? 1 : std::min<int>(kSlots, static_cast<int>(sections.size())));
    sm::set_announce_on_subscribe(true);
    for (int i = 0; i < h.slot_count(); ++i) {
        Slot &s = h.slot(i);
        const Section *sec = sections.empty() ? nullptr : sections[static_cast<size_t>(i)];
        const std::string kind = sec && sec->get("storage") ? sec->get("storage") : "none";
        s.storage = kind == "local" ? Storage::Local : kind == "share" ? Storage::Share : Storage::None;
        s.one_shot = sec && sec->number("one_shot", 0) != 0;
        s.on_demand = sec && sec->number("on_demand", 0) != 0;
        s.validate_cert = sec && sec->number("validate_cert", 0) != 0;
        const std::string id = storage_id(i);
        if (s.storage == Storage::Local)
            sm::add_storage(id, work_dir());
        else if (s.storage == Storage::Share)
            sm::add_share("share" + std::to_string(i), id, work_dir());
        ri::set_usable(id, true);
        h.create(i);
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    init_process();
    qv::test::set_timer_scale(kTimerScale);
    qv::test::set_call_timeout_scale(kCallScale);
    start_service();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    begin_input();
    qv::test::set_timer_scale(kTimerScale);
    qv::test::set_call_timeout_scale(kCallScale);
    empty_work_dir();
    host().begin_input();
    sim().reset_scripts();
    const std::set<guint> buffers_before = live_buffers();

    const TextInput in(data, size);
    begin_storages(in);
    settle();
    for (const Section *s : in.all("steps"))
        for (const Entry &e : s->entries) {
            try {
                step(e);
            } catch (const qv::sim::Error &) {
                // A buffer that went meanwhile, a call not held: nothing done.
            }
            settle();
        }
    finish(buffers_before);
    return 0;
}
