// Control of the storage manager stand-in, for tests and the workbench.
//
// The stand-in implements the device's storage manager functions and keeps
// everything they do in one process-wide state on the GLib default main
// context: subscriptions, outstanding setup/release requests, queued status
// events, scripted results, a log of every call and a ledger of
// reservations. Everything it calls back (status handlers, replies) runs from
// the main loop, never inside the call that caused it; the only exception is
// answer()/answer_oldest(), which call the reply on the caller's stack.
//
// Two ways to use it:
// - tests script results per operation and hold replies to answer them
//   later, emit statuses on demand and read the call log and the ledger;
// - the workbench adds storages that are directories and shares mounted at
//   directories, turns on announce_on_subscribe, and changes a storage's
//   state with the set_* calls, each of which emits the new status.
#pragma once

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/storage_manager.h"

// The library's symbols are hidden unless declared here or in the device
// header.
#pragma GCC visibility push(default)

namespace qv::standin::storage_manager {

enum class Op {
    Open,
    Close,
    Subscribe,
    Unsubscribe,
    LookupShare,
    SetupAsync,
    ReleaseAsync,
    StatusCopy,
    StatusFree,
};

// The C function's name, e.g. "storage_manager_setup_async".
const char *op_name(Op op);

// Domain of every error the stand-in makes; the code is always 1.
GQuark error_domain();

// Written into Call::args for a NULL string argument.
inline constexpr const char *kNullArg = "(null)";

// One call of a storage manager function, as made.
struct Call {
    Op op;
    // String arguments in order: Subscribe {storage_id}; Unsubscribe {id};
    // LookupShare {share_id}; SetupAsync/ReleaseAsync {storage_id,
    // client_name, options}; StatusCopy/StatusFree {the record's storage_id}.
    std::vector<std::string> args;
    bool reserved_null = true;   // every reserved pointer argument was NULL
    bool error_location = false; // a GError ** location was given
    gpointer user_data = nullptr;
    gint64 result = 0; // value returned; 1/0 for a record returned or not

    bool operator==(const Call &) const = default;
};

std::vector<Call> calls();
std::vector<Call> calls(Op op);
void clear_calls();

// ---- Status records --------------------------------------------------------

// A status with named flags. The defaults describe a usable storage:
// available, writable, no flag set.
struct StatusFlags {
    std::string storage_id;
    std::optional<std::string> path; // absent: the record's path is NULL
    bool not_writable = false;
    bool available = true;
    bool abort_flag_a = false;
    bool halt_flag_a = false;
    bool halt_flag_b = false;
    bool abort_flag_b = false;
    bool release_requested = false;
    bool abort_flag_c = false;

    bool operator==(const StatusFlags &) const = default;
};

struct StatusFree {
    void operator()(StorageStatus *status) const { storage_status_free(status); }
};
using StatusPtr = std::unique_ptr<StorageStatus, StatusFree>;

// A record of the stand-in's own kind (larger than StorageStatus, as the
// device's is), freed with storage_status_free.
StatusPtr make_status(const StatusFlags &flags);
StatusFlags flags_of(const StorageStatus &status);

// Records made by the stand-in and not yet freed, in the whole process
// (reset() does not change it).
long live_status_records();

// ---- Scripted results ------------------------------------------------------
// Each scripted result is used by one call, in order; with none left the
// operation gives its default. reset() clears scripts and restores defaults.

void script_open(gint32 result);      // default 1
void set_open_default(gint32 result);
void script_close(gint32 result);     // default 1
void set_close_default(gint32 result);
// The next subscribe fails and returns failure_result (0 or less).
void script_subscribe_failure(gint32 failure_result = 0);
// The next unsubscribe returns FALSE with this message. The subscription ends
// all the same: no handler runs for it after the call.
void script_unsubscribe_failure(const std::string &message);
// The next lookup_share returns NULL with this message.
void script_lookup_failure(const std::string &message);

// Outcome of a reply: ok, or failed with an error message.
struct Outcome {
    bool ok = true;
    std::string message;
    static Outcome success() { return {true, {}}; }
    static Outcome failure(std::string text) { return {false, std::move(text)}; }

    bool operator==(const Outcome &) const = default;
};

// op is SetupAsync or ReleaseAsync in the four calls below.
// The next request returns FALSE with this message; nothing starts.
void script_request_failure(Op op, const std::string &message);
// The outcome of the next request's automatic reply (default: success).
void script_reply(Op op, const Outcome &outcome);
void set_reply_default(Op op, const Outcome &outcome);

enum class ReplyMode {
    Auto, // answered from the main loop (an idle source), in request order
    Held, // kept until the test answers or drops it
};
void set_reply_mode(ReplyMode mode); // both operations (default Auto)
void set_reply_mode(Op op, ReplyMode mode);

// ---- Outstanding replies ---------------------------------------------------

struct PendingReply {
    guint id;
    Op op; // SetupAsync or ReleaseAsync
    std::string storage_id;
    std::string client_name;
    gpointer user_data;
    bool held; // false: an automatic reply not yet delivered
};

std::vector<PendingReply> pending_replies();
// Calls a held reply now with outcome; false when id is not a held reply.
bool answer(guint id, const Outcome &outcome);
// Answers the oldest held reply of op; false when there is none.
bool answer_oldest(Op op, const Outcome &outcome);
// Forgets every outstanding reply without calling it.
void drop_pending_replies();

// ---- Subscriptions and status events ---------------------------------------

struct Subscription {
    gint32 id;
    std::string storage_id;
    StorageStatusHandler handler;
    gpointer user_data;
};
std::vector<Subscription> subscriptions();

// Queues a status for every subscription to its storage id that exists now;
// delivered from the main loop, one event per dispatch, skipping a
// subscription that has ended meanwhile. Each handler call gets a fresh
// record that is freed when the handler returns.
void emit_status(const StatusFlags &flags);
void emit_status_record(const StorageStatus &status);
// Events queued and not yet delivered.
std::size_t queued_events();

// With announce on, each successful subscribe to a storage added with
// add_storage/add_share queues that storage's current status (default off).
void set_announce_on_subscribe(bool on);

// ---- Ledger ----------------------------------------------------------------

// A successful setup reply adds one to (storage_id, client_name), a
// successful release reply removes one; entries at zero disappear.
struct Reservation {
    std::string storage_id;
    std::string client_name;
    int count;

    bool operator==(const Reservation &) const = default;
};
std::vector<Reservation> reservations();
// Successful releases that found no reservation to remove.
int unmatched_releases();
// Opens that succeeded minus closes that succeeded.
int open_balance();

// ---- Storages backed by directories ----------------------------------------

// A local storage at a directory; its status starts available and writable
// when the directory exists, unavailable otherwise.
void add_storage(const std::string &storage_id, const std::string &path);
// A network share mounted at a directory: share_id maps to storage_id (added
// as by add_storage). lookup_share(share_id) gives that storage's status.
void add_share(const std::string &share_id, const std::string &storage_id,
               const std::string &path);
// The current status of an added storage.
std::optional<StatusFlags> storage_state(const std::string &storage_id);
// Each of these changes an added storage's state and emits the new status;
// false when no such storage was added.
bool set_storage_state(const StatusFlags &flags);
bool set_available(const std::string &storage_id, bool available);
bool set_writable(const std::string &storage_id, bool writable);
bool set_release_requested(const std::string &storage_id, bool requested);
// Reads the directory again (available when it exists) and emits the status
// when it changed; false when no such storage was added.
bool rescan(const std::string &storage_id);

// ---- Reset -----------------------------------------------------------------

// Drops every subscription, queued event, outstanding reply, script, storage
// and share, clears the call log and the ledger, and restores the defaults,
// without calling any handler or reply.
void reset();

} // namespace qv::standin::storage_manager

#pragma GCC visibility pop
