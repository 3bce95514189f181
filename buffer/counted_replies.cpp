/*
 * Tells from a reply's sender who answered a call, and keeps by serial the calls that ended here
 * while the bus still counts them. Ended entries are moved out to the caller, so that handlers run
 * once the map no longer holds them.
 */
#include "buffer/counted_replies.h"

#include <glib.h>

namespace qv::buffer {

ReplyFrom reply_from(DBusMessage *reply, const std::string &callee)
{
    const char *sender = reply ? dbus_message_get_sender(reply) : nullptr;
    if (!sender)
        // Made by libdbus itself: its time-out answer carries no sender.
        return ReplyFrom::TimeOut;
    // Compared before the bus's name, so a call made to the bus itself counts as answered by its
    // callee.
    if (callee == sender)
        return ReplyFrom::Callee;
    if (g_strcmp0(sender, DBUS_SERVICE_DBUS) == 0)
        return ReplyFrom::Bus;
    return ReplyFrom::Other;
}

void CountedReplies::drop_late(dbus_uint32_t serial)
{
    auto it = entries_.find(serial);
    if (it != entries_.end())
        it->second.late = nullptr;
}

bool CountedReplies::take_reply(DBusMessage *message, Entry &ended)
{
    const int type = dbus_message_get_type(message);
    if (entries_.empty() ||
        (type != DBUS_MESSAGE_TYPE_METHOD_RETURN && type != DBUS_MESSAGE_TYPE_ERROR))
        return false;
    auto it = entries_.find(dbus_message_get_reply_serial(message));
    if (it == entries_.end())
        return false;
    const ReplyFrom from = reply_from(message, it->second.callee);
    // A matching serial is not enough: a reply from another sender leaves the entry waiting.
    if (from != ReplyFrom::Callee && from != ReplyFrom::Bus)
        return false;
    ended = std::move(it->second);
    entries_.erase(it);
    return true;
}

void CountedReplies::callee_left(const std::string &name, std::vector<Entry> &ended)
{
    for (auto it = entries_.begin(); it != entries_.end();) {
        // An entry with a late handler stays, as its handler must still run.
        if (it->second.callee != name || it->second.late) {
            ++it;
            continue;
        }
        ended.push_back(std::move(it->second));
        it = entries_.erase(it);
    }
}

} // namespace qv::buffer
