// The storage manager functions of the device, as the stand-in gives them.
// Every call is logged; results come from the scripts, the added storages
// and shares, or the defaults (see storage_manager_control.h).
#include <string>

#include "platform/storage_manager.h"
#include "platform/storage_manager/standin_state.h"

using namespace qv::standin::storage_manager;
using namespace qv::standin::storage_manager::detail;
using qv::standin::take_next;

namespace {

// No exception leaves a C function of the library.
template <typename R, typename F> R guarded(const char *function, R fallback, F &&body)
{
    return qv::standin::guarded("storage manager", function, std::move(fallback),
                                std::forward<F>(body));
}

void set_error(GError **error, const std::string &message)
{
    // The error is made only when there is somewhere to put it, so a caller that passes NULL leaks
    // nothing.
    if (error)
        *error = new_error(message);
}

// Common path of setup and release. Arguments are checked first, then a scripted start failure is
// taken, and only then is a request stored. TRUE therefore means that the request was accepted;
// its outcome comes later through the reply. Each way out of the branches leads to the log.
gboolean request_async(Op op, const char *storage_id, const char *client_name,
                       const char *options, StorageSetupReply setup_reply,
                       StorageReleaseReply release_reply, gpointer reserved, gpointer user_data,
                       GError **error)
{
    const char *function = op_name(op);
    Call call{op, {arg(storage_id), arg(client_name), arg(options)}, reserved == nullptr,
              error != nullptr, user_data, FALSE};
    // Just the reply that belongs to op counts; the wrappers pass NULL for the other one.
    const bool has_reply = op == Op::SetupAsync ? setup_reply != nullptr : release_reply != nullptr;
    std::string message;
    if (!storage_id || !client_name || !options || !has_reply || reserved) {
        g_critical("%s: storage_id, client_name, options and reply must be given and "
                   "reserved must be NULL",
                   function);
        set_error(error, std::string(function) + ": invalid arguments");
    } else if (RequestScript &script = request_script(op);
               take_next(script.start_failures, message)) {
        // The request ends here: it gets no id, and its reply will not be called.
        set_error(error, message);
    } else {
        State &s = state();
        const guint id = s.next_request++;
        const bool held = script.mode == ReplyMode::Held;
        // A held request takes no scripted reply, since answer() brings the outcome; the success
        // stored here only fills the field. With one failure scripted, a held request followed by
        // an automatic one leaves that failure to the second.
        const Outcome outcome = held ? Outcome::success() : script.replies.next();
        s.requests.emplace(id, Request{op, storage_id, client_name, setup_reply, release_reply,
                                       user_data, held, outcome});
        // queue_reply is given just the id, so the request has to be in the map before this call.
        if (!held)
            queue_reply(id);
        call.result = TRUE;
    }
    // Read before call is moved into the log.
    const gboolean result = static_cast<gboolean>(call.result);
    log_call(std::move(call));
    return result;
}

} // namespace

#pragma GCC visibility push(default)
extern "C" {

gint32 storage_manager_open(void)
{
    return guarded<gint32>(__func__, 0, [] {
        State &s = state();
        const gint32 result = s.open.next();
        // Any result but 0 counts as an open, negative ones included: from a balance of 0, results
        // of 1, 0 and -1 give 1, 1 and 2.
        if (result != 0)
            ++s.open_balance;
        log_call({Op::Open, {}, true, false, nullptr, result});
        return result;
    });
}

gint32 storage_manager_close(void)
{
    return guarded<gint32>(__func__, 0, [] {
        State &s = state();
        const gint32 result = s.close.next();
        // The balance has no floor, so a successful close without an open takes it from 0 to -1.
        if (result != 0)
            --s.open_balance;
        log_call({Op::Close, {}, true, false, nullptr, result});
        return result;
    });
}

gint32 storage_manager_subscribe(const char *storage_id, gpointer reserved,
                                 StorageStatusHandler handler, gpointer user_data,
                                 gpointer reserved2)
{
    return guarded<gint32>(__func__, 0, [&] {
        State &s = state();
        gint32 result = 0;
        if (!storage_id || !handler || reserved || reserved2) {
            // take_next writes the scripted value into result, which leaves this branch nothing to
            // do. No id is used up and no subscription is added.
            g_critical("storage_manager_subscribe: storage_id and handler must be given and "
                       "both reserved arguments must be NULL");
        } else if (take_next(s.subscribe_failures, result)) {
        } else {
            result = s.next_subscription++;
            s.subscriptions.emplace(result, SubscriptionRecord{storage_id, handler, user_data});
            auto storage = s.storages.find(storage_id);
            // Only the new id is named as a receiver, so earlier subscribers to the same storage
            // don't get the status again. Delivery waits for the main loop, by which time the
            // caller has been given its id.
            if (s.announce_on_subscribe && storage != s.storages.end())
                queue_event(record_from_flags(storage->second), {result});
        }
        log_call({Op::Subscribe, {arg(storage_id)}, !reserved && !reserved2, false, user_data,
                  result});
        return result;
    });
}

gboolean storage_manager_unsubscribe(gint32 subscription, GError **error)
{
    return guarded<gboolean>(__func__, FALSE, [&] {
        State &s = state();
        // Erased before the scripts are consulted, so that a scripted failure can't keep the
        // subscription alive.
        const bool existed = s.subscriptions.erase(subscription) > 0;
        std::string message;
        gboolean result = FALSE;
        // A scripted message wins over the one for an unknown id. Without a script, ending
        // subscription 7 twice gives TRUE, then FALSE with "no subscription 7".
        if (take_next(s.unsubscribe_failures, message))
            set_error(error, message);
        else if (!existed)
            set_error(error, "no subscription " + std::to_string(subscription));
        else
            result = TRUE;
        log_call({Op::Unsubscribe, {std::to_string(subscription)}, true, error != nullptr,
                  nullptr, result});
        return result;
    });
}

StorageStatus *storage_manager_lookup_share(const char *share_id, GError **error)
{
    return guarded<StorageStatus *>(__func__, nullptr, [&]() -> StorageStatus * {
        State &s = state();
        RecordPtr found;
        std::string message;
        // The order matters: a NULL share_id is turned away before the scripts, so it doesn't use
        // up a scripted failure, and a scripted failure hides whether the share is known. After
        // that the lookup takes two steps, from share to storage id and from there to the
        // storage's flags.
        if (!share_id) {
            g_critical("storage_manager_lookup_share: share_id must not be NULL");
            set_error(error, "storage_manager_lookup_share: no share id");
        } else if (take_next(s.lookup_failures, message)) {
            set_error(error, message);
        } else if (auto share = s.shares.find(share_id); share == s.shares.end()) {
            set_error(error, std::string("unknown share '") + share_id + "'");
        } else if (auto storage = s.storages.find(share->second); storage == s.storages.end()) {
            set_error(error, "share '" + share->first + "' has no storage");
        } else {
            // A new record with the flags as they are now; later changes to the storage don't
            // reach it.
            found = record_from_flags(storage->second);
        }
        log_call({Op::LookupShare, {arg(share_id)}, true, error != nullptr, nullptr,
                  found ? 1 : 0});
        // Ownership passes to the caller only after logging, which still needs found. If logging
        // threw, found would free the record and the caller would get the NULL fallback.
        return found.release();
    });
}

gboolean storage_manager_setup_async(const char *storage_id, const char *client_name,
                                     const char *options, StorageSetupReply reply,
                                     gpointer reserved, gpointer user_data, GError **error)
{
    return guarded<gboolean>(__func__, FALSE, [&] {
        return request_async(Op::SetupAsync, storage_id, client_name, options, reply, nullptr,
                             reserved, user_data, error);
    });
}

gboolean storage_manager_release_async(const char *storage_id, const char *client_name,
                                       const char *options, StorageReleaseReply reply,
                                       gpointer reserved, gpointer user_data, GError **error)
{
    return guarded<gboolean>(__func__, FALSE, [&] {
        return request_async(Op::ReleaseAsync, storage_id, client_name, options, nullptr, reply,
                             reserved, user_data, error);
    });
}

StorageStatus *storage_status_copy(const StorageStatus *status)
{
    return guarded<StorageStatus *>(__func__, nullptr, [&]() -> StorageStatus * {
        // NULL gives NULL without a critical, and the call is logged all the same.
        RecordPtr copy = status ? record_copy(*status) : nullptr;
        log_call({Op::StatusCopy, {status ? arg(status->storage_id) : kNullArg}, true, false,
                  nullptr, copy ? 1 : 0});
        return copy.release();
    });
}

void storage_status_free(StorageStatus *status)
{
    guarded<int>(__func__, 0, [&] {
        // Logged first, because the entry takes the storage_id out of the record that is about to
        // be freed.
        log_call({Op::StatusFree, {status ? arg(status->storage_id) : kNullArg}, true, false,
                  nullptr, 0});
        // record_free doesn't log, so records dropped through a RecordPtr inside the library stay
        // out of the call log.
        record_free(status);
        // guarded has to return a value; this one is ignored.
        return 0;
    });
}

} // extern "C"
#pragma GCC visibility pop
