// The storage manager stand-in's process-wide state, shared by the C
// functions, the main-loop dispatcher and the control API.
#pragma once

#include <glib.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/storage_manager/status_record.h"
#include "platform/common/scripted.h"
#include "platform/storage_manager/storage_manager_control.h"

namespace qv::standin::storage_manager::detail {

struct SubscriptionRecord {
    std::string storage_id;
    StorageStatusHandler handler;
    gpointer user_data;
};

// An outstanding setup or release request.
struct Request {
    Op op;
    std::string storage_id;
    std::string client_name;
    StorageSetupReply setup_reply;     // for SetupAsync
    StorageReleaseReply release_reply; // for ReleaseAsync
    gpointer user_data;
    bool held;
    Outcome outcome; // of an automatic reply, taken when the request was made
};

// Scripts of one kind of request.
struct RequestScript {
    std::deque<std::string> start_failures;
    Scripted<Outcome> replies{Outcome::success()};
    ReplyMode mode = ReplyMode::Auto;
};

struct QueuedEvent {
    RecordPtr status;
    std::vector<gint32> targets; // subscriptions at the time of emission
};
struct QueuedReply {
    guint request;
};
using Work = std::variant<QueuedEvent, QueuedReply>;

struct State {
    std::vector<Call> calls;

    Scripted<gint32> open{1};
    Scripted<gint32> close{1};
    std::deque<gint32> subscribe_failures;
    std::deque<std::string> unsubscribe_failures;
    std::deque<std::string> lookup_failures;
    RequestScript setup;
    RequestScript release;

    std::map<gint32, SubscriptionRecord> subscriptions;
    std::map<guint, Request> requests; // ordered by id: request order
    std::deque<Work> work;             // delivered in order by the dispatcher
    guint dispatch_source = 0;

    std::map<std::pair<std::string, std::string>, int> ledger;
    int unmatched_releases = 0;
    int open_balance = 0;

    std::map<std::string, StatusFlags> storages; // added storages, by storage id
    std::map<std::string, std::string> shares;   // share id -> storage id
    bool announce_on_subscribe = false;

    // Never reset, so that an id from before a reset is never valid again.
    gint32 next_subscription = 1;
    guint next_request = 1;
};

State &state();

// The script of SetupAsync or ReleaseAsync.
RequestScript &request_script(Op op);

// Queues work for the dispatcher, arming it when idle.
void queue_event(RecordPtr status, std::vector<gint32> targets);
void queue_reply(guint request);
// Drops every queued item and removes the dispatcher, calling nothing.
void cancel_dispatch();
// Updates the ledger and calls the request's reply with outcome.
void deliver_reply(const Request &request, const Outcome &outcome);

GError *new_error(const std::string &message);
std::string arg(const char *text);
void log_call(Call call);

} // namespace qv::standin::storage_manager::detail
