// A bus peer of the policy tests, run as another user than the test:
//
//   policy_peer ADDRESS [NAME]
//
// Connects to ADDRESS, asks for NAME if given, and prints "ready <unique
// name>" or "refused <error name>". It answers every method call sent to it
// with an empty reply. Commands on standard input, one a line:
//   emit INTERFACE MEMBER [DESTINATION]
//       sends the signal (one string argument) from /com/vexa/Streamer/Buffer/1,
//       then the marker signal org.quorvale.PolicyTest.Marker, then makes a
//       round trip to the bus, and prints "done"
// End of input ends it.
#include <dbus/dbus.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

namespace {

constexpr const char *kPath = "/com/vexa/Streamer/Buffer/1";

void answer_calls(DBusConnection *connection)
{
    while (DBusMessage *message = dbus_connection_pop_message(connection)) {
        if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_METHOD_CALL &&
            !dbus_message_get_no_reply(message)) {
            DBusMessage *reply = dbus_message_new_method_return(message);
            dbus_connection_send(connection, reply, nullptr);
            dbus_message_unref(reply);
        }
        dbus_message_unref(message);
    }
    dbus_connection_flush(connection);
}

void send_signal(DBusConnection *connection, const char *interface, const char *member,
                 const std::string &destination)
{
    DBusMessage *signal = dbus_message_new_signal(kPath, interface, member);
    const char *text = "from the policy peer";
    dbus_message_append_args(signal, DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID);
    if (!destination.empty())
        dbus_message_set_destination(signal, destination.c_str());
    dbus_connection_send(connection, signal, nullptr);
    dbus_message_unref(signal);
}

// A call the bus answers after it has dealt with everything sent before.
void round_trip(DBusConnection *connection)
{
    DBusMessage *call = dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                     DBUS_INTERFACE_DBUS, "GetId");
    DBusMessage *reply =
        dbus_connection_send_with_reply_and_block(connection, call, 30000, nullptr);
    dbus_message_unref(call);
    if (reply)
        dbus_message_unref(reply);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    DBusError error = DBUS_ERROR_INIT;
    DBusConnection *connection = dbus_connection_open_private(argv[1], &error);
    if (!connection || !dbus_bus_register(connection, &error)) {
        std::printf("refused %s\n", error.name);
        return 1;
    }
    if (argc > 2 &&
        dbus_bus_request_name(connection, argv[2], DBUS_NAME_FLAG_DO_NOT_QUEUE, &error) !=
            DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::printf("refused %s\n", error.name ? error.name : "(not the owner)");
        std::fflush(stdout);
        dbus_connection_close(connection);
        dbus_connection_unref(connection);
        return 0;
    }
    std::printf("ready %s\n", dbus_bus_get_unique_name(connection));
    std::fflush(stdout);

    int bus_fd = -1;
    dbus_connection_get_unix_fd(connection, &bus_fd);
    std::string line;
    for (;;) {
        answer_calls(connection);
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {bus_fd, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0)
            break;
        if (fds[1].revents) {
            if (!dbus_connection_read_write(connection, 0))
                break;
            continue;
        }
        if (!fds[0].revents)
            continue;
        if (!std::getline(std::cin, line))
            break;
        std::istringstream words(line);
        std::string command, interface, member, destination;
        words >> command >> interface >> member >> destination;
        if (command == "emit") {
            send_signal(connection, interface.c_str(), member.c_str(), destination);
            send_signal(connection, "org.quorvale.PolicyTest", "Marker", destination);
            round_trip(connection);
            std::printf("done\n");
            std::fflush(stdout);
        }
    }
    dbus_connection_close(connection);
    dbus_connection_unref(connection);
    return 0;
}
