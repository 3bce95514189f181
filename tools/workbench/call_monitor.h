// The D-Bus calls the buffer service receives, and their answers, seen by a
// monitor connection of the workbench's own (org.freedesktop.DBus.Monitoring).
// Each becomes a BusEvent naming its action and buffer, a reply paired with
// its call, with secret values and the user part of URLs masked.
//
// The monitor connection is read by a thread of its own, which does nothing
// but stamp each message with the time it arrived and queue it: the host's
// thread may be blocked in a synchronous call of the plugin (Create,
// Validate, Destroy), and the stamps must say when the call was sent and
// when it was answered. Everything else, the events included, happens on
// the main loop. The reader takes no signal; the monitor's end stops and
// joins it, also after a first Ctrl-C. A second one ends the process with
// _exit, the reader with it: it holds nothing another process would miss.
#pragma once

#include <dbus/dbus.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/unique.h"
#include "tools/workbench/bus_events.h"

namespace qv::workbench {

class CallMonitor {
  public:
    using Listener = std::function<void(const BusEvent &)>;

    // Monitors the system bus (DBUS_SYSTEM_BUS_ADDRESS when set). client is
    // the unique name of the plugin's connection, whose answers are shown;
    // actions maps the "name" an action's Create carries to the action.
    // Returns nothing and sets *error when the bus refuses to be monitored.
    static std::unique_ptr<CallMonitor> start(const std::string &client,
                                              std::map<std::string, std::string> actions,
                                              Listener listener, std::string *error);
    ~CallMonitor();
    CallMonitor(const CallMonitor &) = delete;
    CallMonitor &operator=(const CallMonitor &) = delete;

    // Passes on what the bus has sent the monitor so far, waiting a moment
    // (at most 50 ms) for what has reached its socket, so that calls show
    // before the reports they lead to.
    void drain();
    // The unique name that owns "com.vexa.Streamer", as of the events
    // passed on so far; empty: nobody.
    const std::string &service_owner() const { return service_owner_; }

    // A call of the plugin's whose answer has not come.
    struct Unanswered {
        std::string action; // empty when not known
        std::string method;
        unsigned buffer = 0;
        uint32_t serial = 0;
        gint64 at_us = 0; // when it was sent (monotonic)
        bool given_up = false; // the bus answered NoReply in the service's place
    };
    // The calls the service did not answer as of the events passed on so
    // far, oldest first: those still waiting, and those the bus gave up on.
    std::vector<Unanswered> unanswered() const;

  private:
    struct Received {
        DBusMessage *message; // a reference of the queue's
        gint64 at_us;
    };
    struct Call {
        std::string method;
        std::string path;
        std::string action;
        unsigned buffer = 0;
        gint64 at_us = 0;
        std::string interface;
    };

    CallMonitor(DBusConnection *connection, std::map<std::string, std::string> actions,
                Listener listener);
    bool start_reader(std::string *error);
    void read_loop();
    bool reader_behind();
    // Shows what the reader has queued, once it has caught up with the socket.
    void pass_on();
    static gboolean on_wake(gint fd, GIOCondition, gpointer self);
    void show(DBusMessage *message, gint64 at_us);
    std::string action_of_path(const std::string &path) const;

    DBusConnection *connection_; // private, owned
    std::string client_;
    std::map<std::string, std::string> actions_;
    Listener listener_;
    int socket_ = -1;            // the connection's, polled by both threads
    int wake_[2] = {-1, -1};     // reader -> main loop: messages queued
    int stop_[2] = {-1, -1};     // main -> reader: end
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Received> queue_; // under mutex_
    bool reading_ = false;       // under mutex_: the reader holds messages not yet queued
    bool ended_ = false;         // under mutex_: the reader has stopped
    SourceId wake_watch_;
    bool draining_ = false;
    // Calls awaiting their answer: (sender, serial) -> the call.
    std::map<std::pair<std::string, dbus_uint32_t>, Call> calls_;
    // Buffers' object paths -> the action whose Create made them.
    std::map<std::string, std::string> buffers_;
    // Bus names of buffers' connections -> the buffer's object path.
    std::map<std::string, std::string> owners_;
    std::string service_owner_;
    std::vector<Unanswered> given_up_;
};

} // namespace qv::workbench
