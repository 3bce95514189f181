// The control API for tests: scripts, outstanding replies, events, ledger,
// call log and reset.
#include "platform/storage_manager/standin_state.h"

namespace qv::standin::storage_manager {

using namespace detail;

const char *op_name(Op op)
{
    static const char *const names[] = {
        "storage_manager_open",
        "storage_manager_close",
        "storage_manager_subscribe",
        "storage_manager_unsubscribe",
        "storage_manager_lookup_share",
        "storage_manager_setup_async",
        "storage_manager_release_async",
        "storage_status_copy",
        "storage_status_free"};
    return name_of(names, op);
}

GQuark error_domain()
{
    return g_quark_from_static_string("qv-standin-storage-manager-error-quark");
}

QV_STANDIN_CALL_LOG_API()

StatusPtr make_status(const StatusFlags &flags)
{
    // release hands the record from the internal owner to the returned one; with get instead, both
    // would free it.
    return StatusPtr(record_from_flags(flags).release());
}

StatusFlags flags_of(const StorageStatus &status)
{
    StatusFlags f;
    f.storage_id = status.storage_id ? status.storage_id : "";
    // A NULL path leaves the optional unset, which keeps it distinct from an empty path; a NULL
    // storage id, by contrast, becomes an empty string.
    if (status.path)
        f.path = status.path;
    f.not_writable = status.not_writable != 0;
    f.available = status.available != 0;
    f.abort_flag_a = status.abort_flag_a != 0;
    f.halt_flag_a = status.halt_flag_a != 0;
    f.halt_flag_b = status.halt_flag_b != 0;
    f.abort_flag_b = status.abort_flag_b != 0;
    f.release_requested = status.release_requested != 0;
    f.abort_flag_c = status.abort_flag_c != 0;
    return f;
}

long live_status_records()
{
    return live_count();
}

void script_open(gint32 result)
{
    state().open.push(result);
}

void set_open_default(gint32 result)
{
    state().open.set_default(result);
}

void script_close(gint32 result)
{
    state().close.push(result);
}

void set_close_default(gint32 result)
{
    state().close.set_default(result);
}

void script_subscribe_failure(gint32 failure_result)
{
    // A positive value would read as a success, so it is reported and replaced, and a failure is
    // still queued: 5 becomes 0, while -2 is kept as it is.
    if (failure_result > 0) {
        g_critical("script_subscribe_failure: a failure returns 0 or less, not %d",
                   failure_result);
        failure_result = 0;
    }
    state().subscribe_failures.push_back(failure_result);
}

void script_unsubscribe_failure(const std::string &message)
{
    state().unsubscribe_failures.push_back(message);
}

void script_lookup_failure(const std::string &message)
{
    state().lookup_failures.push_back(message);
}

namespace {

// Guards request_script, which gives the setup script for any op but ReleaseAsync: without this
// check, scripting Op::Open would silently change the replies of setup requests. The function
// argument makes the critical name the control function that was called.
bool is_request(Op op, const char *function)
{
    if (op == Op::SetupAsync || op == Op::ReleaseAsync)
        return true;
    g_critical("%s: %s is not a setup or release request", function, op_name(op));
    return false;
}

} // namespace

void script_request_failure(Op op, const std::string &message)
{
    if (is_request(op, __func__))
        request_script(op).start_failures.push_back(message);
}

void script_reply(Op op, const Outcome &outcome)
{
    if (is_request(op, __func__))
        request_script(op).replies.push(outcome);
}

void set_reply_default(Op op, const Outcome &outcome)
{
    if (is_request(op, __func__))
        request_script(op).replies.set_default(outcome);
}

void set_reply_mode(ReplyMode mode)
{
    // Sets both kinds of request. Requests already outstanding carry their own held flag and are
    // not affected.
    state().setup.mode = mode;
    state().release.mode = mode;
}

void set_reply_mode(Op op, ReplyMode mode)
{
    if (is_request(op, __func__))
        request_script(op).mode = mode;
}

std::vector<PendingReply> pending_replies()
{
    // The map is ordered by id, so the list is in request order. It includes automatic replies the
    // dispatcher has yet to deliver, with held false.
    std::vector<PendingReply> out;
    for (const auto &[id, r] : state().requests)
        out.push_back({id, r.op, r.storage_id, r.client_name, r.user_data, r.held});
    return out;
}

bool answer(guint id, const Outcome &outcome)
{
    auto it = state().requests.find(id);
    // Only held requests can be answered here; automatic ones are left to the dispatcher.
    if (it == state().requests.end() || !it->second.held)
        return false;
    const Request request = std::move(it->second);
    state().requests.erase(it);
    deliver_reply(request, outcome);
    return true;
}

bool answer_oldest(Op op, const Outcome &outcome)
{
    // Ids ascend, so the first match is the oldest. Returning at once matters: answer erases the
    // entry this loop stands on.
    for (const auto &[id, r] : state().requests)
        if (r.op == op && r.held)
            return answer(id, outcome);
    return false;
}

// The reply functions of these requests are not called and the ledger keeps its counts.
void drop_pending_replies()
{
    // Queued automatic replies find their request gone and do nothing.
    state().requests.clear();
}

std::vector<Subscription> subscriptions()
{
    std::vector<Subscription> out;
    for (const auto &[id, sub] : state().subscriptions)
        out.push_back({id, sub.storage_id, sub.handler, sub.user_data});
    return out;
}

namespace {

// Picks the receivers at emission, so a subscription made before delivery but after this call gets
// nothing. With subscriptions 1 and 3 on storage a and 2 on b, a status of a goes to 1 and 3. The
// NULL check comes before the comparison because a std::string cannot be compared with a null
// pointer.
void emit_record(RecordPtr status)
{
    std::vector<gint32> targets;
    for (const auto &[id, sub] : state().subscriptions)
        if (status->storage_id && sub.storage_id == status->storage_id)
            targets.push_back(id);
    // Without receivers nothing is queued and the record is freed on return.
    if (!targets.empty())
        queue_event(std::move(status), std::move(targets));
}

} // namespace

void emit_status(const StatusFlags &flags)
{
    emit_record(record_from_flags(flags));
}

void emit_status_record(const StorageStatus &status)
{
    emit_record(record_from_public(status));
}

std::size_t queued_events()
{
    // The queue also holds automatic replies, which add 0 here. An event counts once however many
    // subscriptions it targets, and one being delivered has already left the queue.
    std::size_t n = 0;
    for (const Work &w : state().work)
        n += std::holds_alternative<QueuedEvent>(w);
    return n;
}

void set_announce_on_subscribe(bool on)
{
    state().announce_on_subscribe = on;
}

std::vector<Reservation> reservations()
{
    // A successful setup adds one to its storage and client pair and a successful release takes
    // one off. Pairs that reach zero are erased, so each count listed is at least 1.
    std::vector<Reservation> out;
    for (const auto &[key, count] : state().ledger)
        out.push_back({key.first, key.second, count});
    return out;
}

int unmatched_releases()
{
    return state().unmatched_releases;
}

int open_balance()
{
    return state().open_balance;
}

void reset()
{
    State &s = state();
    // Has to come before the assignment: it finds the idle source by the id in the state, and a
    // fresh State would lose that id and leave the source attached.
    cancel_dispatch();
    // Both counters are carried over the assignment, so with next_subscription at 4 the state
    // still says 4 afterwards and not 1.
    const gint32 next_subscription = s.next_subscription;
    const guint next_request = s.next_request;
    s = State{};
    s.next_subscription = next_subscription;
    s.next_request = next_request;
}

} // namespace qv::standin::storage_manager
