// The D-Bus calls the buffer service receives, and their answers, seen by a
// monitor connection of the workbench's own (org.freedesktop.DBus.Monitoring)
// and printed as they pass. Values of secret keys and the user part of URLs
// are masked.
#pragma once

#include <dbus/dbus.h>

#include <map>
#include <memory>
#include <string>
#include <utility>

#include "tools/workbench/output.h"

namespace qv::workbench {

class CallMonitor {
  public:
    // Monitors the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). client
    // is the unique name of the plugin's connection, whose answers are shown.
    // Returns nothing and sets *error when the bus refuses to be monitored.
    static std::unique_ptr<CallMonitor> start(const std::string &client, Output &out,
                                              std::string *error);
    ~CallMonitor();
    CallMonitor(const CallMonitor &) = delete;
    CallMonitor &operator=(const CallMonitor &) = delete;

    // Prints what has arrived so far without waiting, so that calls show
    // before the reports they lead to.
    void drain();

  private:
    CallMonitor(DBusConnection *connection, Output &out)
        : connection_(connection), out_(out)
    {
    }
    static DBusHandlerResult on_message(DBusConnection *, DBusMessage *message, void *self);
    void show(DBusMessage *message);

    DBusConnection *connection_; // private, owned
    Output &out_;
    // Calls awaiting their answer: (sender, serial) -> member.
    std::map<std::pair<std::string, dbus_uint32_t>, std::string> calls_;
};

} // namespace qv::workbench
