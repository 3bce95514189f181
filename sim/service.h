// The simulator's service, inside the simulator: one class whose parts
// live by job in service.cpp (the process on the bus: the connection, the
// name, leaving), factory_buffers.cpp (the service's calls: the factory, the
// buffers, scripted answers), control.cpp (the control interface) and
// hostile_mode.cpp (what --hostile adds).
#pragma once

#include <gio/gio.h>

#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique.h"
#include "sim/call_log.h"
#include "sim/delivery.h"
#include "sim/simulator.h"
#include "sim/target.h"
#include "sim/variants.h"

namespace qv::sim {

using ConnectionPtr = UniqueObject<GDBusConnection>;
using InvocationPtr = UniqueObject<GDBusMethodInvocation>;

// The introspection of the service's objects and of the control interface.
extern const char kServiceXml[];
extern const char kControlXml[];

// How a call is answered.
struct Answer {
    guint delay_ms = 0;
    bool hold = false;
    std::string error; // a D-Bus error name
    std::string message;
    Variant reply; // a tuple, sent as it is instead of doing the method's work
    bool crash = false; // the process kills itself instead of answering
    bool lose = false;  // the connection that got the call closes instead of answering
};

struct Script {
    std::string method;
    std::string selector; // a buffer's object path, or empty for every object
    Answer answer;
    guint remaining; // calls left to answer; 0: every call
};

class Service;

// One bus connection that serves buffers.
struct Link {
    Service *service;
    ConnectionPtr connection;
    std::string name;
    guint buffers = 0;
    gulong closed_handler = 0;
};

struct Buffer {
    guint number;
    std::string path;
    std::string type;
    std::string creator; // the "name" client parameter of its Create
    Target target;
    Link *link;
    guint registration;
    bool recording = false;
    Clip clip; // while recording
};

// A call whose answer waits: held until released, or delayed.
struct Pending {
    Service *service;
    guint seq;
    InvocationPtr invocation;
    Answer answer;
    bool held;
    GSource *timer = nullptr; // while delayed

    ~Pending()
    {
        if (timer) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
    }
};

class Service {
  public:
    Service(const SimulatorOptions &options, GMainLoop *loop);
    ~Service();
    Service(const Service &) = delete;
    Service &operator=(const Service &) = delete;

    bool start(GError **error);
    int exit_status() const { return exit_status_; }
    // Releases the name and closes every connection; the main loop quits.
    void leave(const char *why);

  private:
    static void on_service_call(GDBusConnection *, const char *sender, const char *path,
                                const char *, const char *method, GVariant *parameters,
                                GDBusMethodInvocation *invocation, gpointer self);
    static void on_control_call(GDBusConnection *, const char *sender, const char *path,
                                const char *, const char *method, GVariant *parameters,
                                GDBusMethodInvocation *invocation, gpointer self);
    static void on_request_name_reply(GObject *connection, GAsyncResult *result, gpointer self);
    static void on_factory_closed(GDBusConnection *, gboolean, GError *, gpointer self);
    static void on_link_closed(GDBusConnection *, gboolean, GError *, gpointer link);
    static gboolean on_delay_over(gpointer pending);

    void log(const char *format, ...) G_GNUC_PRINTF(2, 3);
    // A new connection of the simulator's own to the bus.
    ConnectionPtr connect(GError **error) const;

    // Service calls.
    void take_call(const char *sender, GVariant *parameters, InvocationPtr invocation);
    std::optional<Answer> take_script(const std::string &method, const std::string &path);
    void defer(guint seq, InvocationPtr invocation, Answer answer, bool held);
    void arm_delay(Pending &pending);
    void respond(guint seq, InvocationPtr invocation, const Answer &answer);
    void perform(guint seq, InvocationPtr invocation);
    void perform_buffer_call(guint seq, InvocationPtr invocation, Buffer &buffer);
    void reply(guint seq, InvocationPtr invocation, GVariant *body);
    void fail(guint seq, InvocationPtr invocation, const std::string &name,
              const std::string &message);
    void set_outcome(guint seq, const std::string &outcome) { log_.set_outcome(seq, outcome); }
    Buffer *create_buffer(const std::string &type, Target target, std::string *error);
    Link *link_with_room(std::string *error);
    // Ends the open clip and delivers it; returns why that failed, or "".
    std::string deliver(Buffer &buffer, const char *ending);
    void remove_buffer(guint number);
    void close_link(Link *link, const char *why);
    bool emit_error(GDBusConnection *connection, const char *destination, const std::string &path,
                    const std::string &message, GError **error);
    bool emit(GDBusConnection *connection, const char *destination, const std::string &path,
              const char *member, GVariant *body, guint count, GError **error);
    GDBusConnection *spoofer(GError **error);
    // Ends the call without an answer: the process dies, or the connection
    // that received it closes.
    void crash(guint seq);
    void lose(guint seq, InvocationPtr invocation);
    // Hostile mode: the next of the answers a client must refuse, while
    // any are left, for a Create; spoofed "Error"s and signals to be
    // dropped, after each answer of a buffer.
    std::optional<Answer> hostile_create();
    void harass(const std::string &path, const std::string &caller);
    Buffer *buffer_at(const std::string &path);

    // Control calls.
    void control_script(GVariant *parameters, GDBusMethodInvocation *invocation);
    void control_flood(GVariant *parameters, GDBusMethodInvocation *invocation);
    guint release(guint seq);
    GVariant *buffer_list() const;

    SimulatorOptions options_;
    GMainLoop *loop_;
    int exit_status_ = 0;
    bool leaving_ = false;

    GDBusNodeInfo *service_info_ = nullptr;
    GDBusNodeInfo *control_info_ = nullptr;
    ConnectionPtr factory_;
    guint factory_registration_ = 0;
    guint control_registration_ = 0;
    UniqueObject<GCancellable> request_name_{
        g_cancellable_new()};
    bool owned_ = false; // com.vexa.Streamer
    gulong factory_closed_handler_ = 0;
    ConnectionPtr spoofer_;

    std::list<std::unique_ptr<Link>> links_;
    std::map<guint, std::unique_ptr<Buffer>> buffers_;
    guint next_buffer_ = 1;
    std::list<Script> scripts_;
    std::map<guint, std::unique_ptr<Pending>> pending_;
    CallLog log_;
    std::vector<Variant> hostile_creates_; // still to be answered, in order
};

} // namespace qv::sim
