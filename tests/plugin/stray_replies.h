// A count of the replies from one sender that reach the plugin's bus
// connection after their call is gone.
#pragma once

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus-glib.h>
#include <glib.h>

#include <string>
#include <utility>

namespace qv::test {

// Replies from one sender that reach the plugin's bus connection and match
// no call any more: libdbus hands those to the connection's filters.
class StrayReplies {
  public:
    explicit StrayReplies(std::string sender) : sender_(std::move(sender))
    {
        bus_ = dbus_g_bus_get(DBUS_BUS_SYSTEM, nullptr);
        dbus_connection_add_filter(connection(), filter, this, nullptr);
    }
    ~StrayReplies()
    {
        dbus_connection_remove_filter(connection(), filter, this);
        dbus_g_connection_unref(bus_);
    }
    StrayReplies(const StrayReplies &) = delete;
    StrayReplies &operator=(const StrayReplies &) = delete;

    int count() const { return count_; }

  private:
    DBusConnection *connection() { return dbus_g_connection_get_connection(bus_); }
    static DBusHandlerResult filter(DBusConnection *, DBusMessage *message, void *data)
    {
        auto *self = static_cast<StrayReplies *>(data);
        const int type = dbus_message_get_type(message);
        if ((type == DBUS_MESSAGE_TYPE_METHOD_RETURN || type == DBUS_MESSAGE_TYPE_ERROR) &&
            g_strcmp0(dbus_message_get_sender(message), self->sender_.c_str()) == 0)
            self->count_ += 1;
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    std::string sender_;
    DBusGConnection *bus_ = nullptr;
    int count_ = 0;
};

} // namespace qv::test
