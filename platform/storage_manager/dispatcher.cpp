// Delivery of status events and automatic replies from the main loop: one
// idle source at default priority works through a queue, one item per
// dispatch, in the order the items were queued.
#include "platform/storage_manager/standin_state.h"

namespace qv::standin::storage_manager::detail {

namespace {

void deliver_event(const QueuedEvent &event)
{
    for (gint32 id : event.targets) {
        // Looked up afresh for each call: a handler may end any subscription.
        auto it = state().subscriptions.find(id);
        if (it == state().subscriptions.end())
            continue;
        const SubscriptionRecord sub = it->second;
        // A record of its own per call, freed when the handler returns.
        RecordPtr status = record_copy(*event.status);
        sub.handler(status.get(), sub.user_data);
    }
}

void deliver_queued_reply(const QueuedReply &item)
{
    auto it = state().requests.find(item.request);
    if (it == state().requests.end())
        return; // dropped meanwhile
    const Request request = std::move(it->second);
    state().requests.erase(it);
    deliver_reply(request, request.outcome);
}

// GCC 12 at -O2 takes the vector inside a moved std::variant for
// uninitialised (a known false positive of its flow analysis).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
gboolean dispatch(gpointer)
{
    State &s = state();
    GSource *self = g_main_current_source();
    const guint self_id = self ? g_source_get_id(self) : 0;
    if (self_id == 0 || self_id != s.dispatch_source)
        return G_SOURCE_REMOVE; // not the dispatcher of the current queue
    if (s.work.empty()) {
        s.dispatch_source = 0;
        return G_SOURCE_REMOVE;
    }
    Work item = std::move(s.work.front());
    s.work.pop_front();
    try {
        if (auto *event = std::get_if<QueuedEvent>(&item))
            deliver_event(*event);
        else
            deliver_queued_reply(std::get<QueuedReply>(item));
    } catch (...) {
        g_critical("storage manager stand-in: delivery failed with an exception");
    }
    if (g_source_is_destroyed(self) || s.dispatch_source != self_id)
        return G_SOURCE_REMOVE; // a reset removed this source meanwhile
    if (s.work.empty()) {
        s.dispatch_source = 0;
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

void arm()
{
    State &s = state();
    if (s.dispatch_source != 0)
        return;
    GSource *source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, dispatch, nullptr, nullptr);
    g_source_set_static_name(source, "storage manager stand-in");
    s.dispatch_source = g_source_attach(source, nullptr);
    g_source_unref(source);
}

} // namespace

void queue_event(RecordPtr status, std::vector<gint32> targets)
{
    state().work.emplace_back(QueuedEvent{std::move(status), std::move(targets)});
    arm();
}

void queue_reply(guint request)
{
    state().work.emplace_back(QueuedReply{request});
    arm();
}

void cancel_dispatch()
{
    State &s = state();
    if (s.dispatch_source != 0) {
        if (GSource *source = g_main_context_find_source_by_id(nullptr, s.dispatch_source))
            g_source_destroy(source);
        s.dispatch_source = 0;
    }
    s.work.clear();
}

void deliver_reply(const Request &request, const Outcome &outcome)
{
    State &s = state();
    const auto key = std::make_pair(request.storage_id, request.client_name);
    if (outcome.ok && request.op == Op::SetupAsync) {
        ++s.ledger[key];
    } else if (outcome.ok) {
        auto it = s.ledger.find(key);
        if (it == s.ledger.end())
            ++s.unmatched_releases;
        else if (--it->second == 0)
            s.ledger.erase(it);
    }
    // The receiver owns the error.
    GError *error = outcome.ok ? nullptr : new_error(outcome.message);
    if (request.op == Op::SetupAsync)
        request.setup_reply(outcome.ok, nullptr, request.user_data, error);
    else
        request.release_reply(outcome.ok, request.user_data, error);
}

} // namespace qv::standin::storage_manager::detail
