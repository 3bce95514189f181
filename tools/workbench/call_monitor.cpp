#include "tools/workbench/call_monitor.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <glib.h>

#include "sim/protocol.h"

namespace qv::workbench {

namespace {

// A message's arguments as text: strings quoted, a{ss} as {key: value}.
std::string format_value(DBusMessageIter *it, const std::string &key = {});

std::string format_args(DBusMessageIter *it)
{
    std::string out;
    do {
        const int type = dbus_message_iter_get_arg_type(it);
        if (type == DBUS_TYPE_INVALID)
            break;
        out += (out.empty() ? "" : ", ") + format_value(it);
    } while (dbus_message_iter_next(it));
    return out;
}

std::string format_value(DBusMessageIter *it, const std::string &key)
{
    const int type = dbus_message_iter_get_arg_type(it);
    switch (type) {
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH: {
        const char *s = nullptr;
        dbus_message_iter_get_basic(it, &s);
        return "\"" + (key.empty() ? shown(s) : shown_value(key, s)) + "\"";
    }
    case DBUS_TYPE_UINT64: {
        dbus_uint64_t v = 0;
        dbus_message_iter_get_basic(it, &v);
        return std::to_string(v);
    }
    case DBUS_TYPE_INT32:
    case DBUS_TYPE_UINT32: {
        dbus_uint32_t v = 0;
        dbus_message_iter_get_basic(it, &v);
        return std::to_string(type == DBUS_TYPE_INT32 ? static_cast<long long>(static_cast<dbus_int32_t>(v)) : v);
    }
    case DBUS_TYPE_BOOLEAN: {
        dbus_bool_t v = FALSE;
        dbus_message_iter_get_basic(it, &v);
        return v ? "true" : "false";
    }
    case DBUS_TYPE_ARRAY: {
        DBusMessageIter sub;
        dbus_message_iter_recurse(it, &sub);
        const bool dict = dbus_message_iter_get_element_type(it) == DBUS_TYPE_DICT_ENTRY;
        std::string out;
        while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
            if (dict) {
                DBusMessageIter entry;
                dbus_message_iter_recurse(&sub, &entry);
                std::string k;
                if (dbus_message_iter_get_arg_type(&entry) == DBUS_TYPE_STRING) {
                    const char *s = nullptr;
                    dbus_message_iter_get_basic(&entry, &s);
                    k = s;
                }
                dbus_message_iter_next(&entry);
                out += (out.empty() ? "" : ", ") + k + ": " + format_value(&entry, k);
            } else {
                out += (out.empty() ? "" : ", ") + format_value(&sub);
            }
            dbus_message_iter_next(&sub);
        }
        return dict ? "{" + out + "}" : "[" + out + "]";
    }
    default: {
        char *signature = dbus_message_iter_get_signature(it);
        std::string out = std::string("<") + (signature ? signature : "?") + ">";
        dbus_free(signature);
        return out;
    }
    }
}

std::string arguments(DBusMessage *message)
{
    DBusMessageIter it;
    if (!dbus_message_iter_init(message, &it))
        return "";
    return format_args(&it);
}

} // namespace

std::unique_ptr<CallMonitor> CallMonitor::start(const std::string &client, Output &out,
                                                std::string *error)
{
    DBusError failure;
    dbus_error_init(&failure);
    DBusConnection *connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &failure);
    if (!connection) {
        *error = std::string("cannot connect a monitor: ") + failure.message;
        dbus_error_free(&failure);
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    std::unique_ptr<CallMonitor> monitor(new CallMonitor(connection, out));

    const std::string rules[] = {
        std::string("type='method_call',interface='") + qv::sim::kFactoryInterface + "'",
        std::string("type='method_call',interface='") + qv::sim::kBufferInterface + "'",
        std::string("type='signal',interface='") + qv::sim::kBufferInterface + "'",
        "type='method_return',destination='" + client + "'",
        "type='error',destination='" + client + "'",
    };
    const char *rule_texts[std::size(rules)];
    for (size_t i = 0; i < std::size(rules); ++i)
        rule_texts[i] = rules[i].c_str();
    const char **rule_array = rule_texts;
    dbus_uint32_t flags = 0;
    DBusMessage *call = dbus_message_new_method_call(
        "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus.Monitoring",
        "BecomeMonitor");
    dbus_message_append_args(call, DBUS_TYPE_ARRAY, DBUS_TYPE_STRING, &rule_array,
                             static_cast<int>(std::size(rules)), DBUS_TYPE_UINT32, &flags,
                             DBUS_TYPE_INVALID);
    DBusMessage *reply = dbus_connection_send_with_reply_and_block(connection, call, 5000, &failure);
    dbus_message_unref(call);
    if (!reply) {
        *error = std::string("the bus refuses to be monitored: ") + failure.message;
        dbus_error_free(&failure);
        return nullptr;
    }
    dbus_message_unref(reply);
    dbus_connection_add_filter(connection, on_message, monitor.get(), nullptr);
    dbus_connection_setup_with_g_main(connection, nullptr);
    return monitor;
}

CallMonitor::~CallMonitor()
{
    dbus_connection_remove_filter(connection_, on_message, this);
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
}

void CallMonitor::drain()
{
    if (!dbus_connection_get_is_connected(connection_))
        return;
    dbus_connection_read_write(connection_, 0);
    while (dbus_connection_dispatch(connection_) == DBUS_DISPATCH_DATA_REMAINS) {
    }
}

DBusHandlerResult CallMonitor::on_message(DBusConnection *, DBusMessage *message, void *self)
{
    try {
        static_cast<CallMonitor *>(self)->show(message);
    } catch (...) {
        // Nothing of a monitor's failure may reach libdbus.
    }
    // A monitor answers nothing.
    return DBUS_HANDLER_RESULT_HANDLED;
}

void CallMonitor::show(DBusMessage *message)
{
    const char *sender = dbus_message_get_sender(message);
    const char *member = dbus_message_get_member(message);
    const char *path = dbus_message_get_path(message);
    const char *interface = dbus_message_get_interface(message);
    const bool of_service = g_strcmp0(interface, qv::sim::kFactoryInterface) == 0 ||
                            g_strcmp0(interface, qv::sim::kBufferInterface) == 0;
    switch (dbus_message_get_type(message)) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL:
        if (!sender || !member || !of_service)
            return;
        calls_[{sender, dbus_message_get_serial(message)}] = member;
        out_.bus("call", std::string("-> ") + member + " " + (path ? path : "") + " (" +
                             arguments(message) + ")");
        return;
    case DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case DBUS_MESSAGE_TYPE_ERROR: {
        const char *destination = dbus_message_get_destination(message);
        if (!destination)
            return;
        auto it = calls_.find({destination, dbus_message_get_reply_serial(message)});
        if (it == calls_.end())
            return;
        std::string text = "<- " + it->second;
        calls_.erase(it);
        if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_ERROR) {
            text += std::string(" error ") + dbus_message_get_error_name(message);
            const std::string args = arguments(message);
            if (!args.empty())
                text += ": " + args;
        } else {
            const std::string args = arguments(message);
            text += args.empty() ? " ok" : " ok (" + args + ")";
        }
        out_.bus("reply", text);
        return;
    }
    case DBUS_MESSAGE_TYPE_SIGNAL:
        if (!of_service)
            return;
        out_.bus("signal", std::string("signal ") + (member ? member : "") + " from " +
                               (path ? path : "") + " (" + arguments(message) + ")");
        return;
    default:
        return;
    }
}

} // namespace qv::workbench
