#include "sim/simulator.h"

#include <gio/gio.h>
#include <glib-unix.h>

#include <algorithm>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/unique.h"
#include "sim/delivery.h"
#include "sim/hostile.h"
#include "sim/masking.h"
#include "sim/protocol.h"
#include "sim/target.h"
#include "sim/variants.h"

namespace qv::sim {

namespace {

using ConnectionPtr = UniqueObject<GDBusConnection>;
using InvocationPtr = UniqueObject<GDBusMethodInvocation>;
// RequestName's flag and answer (the bus's own values).
constexpr guint32 kRequestNameDoNotQueue = 4;
constexpr guint32 kRequestNamePrimaryOwner = 1;
// GDBus checks incoming calls against this text and turns away unknown methods and wrong argument
// types before a handler runs. The handlers rely on that: they unpack without checking and let
// their last else stand for the one method left. A signature changed here needs the matching
// g_variant_get format below.
constexpr char kServiceXml[] = R"xml(<node>
  <interface name="com.vexa.Streamer.BufferFactory">
    <method name="Create">
      <arg name="buffer_type" type="s" direction="in"/>
      <arg name="client_parameters" type="a{ss}" direction="in"/>
      <arg name="bus_name" type="s" direction="out"/>
      <arg name="object_path" type="s" direction="out"/>
    </method>
    <method name="Validate">
      <arg name="buffer_type" type="s" direction="in"/>
      <arg name="client_parameters" type="a{ss}" direction="in"/>
    </method>
  </interface>
  <interface name="com.vexa.Streamer.Buffer">
    <method name="PlayAt">
      <arg name="start_time_us" type="t" direction="in"/>
      <arg name="start_parameters" type="a{ss}" direction="in"/>
    </method>
    <method name="Reset"/>
    <method name="Halt"/>
    <method name="Abort"/>
    <method name="Destroy"/>
    <signal name="Error">
      <arg name="message" type="s"/>
    </signal>
  </interface>
</node>)xml";

// The control interface. Calls and deliveries are read back in order;
// arguments are masked.
constexpr char kControlXml[] = R"xml(<node>
  <interface name="org.quorvale.Simulator.Control">
    <method name="Script">
      <arg name="method" type="s" direction="in"/>
      <arg name="selector" type="s" direction="in"/>
      <arg name="answer" type="a{sv}" direction="in"/>
    </method>
    <method name="ResetScripts"/>
    <method name="Release">
      <arg name="call" type="u" direction="in"/>
      <arg name="released" type="u" direction="out"/>
    </method>
    <method name="EmitError">
      <arg name="buffer_path" type="s" direction="in"/>
      <arg name="message" type="s" direction="in"/>
    </method>
    <method name="SpoofError">
      <arg name="buffer_path" type="s" direction="in"/>
      <arg name="message" type="s" direction="in"/>
      <arg name="destination" type="s" direction="in"/>
      <arg name="spoofer_name" type="s" direction="out"/>
    </method>
    <method name="LoseBuffer">
      <arg name="buffer_path" type="s" direction="in"/>
      <arg name="bus_name" type="s" direction="out"/>
    </method>
    <method name="LeaveBus"/>
    <method name="Flood">
      <arg name="buffer_path" type="s" direction="in"/>
      <arg name="member" type="s" direction="in"/>
      <arg name="body" type="v" direction="in"/>
      <arg name="count" type="u" direction="in"/>
      <arg name="spoofed" type="b" direction="in"/>
      <arg name="destination" type="s" direction="in"/>
    </method>
    <method name="Calls">
      <arg name="member" type="s" direction="in"/>
      <arg name="calls" type="a(ussssavs)" direction="out"/>
    </method>
    <method name="Buffers">
      <arg name="buffers" type="a(ussss)" direction="out"/>
    </method>
    <method name="Deliveries">
      <arg name="deliveries" type="a(usstsss)" direction="out"/>
    </method>
  </interface>
</node>)xml";

// Method names that Script accepts, to be kept in step with kServiceXml. The list a name is in
// decides which selectors it may have.
const std::vector<std::string> kFactoryMethods = {"Create", "Validate"};
const std::vector<std::string> kBufferMethods = {"PlayAt", "Reset", "Halt", "Abort", "Destroy"};

bool is_one_of(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

// How a call is answered.
struct Answer {
    // The fields are tried in this order: crash, lose, hold or delay_ms, then error, reply and,
    // with nothing set, the method's real work. With both hold and delay_ms the delay starts at
    // the release.
    guint delay_ms = 0;
    bool hold = false;
    std::string error; // a D-Bus error name
    std::string message;
    Variant reply; // a tuple, sent as it is instead of doing the method's work
    bool crash = false; // the process kills itself instead of answering
    bool lose = false;  // the connection that got the call closes instead of answering
};

// A rule for coming calls. It need not name a buffer that exists yet, and it stays in scripts_
// until its count is used up or ResetScripts clears the list.
struct Script {
    std::string method;
    std::string selector; // a buffer's object path, or empty for every object
    Answer answer;
    guint remaining; // calls left to answer; 0: every call
};

// One service call, kept as long as the Service. The outcome is empty at first, then "held",
// "delayed", "replied", "dropped" or "error" with the error's name. A held call that also has a
// delay goes from "held" to "delayed" and then to its final outcome.
struct CallRecord {
    guint seq;
    std::string sender;
    std::string path;
    std::string member;
    std::string signature;
    Variant args; // masked
    std::string outcome;
};

// One finished clip, added by deliver whether or not the delivery worked. It holds copies only, so
// it outlasts the buffer.
struct DeliveryRecord {
    guint buffer;
    std::string path;
    std::string ending;
    guint64 start_us;
    std::string target; // masked upload URL, or the storage directory
    std::string file;   // the clip file written, empty for a network target or a failure
    std::string error;  // why the delivery failed, empty when it did not
};

class Service;

// One bus connection that serves buffers.
struct Link {
    // Lets the static closed callback, which gets only the Link, find its way back.
    Service *service;
    ConnectionPtr connection;
    std::string name;
    // Live buffers on this connection; remove_buffer closes the link when this falls to 0.
    guint buffers = 0;
    gulong closed_handler = 0;
};

// A buffer that clients can call. link is borrowed: close_link erases the buffers of a link before
// it frees the link, so the pointer holds as long as the buffer does.
struct Buffer {
    guint number;
    std::string path;
    std::string type;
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

    // Destroying the source keeps on_delay_over from running with a pointer to a freed Pending,
    // for instance after close_link has dropped a delayed call.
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
    // Not copyable: GDBus callbacks and every Link and Pending hold the address of this object.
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
    void set_outcome(guint seq, const std::string &outcome);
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
    // Hostile mode: spoofed "Error"s and signals to be dropped, after each
    // answer of a buffer.
    void harass(const std::string &path, const std::string &caller);
    Buffer *buffer_at(const std::string &path);

    // Control calls.
    void control_script(GVariant *parameters, GDBusMethodInvocation *invocation);
    void control_flood(GVariant *parameters, GDBusMethodInvocation *invocation);
    guint release(guint seq);
    GVariant *calls_of(const std::string &member) const;
    GVariant *buffer_list() const;
    GVariant *delivery_list() const;

    SimulatorOptions options_;
    GMainLoop *loop_;
    int exit_status_ = 0;
    bool leaving_ = false;

    GDBusNodeInfo *service_info_ = nullptr;
    GDBusNodeInfo *control_info_ = nullptr;
    ConnectionPtr factory_;
    guint factory_registration_ = 0;
    guint control_registration_ = 0;
    // Lets leave cancel the RequestName call, so that its late reply does not touch a Service
    // already destroyed.
    UniqueObject<GCancellable> request_name_{
        g_cancellable_new()};
    bool owned_ = false; // com.vexa.Streamer
    gulong factory_closed_handler_ = 0;
    ConnectionPtr spoofer_;

    // Links, buffers and waiting calls are held by unique_ptr, so their addresses stay put while
    // the containers change. Signal handlers, timers and Buffer::link depend on that.
    std::list<std::unique_ptr<Link>> links_;
    std::map<guint, std::unique_ptr<Buffer>> buffers_;
    // Not turned back when a buffer goes, so an old path does not come to mean a new buffer.
    guint next_buffer_ = 1;
    std::list<Script> scripts_;
    // Keyed by call number, so release goes through held calls in the order they came.
    std::map<guint, std::unique_ptr<Pending>> pending_;
    std::vector<CallRecord> calls_;
    std::vector<DeliveryRecord> deliveries_;
    std::vector<Variant> hostile_creates_; // still to be answered, in order
};

Service::Service(const SimulatorOptions &options, GMainLoop *loop) : options_(options), loop_(loop)
{
    service_info_ = g_dbus_node_info_new_for_xml(kServiceXml, nullptr);
    control_info_ = g_dbus_node_info_new_for_xml(kControlXml, nullptr);
    g_assert(service_info_ && control_info_);
    if (options_.hostile)
        hostile_creates_ = hostile_create_answers();
}

Service::~Service()
{
    // Does nothing when leave has already run. After a failed start it closes what start had
    // opened.
    leave("the simulator ends");
    g_dbus_node_info_unref(control_info_);
    g_dbus_node_info_unref(service_info_);
}

void Service::log(const char *format, ...)
{
    if (options_.quiet)
        return;
    va_list args;
    va_start(args, format);
    g_autofree char *line = g_strdup_vprintf(format, args);
    va_end(args);
    fprintf(stderr, "quorvale-buffer-sim: %s\n", line);
}

ConnectionPtr Service::connect(GError **error) const
{
    // A new connection each time, not the process-wide shared one, so each has its own unique name
    // and can be closed alone. MESSAGE_BUS_CONNECTION makes GDBus say Hello to the bus, which is
    // how the connection gets that name.
    const auto flags =
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    return ConnectionPtr(g_dbus_connection_new_for_address_sync(options_.address.c_str(), flags,
                                                                nullptr, nullptr, error));
}

// Both objects are registered before the name is asked for, so a client that sees the name owned
// finds them there. True means only that the request is under way; on_request_name_reply learns
// whether the name was granted. After false, whatever was set up stays for leave to undo.
bool Service::start(GError **error)
{
    static const GDBusInterfaceVTable service_vtable = {on_service_call, nullptr, nullptr, {}};
    static const GDBusInterfaceVTable control_vtable = {on_control_call, nullptr, nullptr, {}};
    factory_ = connect(error);
    if (!factory_)
        return false;
    factory_closed_handler_ =
        g_signal_connect(factory_.get(), "closed", G_CALLBACK(on_factory_closed), this);
    factory_registration_ = g_dbus_connection_register_object(
        factory_.get(), kFactoryPath,
        g_dbus_node_info_lookup_interface(service_info_, kFactoryInterface), &service_vtable, this,
        nullptr, error);
    if (!factory_registration_)
        return false;
    control_registration_ = g_dbus_connection_register_object(
        factory_.get(), kControlPath,
        g_dbus_node_info_lookup_interface(control_info_, kControlInterface), &control_vtable, this,
        nullptr, error);
    if (!control_registration_)
        return false;
    // RequestName made here rather than through g_bus_own_name, whose "lost"
    // callback does not say why: a refusal by the bus's policy must say so.
    g_dbus_connection_call(factory_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", kServiceName, kRequestNameDoNotQueue),
                           G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1,
                           request_name_.get(), on_request_name_reply, this);
    return true;
}

// Takes things down in a fixed order: the name, the links with their buffers, the remaining calls,
// the spoofer and last the factory connection, which also carries the answers to control calls.
// Several paths lead here, among them a stop signal, a lost bus, a scripted loss and the
// destructor.
void Service::leave(const char *why)
{
    if (leaving_)
        return;
    // Set before anything closes, so a second call arriving meanwhile returns at once and harass
    // opens no new spoofer.
    leaving_ = true;
    log("leaving the bus: %s", why);
    g_cancellable_cancel(request_name_.get());
    // Nobody waits for this reply. The message is only queued here; the flush further down sends
    // it before the close.
    if (owned_ && factory_) { // released before the connections close
        g_dbus_connection_call(factory_.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "ReleaseName",
                               g_variant_new("(s)", kServiceName), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
        owned_ = false;
    }
    // close_link takes the link out of links_, which is what ends this loop.
    while (!links_.empty())
        close_link(links_.front().get(), "the simulator leaves the bus");
    // The links took their own waiting calls with them, so what is left here came in on the
    // factory connection.
    for (const auto &entry : pending_)
        set_outcome(entry.first, "dropped");
    pending_.clear();
    if (spoofer_) {
        g_dbus_connection_close_sync(spoofer_.get(), nullptr, nullptr);
        spoofer_.reset();
    }
    if (factory_) {
        if (factory_registration_)
            g_dbus_connection_unregister_object(factory_.get(), factory_registration_);
        if (control_registration_)
            g_dbus_connection_unregister_object(factory_.get(), control_registration_);
        // Disconnected first, or the close below would be reported as a bus that went away.
        g_signal_handler_disconnect(factory_.get(), factory_closed_handler_);
        g_dbus_connection_flush_sync(factory_.get(), nullptr, nullptr);
        g_dbus_connection_close_sync(factory_.get(), nullptr, nullptr);
        factory_.reset();
    }
    g_main_loop_quit(loop_);
}

void Service::on_request_name_reply(GObject *connection, GAsyncResult *result, gpointer data)
{
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) reply =
        g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, &error);
    // Cancelled when the service left: it may be gone.
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED))
        return;
    auto *self = static_cast<Service *>(data);
    // Stays 0 when the call failed, which is no answer of the bus and leads on to the failure
    // branches.
    guint32 answer = 0;
    if (reply)
        g_variant_get(reply, "(u)", &answer);
    if (answer == kRequestNamePrimaryOwner) {
        self->owned_ = true;
        self->log("serving %s as %s", kServiceName,
                  g_dbus_connection_get_unique_name(G_DBUS_CONNECTION(connection)));
        return;
    }
    // Tested before error, because a dead connection fails the call as well. A bus that went away
    // leaves exit_status_ at 0; a refused or taken name sets it to 1.
    if (g_dbus_connection_is_closed(G_DBUS_CONNECTION(connection))) {
        self->leave("the bus went away");
        return;
    }
    if (error) {
        // The bus's own error, as it sent it: AccessDenied when its policy
        // does not let this user own the name.
        g_autofree char *name = g_dbus_error_get_remote_error(error);
        g_dbus_error_strip_remote_error(error);
        // Written straight to stderr rather than through log, so --quiet does not hide why the
        // program ends.
        fprintf(stderr, "quorvale-buffer-sim: cannot own %s: %s: %s\n", kServiceName,
                name ? name : "(no error name)", error->message);
        self->exit_status_ = 1;
        self->leave("the bus refused the service name");
        return;
    }
    fprintf(stderr, "quorvale-buffer-sim: cannot own %s: it has another owner\n", kServiceName);
    self->exit_status_ = 1;
    self->leave("the service name has another owner");
}

void Service::on_factory_closed(GDBusConnection *, gboolean, GError *, gpointer self)
{
    static_cast<Service *>(self)->leave("the bus went away");
}

// ---- Service calls --------------------------------------------------------

void Service::on_service_call(GDBusConnection *, const char *sender, const char *, const char *,
                              const char *, GVariant *parameters, GDBusMethodInvocation *invocation,
                              gpointer self)
{
    // One handler serves the factory and the buffers; the object path in the invocation tells them
    // apart. The handler owns the invocation, and InvocationPtr frees it on the paths where no
    // GDBus return function consumes it.
    static_cast<Service *>(self)->take_call(sender, parameters, InvocationPtr(invocation));
}

// Records the call, then settles how it is answered. The record comes first because defer, respond
// and lose write their outcome into it.
void Service::take_call(const char *sender, GVariant *parameters, InvocationPtr invocation)
{
    const std::string path = g_dbus_method_invocation_get_object_path(invocation.get());
    const std::string member = g_dbus_method_invocation_get_method_name(invocation.get());
    const char *signature =
        g_dbus_message_get_signature(g_dbus_method_invocation_get_message(invocation.get()));
    // Numbers start at 1 and are the index in calls_ plus one. That leaves 0 free to mean all held
    // calls in Release.
    const guint seq = static_cast<guint>(calls_.size()) + 1;
    // Only the record and the log get the masked copy; the method's work reads the real arguments
    // from the invocation later.
    Variant args = share_variant(mask_variant(parameters));
    g_autofree char *printed = g_variant_print(args.get(), TRUE);
    log("#%u %s %s %s %s", seq, sender ? sender : "-", path.c_str(), member.c_str(), printed);
    calls_.push_back(
        {seq, sender ? sender : "", path, member, signature ? signature : "", args, ""});

    std::optional<Answer> scripted = take_script(member, path);
    // A matching script goes first and leaves the hostile list as it is for the next unscripted
    // Create.
    if (!scripted && member == "Create" && !hostile_creates_.empty()) {
        scripted = Answer{};
        scripted->reply = hostile_creates_.front();
        hostile_creates_.erase(hostile_creates_.begin());
    }
    Answer answer = scripted.value_or(Answer{});
    if (answer.crash)
        return crash(seq);
    if (answer.lose)
        return lose(seq, std::move(invocation));
    // Copied out so that the call to defer does not read answer in the same argument list that
    // moves it.
    const bool held = answer.hold;
    if (held || answer.delay_ms)
        defer(seq, std::move(invocation), std::move(answer), held);
    else
        respond(seq, std::move(invocation), answer);
}

// Looks for a script for this very object first, then for one with an empty selector. Within each
// group the oldest wins, so scripts with a count form a queue: an error with count 1 followed by a
// reply with count 1 answers the first call with the error and the second with the reply.
std::optional<Answer> Service::take_script(const std::string &method, const std::string &path)
{
    auto find = [&](const std::string &selector) {
        for (auto it = scripts_.begin(); it != scripts_.end(); ++it)
            if (it->method == method && it->selector == selector)
                return it;
        return scripts_.end();
    };
    auto it = find(path);
    if (it == scripts_.end())
        it = find("");
    if (it == scripts_.end())
        return std::nullopt;
    // Copied before the entry may be erased. With count 2 the first call takes remaining to 1 and
    // the second takes it to 0 and out of the list. A remaining of 0 from the start skips the
    // decrement, so that script does not wear out.
    Answer answer = it->answer;
    if (it->remaining > 0 && --it->remaining == 0)
        scripts_.erase(it);
    return answer;
}

void Service::defer(guint seq, InvocationPtr invocation, Answer answer, bool held)
{
    auto pending = std::make_unique<Pending>();
    pending->service = this;
    pending->seq = seq;
    pending->invocation = std::move(invocation);
    pending->answer = std::move(answer);
    pending->held = held;
    if (held)
        set_outcome(seq, "held");
    else
        arm_delay(*pending);
    // Moving the unique_ptr does not move the Pending, so the address given to the timer stays
    // right. The timer cannot fire before this line, since it needs the main loop to run.
    pending_[seq] = std::move(pending);
}

// Starts the wait of a call. The Pending keeps its own reference to the source beside the main
// context's, so its destructor can stop a timer that is still waiting.
void Service::arm_delay(Pending &pending)
{
    pending.timer = g_timeout_source_new(pending.answer.delay_ms);
    g_source_set_callback(pending.timer, on_delay_over, &pending, nullptr);
    g_source_attach(pending.timer, nullptr);
    set_outcome(pending.seq, "delayed");
}

gboolean Service::on_delay_over(gpointer data)
{
    auto *pending = static_cast<Pending *>(data);
    Service *self = pending->service;
    // Taken out of the map before it is answered: a Destroy can close the link, and close_link
    // looks at the invocation of each call still in pending_, while this one's is about to be
    // moved away.
    auto node = self->pending_.extract(pending->seq);
    std::unique_ptr<Pending> owned = std::move(node.mapped());
    g_source_unref(owned->timer); // the source ends as this callback returns
    // Keeps the destructor from destroying and unreferencing the source again.
    owned->timer = nullptr;
    self->respond(owned->seq, std::move(owned->invocation), owned->answer);
    return G_SOURCE_REMOVE;
}

// A seq of 0 selects the calls that are held at this moment; delayed ones are passed over. The
// result is the number of calls selected.
guint Service::release(guint seq)
{
    std::vector<guint> held;
    for (const auto &[s, pending] : pending_)
        if (pending->held && (seq == 0 || s == seq))
            held.push_back(s);
    for (guint s : held) {
        Pending &pending = *pending_.at(s);
        // From here on a second Release of the same call is refused as not held, even while its
        // delay runs.
        pending.held = false;
        // The delay counts from the release: a call held for ten seconds with delay_ms 200 is
        // answered about 200 ms after it is let go.
        if (pending.answer.delay_ms) {
            arm_delay(pending);
            continue;
        }
        auto node = pending_.extract(s);
        respond(s, std::move(node.mapped()->invocation), node.mapped()->answer);
    }
    return static_cast<guint>(held.size());
}

// SIGKILL cannot be caught, so no destructor runs and the name is not released; the bus only
// notices that the sockets close. The flush comes first so that the log line is not lost with the
// process.
void Service::crash(guint seq)
{
    log("#%u: the simulator crashes, as scripted", seq);
    fflush(stderr);
    kill(getpid(), SIGKILL);
}

void Service::lose(guint seq, InvocationPtr invocation)
{
    // Copied because the invocation is freed before the path is used.
    const std::string path = g_dbus_method_invocation_get_object_path(invocation.get());
    // Set here because the call is not in pending_, where leave and close_link would find it.
    set_outcome(seq, "dropped");
    invocation.reset();
    if (path == kFactoryPath) {
        leave("the factory's connection is lost, as scripted");
    } else if (Buffer *buffer = buffer_at(path)) {
        // Closes the whole link, so other buffers on the same connection are lost too.
        close_link(buffer->link, "lost with a call in flight, as scripted");
    }
}

void Service::respond(guint seq, InvocationPtr invocation, const Answer &answer)
{
    // Path and caller are copied because the invocation may be gone by the time harass needs them.
    const std::string path = g_dbus_method_invocation_get_object_path(invocation.get());
    const char *sender = g_dbus_method_invocation_get_sender(invocation.get());
    const std::string caller = sender ? sender : "";
    if (!answer.error.empty()) {
        fail(seq, std::move(invocation), answer.error, answer.message);
    } else if (answer.reply) {
        // Sent as a message of its own: the reply's signature is not checked
        // against the method's.
        GDBusMethodInvocation *call = invocation.get();
        g_autoptr(GDBusMessage) message =
            g_dbus_message_new_method_reply(g_dbus_method_invocation_get_message(call));
        g_dbus_message_set_body(message, answer.reply.get());
        // No GDBus return function is used on this path, so the invocation is not consumed and
        // InvocationPtr frees it at the end.
        g_dbus_connection_send_message(g_dbus_method_invocation_get_connection(call), message,
                                       G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
        set_outcome(seq, "replied");
    } else {
        perform(seq, std::move(invocation));
    }
    if (options_.hostile && path != kFactoryPath)
        harass(path, caller); // after the answer, whatever it was
}

void Service::reply(guint seq, InvocationPtr invocation, GVariant *body)
{
    // release hands the reference to GDBus, which consumes it. A null body stands for a method
    // without results.
    g_dbus_method_invocation_return_value(invocation.release(), body);
    set_outcome(seq, "replied");
}

void Service::fail(guint seq, InvocationPtr invocation, const std::string &name,
                   const std::string &message)
{
    g_dbus_method_invocation_return_dbus_error(invocation.release(), name.c_str(), message.c_str());
    set_outcome(seq, "error " + name);
}

void Service::set_outcome(guint seq, const std::string &outcome)
{
    // Call 1 is entry 0. Entries are not removed from calls_, so a number once given stays good.
    calls_.at(seq - 1).outcome = outcome;
}

Buffer *Service::buffer_at(const std::string &path)
{
    const std::string prefix = kBufferPathPrefix;
    if (path.compare(0, prefix.size(), prefix) != 0)
        return nullptr;
    const guint64 number = g_ascii_strtoull(path.c_str() + prefix.size(), nullptr, 10);
    auto it = buffers_.find(static_cast<guint>(number));
    // The whole path is compared because the number alone is too lenient: "1x" and "01" both parse
    // to 1, and 4294967297 becomes 1 when cut to 32 bits. None of them equals the path the buffer
    // was registered under.
    return it == buffers_.end() || it->second->path != path ? nullptr : it->second.get();
}

// Does the method's real work, at the time of the answer and not of the arrival. A held or delayed
// call may find its buffer destroyed while another buffer kept the link open, hence the
// UnknownObject error.
void Service::perform(guint seq, InvocationPtr invocation)
{
    GDBusMethodInvocation *call = invocation.get();
    const std::string member = g_dbus_method_invocation_get_method_name(call);
    const std::string path = g_dbus_method_invocation_get_object_path(call);
    GVariant *parameters = g_dbus_method_invocation_get_parameters(call);

    if (path != kFactoryPath) {
        if (Buffer *buffer = buffer_at(path))
            perform_buffer_call(seq, std::move(invocation), *buffer);
        else
            fail(seq, std::move(invocation), "org.freedesktop.DBus.Error.UnknownObject",
                 "the buffer at " + path + " no longer exists");
        return;
    }

    const char *type = nullptr;
    g_autoptr(GVariant) dict = nullptr;
    // type points into the arguments that the invocation owns, so it is used only before the
    // invocation is passed on. The @ gives dict a reference of its own.
    g_variant_get(parameters, "(&s@a{ss})", &type, &dict);
    // Validate and Create share this check, so both refuse the same parameters with the same
    // error. Validate stops after it and creates nothing.
    auto target = buffer_target(type, table_from_variant(dict), options_.storage_root);
    if (auto *refusal = std::get_if<Refusal>(&target)) {
        log("#%u refused: %s", seq, refusal->message.c_str());
        fail(seq, std::move(invocation), refusal->error_name, refusal->message);
        return;
    }
    if (member == "Validate") {
        reply(seq, std::move(invocation), nullptr);
        return;
    }
    std::string error;
    Buffer *buffer = create_buffer(type, std::get<Target>(std::move(target)), &error);
    if (!buffer) {
        fail(seq, std::move(invocation), kFactoryFailedError, error);
        return;
    }
    log("#%u buffer %u at %s on %s", seq, buffer->number, buffer->path.c_str(),
        buffer->link->name.c_str());
    // The client gets the unique name of the link, not the service name, and reaches the buffer
    // there.
    reply(seq, std::move(invocation),
          g_variant_new("(ss)", buffer->link->name.c_str(), buffer->path.c_str()));
}

void Service::perform_buffer_call(guint seq, InvocationPtr invocation, Buffer &buffer)
{
    GDBusMethodInvocation *call = invocation.get();
    const std::string member = g_dbus_method_invocation_get_method_name(call);
    if (member == "PlayAt") {
        if (!buffer.recording) { // a clip that is open stays as it is
            guint64 start_us = 0;
            g_autoptr(GVariant) dict = nullptr;
            g_variant_get(g_dbus_method_invocation_get_parameters(call), "(t@a{ss})", &start_us,
                          &dict);
            buffer.recording = true;
            buffer.clip = {buffer.number, buffer.type, start_us, table_from_variant(dict)};
        }
        reply(seq, std::move(invocation), nullptr);
    } else if (member == "Reset" || member == "Halt") {
        // Reset without an open clip is an error, while Halt without one simply succeeds and
        // delivers nothing.
        if (!buffer.recording && member == "Reset") {
            fail(seq, std::move(invocation), kCancelledError, "Reset cancelled: no clip is open");
            return;
        }
        // The clip is in place when the answer comes; a failure follows the
        // answer as the buffer's "Error".
        const std::string error = buffer.recording ? deliver(buffer, member.c_str()) : "";
        reply(seq, std::move(invocation), nullptr);
        if (!error.empty())
            emit_error(buffer.link->connection.get(), nullptr, buffer.path, error, nullptr);
    } else if (member == "Abort") {
        // The clip is dropped without a delivery record. A later PlayAt overwrites what is left in
        // buffer.clip.
        buffer.recording = false;
        reply(seq, std::move(invocation), nullptr);
    } else { // Destroy
        // Answered first, as removing the last buffer closes the connection the answer travels on;
        // close_link flushes before it closes. A clip still open is not delivered.
        reply(seq, std::move(invocation), nullptr);
        remove_buffer(buffer.number);
    }
}

// Gives the first connection with a free place, or opens one. With two buffers per connection,
// buffers 1 and 2 share the first link and buffer 3 opens a second; once buffer 1 is destroyed,
// buffer 4 goes to the first again. Null means the connection failed and *error is set.
Link *Service::link_with_room(std::string *error)
{
    for (auto &link : links_)
        if (link->buffers < options_.buffers_per_connection)
            return link.get();
    g_autoptr(GError) failure = nullptr;
    ConnectionPtr connection = connect(&failure);
    if (!connection) {
        *error = std::string("cannot open a bus connection for the buffer: ") + failure->message;
        return nullptr;
    }
    auto link = std::make_unique<Link>();
    link->service = this;
    link->name = g_dbus_connection_get_unique_name(connection.get());
    link->connection = std::move(connection);
    link->closed_handler =
        g_signal_connect(link->connection.get(), "closed", G_CALLBACK(on_link_closed), link.get());
    links_.push_back(std::move(link));
    return links_.back().get();
}

Buffer *Service::create_buffer(const std::string &type, Target target, std::string *error)
{
    static const GDBusInterfaceVTable vtable = {on_service_call, nullptr, nullptr, {}};
    Link *link = link_with_room(error);
    if (!link)
        return nullptr;
    // Taken before the registration, so a failed one leaves a gap in the numbers.
    const guint number = next_buffer_++;
    const std::string path = kBufferPathPrefix + std::to_string(number);
    g_autoptr(GError) failure = nullptr;
    const guint registration = g_dbus_connection_register_object(
        link->connection.get(), path.c_str(),
        g_dbus_node_info_lookup_interface(service_info_, kBufferInterface), &vtable, this, nullptr,
        &failure);
    // A link opened for this buffer stays in links_ with a count of 0, and a later Create can use
    // it.
    if (!registration) {
        *error = std::string("cannot serve the buffer: ") + failure->message;
        return nullptr;
    }
    // Counted only once the object is registered. remove_buffer takes it back; close_link does not
    // need to, since the whole link goes.
    ++link->buffers;
    auto buffer = std::make_unique<Buffer>();
    buffer->number = number;
    buffer->path = path;
    buffer->type = type;
    buffer->target = std::move(target);
    buffer->link = link;
    buffer->registration = registration;
    Buffer *result = buffer.get();
    buffers_[number] = std::move(buffer);
    return result;
}

std::string Service::deliver(Buffer &buffer, const char *ending)
{
    // The clip counts as closed even when the delivery fails, so a second Halt does not try again.
    // Its fields stay readable for the rest of this function.
    buffer.recording = false;
    const Target &target = buffer.target;
    DeliveryRecord record{buffer.number, buffer.path, ending, buffer.clip.start_us};
    // Three kinds of target: a directory without a URL is storage, a URL with a directory is a
    // local file target, and a URL alone is a network target, for which nothing is written and the
    // delivery counts as done.
    record.target = target.url.empty() ? target.directory : mask_url_userinfo(target.url);
    if (!target.directory.empty()) {
        // A storage directory is made on demand; a file:// URL's must exist.
        record.file =
            write_clip(target.directory, target.url.empty(), buffer.clip, ending, &record.error);
    }
    if (record.error.empty())
        log("buffer %u: %s clip delivered to %s", buffer.number, ending, record.target.c_str());
    else
        log("buffer %u: %s clip not delivered: %s", buffer.number, ending, record.error.c_str());
    deliveries_.push_back(record);
    return record.error;
}

void Service::remove_buffer(guint number)
{
    // number must be in the map. The node keeps the buffer alive to the end of the function while
    // the map no longer has it, so close_link below neither reports it as lost nor unregisters it
    // twice.
    auto node = buffers_.extract(number);
    Buffer &buffer = *node.mapped();
    g_dbus_connection_unregister_object(buffer.link->connection.get(), buffer.registration);
    if (--buffer.link->buffers == 0)
        close_link(buffer.link, "its last buffer is gone");
}

// Ends one connection with all that depends on it. Callers must not touch link or its buffers
// afterwards, as they are freed here. Waiting calls are matched by connection rather than by path,
// which catches the calls to every buffer on the link, and are marked "dropped" because they get
// no answer.
void Service::close_link(Link *link, const char *why)
{
    GDBusConnection *connection = link->connection.get();
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (g_dbus_method_invocation_get_connection(it->second->invocation.get()) == connection) {
            set_outcome(it->first, "dropped");
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = buffers_.begin(); it != buffers_.end();) {
        if (it->second->link == link) {
            log("buffer %u at %s is lost: %s", it->first, it->second->path.c_str(), why);
            g_dbus_connection_unregister_object(connection, it->second->registration);
            it = buffers_.erase(it);
        } else {
            ++it;
        }
    }
    log("closing %s: %s", link->name.c_str(), why);
    // Without this the close below would lead to on_link_closed with a link that has been freed by
    // then.
    g_signal_handler_disconnect(connection, link->closed_handler);
    // Lets answers already queued, such as the one to Destroy, get out before the close.
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    links_.remove_if([&](const std::unique_ptr<Link> &l) { return l.get() == link; });
}

void Service::on_link_closed(GDBusConnection *, gboolean, GError *, gpointer data)
{
    auto *link = static_cast<Link *>(data);
    // The link is freed when this returns, together with the buffers on it.
    link->service->close_link(link, "the bus closed the connection");
}

// ---- Control calls --------------------------------------------------------

void Service::on_control_call(GDBusConnection *, const char *, const char *, const char *,
                              const char *method, GVariant *parameters,
                              GDBusMethodInvocation *invocation, gpointer data)
{
    // Each branch answers the invocation once, and the answering function consumes it. Control
    // calls do not pass through take_call, so they are neither recorded nor open to scripts.
    auto *self = static_cast<Service *>(data);
    const std::string m = method;
    auto refuse = [&](const char *name, const std::string &message) {
        g_dbus_method_invocation_return_dbus_error(invocation, name, message.c_str());
    };
    // On null the refusal has been sent already, so the caller must return without answering
    // again.
    auto buffer_arg = [&]() -> Buffer * {
        const char *path = nullptr;
        g_variant_get_child(parameters, 0, "&s", &path);
        Buffer *buffer = self->buffer_at(path);
        if (!buffer)
            refuse(kControlUnknownBufferError, std::string("no buffer at '") + path + "'");
        return buffer;
    };

    if (m == "Script") {
        self->control_script(parameters, invocation);
    } else if (m == "ResetScripts") {
        self->log("control: reset scripts");
        self->scripts_.clear();
        g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "Release") {
        guint seq = 0;
        g_variant_get(parameters, "(u)", &seq);
        // Call numbers start at 1, so 0 matches no entry and is let through as "all"; with nothing
        // held it succeeds and returns 0.
        auto it = self->pending_.find(seq);
        if (seq != 0 && (it == self->pending_.end() || !it->second->held)) {
            refuse(kControlNotHeldError, "call #" + std::to_string(seq) + " is not held");
            return;
        }
        self->log("control: release %s", seq ? ("#" + std::to_string(seq)).c_str() : "all");
        // release runs while this argument is built, so released calls without a delay are
        // answered before the reply to Release is sent.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->release(seq)));
    } else if (m == "EmitError") {
        Buffer *buffer = buffer_arg();
        if (!buffer)
            return;
        const char *message = nullptr;
        g_variant_get_child(parameters, 1, "&s", &message);
        self->log("control: buffer %u emits Error '%s'", buffer->number, message);
        // A plain pointer because take_error takes over the error; on success it stays null.
        GError *error = nullptr;
        if (self->emit_error(buffer->link->connection.get(), nullptr, buffer->path, message,
                             &error))
            g_dbus_method_invocation_return_value(invocation, nullptr);
        else
            g_dbus_method_invocation_take_error(invocation, error);
    } else if (m == "SpoofError") {
        const char *path = nullptr;
        const char *message = nullptr;
        const char *destination = nullptr;
        g_variant_get(parameters, "(&s&s&s)", &path, &message, &destination);
        // The path need not belong to a buffer here; only its form is checked. GDBus turns down a
        // malformed path or name without setting an error, and there would be nothing to report.
        if (!g_variant_is_object_path(path) || (*destination && !g_dbus_is_name(destination))) {
            refuse(kControlInvalidArgsError,
                   "SpoofError needs an object path and a bus name or ''");
            return;
        }
        GError *error = nullptr;
        if (self->spoofer(&error)) {
            self->log("control: %s spoofs Error '%s' of %s to %s",
                      g_dbus_connection_get_unique_name(self->spoofer_.get()), message, path,
                      *destination ? destination : "everyone");
            self->emit_error(self->spoofer_.get(), *destination ? destination : nullptr, path,
                             message, &error);
        }
        // Covers both a spoofer that could not connect and a signal that could not be sent.
        if (error)
            g_dbus_method_invocation_take_error(invocation, error);
        else
            g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(s)", g_dbus_connection_get_unique_name(self->spoofer_.get())));
    } else if (m == "LoseBuffer") {
        Buffer *buffer = buffer_arg();
        if (!buffer)
            return;
        // Copied because close_link frees the buffer and its link, name included.
        const std::string name = buffer->link->name;
        self->close_link(buffer->link, "lost on request");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", name.c_str()));
    } else if (m == "Flood") {
        self->control_flood(parameters, invocation);
    } else if (m == "LeaveBus") {
        // Answered first, since leave closes the connection that carries the answer, after
        // flushing it.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        self->leave("asked to leave the bus");
    } else if (m == "Calls") {
        const char *member = nullptr;
        g_variant_get(parameters, "(&s)", &member);
        g_dbus_method_invocation_return_value(invocation, self->calls_of(member));
    } else if (m == "Buffers") {
        g_dbus_method_invocation_return_value(invocation, self->buffer_list());
    } else {
        // Deliveries, the one method of kControlXml without a branch above.
        g_dbus_method_invocation_return_value(invocation, self->delivery_list());
    }
}

// Checks the whole request before scripts_ changes, so a refused Script leaves nothing behind.
void Service::control_script(GVariant *parameters, GDBusMethodInvocation *invocation)
{
    const char *method = nullptr;
    const char *selector = nullptr;
    g_autoptr(GVariant) dict = nullptr;
    g_variant_get(parameters, "(&s&s@a{sv})", &method, &selector, &dict);
    auto refuse = [&](const std::string &message) {
        g_dbus_method_invocation_return_dbus_error(invocation, kControlInvalidArgsError,
                                                   message.c_str());
    };

    // remaining starts at 0, so without a count the script answers every matching call.
    Script script{method, selector, {}, 0};
    if (is_one_of(kFactoryMethods, method)) {
        // The factory is a single object, so its path is reduced to the empty selector and any
        // other path is refused. For a buffer method an empty selector covers all buffers.
        if (script.selector == kFactoryPath)
            script.selector.clear();
        if (!script.selector.empty())
            return refuse(std::string(method) + " is a factory method: its selector is ''");
    } else if (!is_one_of(kBufferMethods, method)) {
        return refuse(std::string("no method '") + method + "' to script");
    } else if (!script.selector.empty() && !g_variant_is_object_path(selector)) {
        return refuse(std::string("selector '") + selector + "' is not an object path");
    }

    Answer &answer = script.answer;
    GVariantIter iter;
    const char *key = nullptr;
    GVariant *value = nullptr;
    g_variant_iter_init(&iter, dict);
    // The loop drops value at each step. An early return must therefore unref it, and a value that
    // is kept needs a reference of its own. key is borrowed from dict and needs neither.
    while (g_variant_iter_loop(&iter, "{&sv}", &key, &value)) {
        const std::string k = key;
        auto is = [&](const char *type) {
            return g_variant_is_of_type(value, G_VARIANT_TYPE(type));
        };
        if (k == kAnswerDelayMs && is("u")) {
            answer.delay_ms = g_variant_get_uint32(value);
        } else if (k == kAnswerHold && is("b")) {
            answer.hold = g_variant_get_boolean(value);
        } else if (k == kAnswerError && is("s") &&
                   g_dbus_is_interface_name(g_variant_get_string(value, nullptr))) {
            // D-Bus error names follow the rules of interface names, so a bad or empty one is
            // refused now instead of going wrong when a call is answered.
            answer.error = g_variant_get_string(value, nullptr);
        } else if (k == kAnswerMessage && is("s")) {
            answer.message = g_variant_get_string(value, nullptr);
        } else if (k == kAnswerReply && g_variant_is_of_type(value, G_VARIANT_TYPE_TUPLE)) {
            answer.reply = share_variant(g_variant_ref(value));
        } else if (k == kAnswerCrash && is("b")) {
            answer.crash = g_variant_get_boolean(value);
        } else if (k == kAnswerLose && is("b")) {
            answer.lose = g_variant_get_boolean(value);
        } else if (k == kAnswerCount && is("u")) {
            script.remaining = g_variant_get_uint32(value);
        } else {
            g_autofree char *printed = g_variant_print(value, TRUE);
            g_variant_unref(value);
            return refuse("answer entry '" + k + "': " + printed +
                          " is unknown or of the wrong type");
        }
    }
    // Checked after the loop because the entries may come in any order.
    if (!answer.error.empty() && answer.reply)
        return refuse("an answer is an error or a reply, not both");
    if (!answer.message.empty() && answer.error.empty())
        return refuse("a message goes with an error");
    if (!answer.error.empty() && answer.message.empty())
        answer.message = "scripted error";

    g_autofree char *printed = g_variant_print(dict, TRUE);
    log("control: script %s %s %s", method, script.selector.empty() ? "*" : selector, printed);
    // Goes behind older scripts for the same method and selector, which are used up first.
    scripts_.push_back(std::move(script));
    g_dbus_method_invocation_return_value(invocation, nullptr);
}

void Service::control_flood(GVariant *parameters, GDBusMethodInvocation *invocation)
{
    const char *path = nullptr;
    const char *member = nullptr;
    g_autoptr(GVariant) boxed = nullptr;
    guint count = 0;
    gboolean spoofed = FALSE;
    const char *destination = nullptr;
    g_variant_get(parameters, "(&s&s@vub&s)", &path, &member, &boxed, &count, &spoofed,
                  &destination);
    // The body arrives boxed in a variant; the tuple inside becomes the arguments of the signal.
    g_autoptr(GVariant) body = g_variant_get_variant(boxed);
    auto refuse = [&](const char *name, const std::string &message) {
        g_dbus_method_invocation_return_dbus_error(invocation, name, message.c_str());
    };
    if (!g_variant_is_object_path(path) || !g_dbus_is_member_name(member) ||
        !g_variant_is_of_type(body, G_VARIANT_TYPE_TUPLE) ||
        (*destination && !g_dbus_is_name(destination)))
        return refuse(kControlInvalidArgsError,
                      "Flood needs an object path, a member name, a tuple and a bus name or ''");
    GError *error = nullptr;
    GDBusConnection *connection = nullptr;
    // A spoofed flood may name any object path. One from the buffer itself needs a live buffer,
    // whose own connection sends it.
    if (spoofed) {
        connection = spoofer(&error);
    } else if (Buffer *buffer = buffer_at(path)) {
        connection = buffer->link->connection.get();
    } else {
        return refuse(kControlUnknownBufferError, std::string("no buffer at '") + path + "'");
    }
    g_autofree char *printed = g_variant_print(body, TRUE);
    log("control: %s sends %u %s%s of %s to %s", spoofed ? "a spoofer" : "the buffer", count,
        member, printed, path, *destination ? destination : "everyone");
    // connection is null only when the spoofer could not connect, and error is then set. A count
    // of 0 sends nothing and still succeeds if the flush does.
    if (connection &&
        emit(connection, *destination ? destination : nullptr, path, member, body, count, &error))
        g_dbus_method_invocation_return_value(invocation, nullptr);
    else
        g_dbus_method_invocation_take_error(invocation, error);
}

bool Service::emit_error(GDBusConnection *connection, const char *destination,
                         const std::string &path, const std::string &message, GError **error)
{
    g_autoptr(GVariant) body = g_variant_ref_sink(g_variant_new("(s)", message.c_str()));
    return emit(connection, destination, path, kErrorSignal, body, 1, error);
}

// body must not be floating: the first signal would take a floating one over and free it, and the
// next round would use it again. A null destination makes a broadcast. The first failure ends the
// loop, with the earlier signals already handed to GDBus.
bool Service::emit(GDBusConnection *connection, const char *destination, const std::string &path,
                   const char *member, GVariant *body, guint count, GError **error)
{
    for (guint i = 0; i < count; ++i)
        if (!g_dbus_connection_emit_signal(connection, destination, path.c_str(), kBufferInterface,
                                           member, body, error))
            return false;
    // Blocks until the signals have been written out, so a caller that answers or closes next does
    // not leave them in the queue.
    return g_dbus_connection_flush_sync(connection, nullptr, error);
}

GDBusConnection *Service::spoofer(GError **error)
{
    // Made on first use and kept until leave, so spoofed signals share one unique name, which is
    // not that of a buffer's connection.
    if (!spoofer_)
        spoofer_ = connect(error);
    return spoofer_.get();
}

void Service::harass(const std::string &path, const std::string &caller)
{
    // Without this test a spoofer could be opened again after leave had closed it.
    if (leaving_)
        return;
    if (GDBusConnection *connection = spoofer(nullptr)) {
        const std::string message = "spoofed Error of " + path;
        // Sent to the caller alone and then to everyone, so a client meets the false signal both
        // as a direct message and as a broadcast.
        if (!caller.empty())
            emit_error(connection, caller.c_str(), path, message, nullptr);
        emit_error(connection, nullptr, path, message, nullptr);
    }
    // Looked up again, since the answer may have been to a Destroy. The spoofed signals above go
    // out even then.
    Buffer *buffer = buffer_at(path);
    if (!buffer)
        return;
    // Five bodies, twenty times each, make a hundred signals after one answer.
    for (const SignalBody &signal : hostile_signals())
        emit(buffer->link->connection.get(), nullptr, path, signal.member, signal.body.get(),
             kHostileSignalRepeats, nullptr);
}

GVariant *Service::calls_of(const std::string &member) const
{
    // The arguments go as an array of variants, one each: D-Bus has no
    // empty tuple to carry a call without arguments.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ussssavs)"));
    for (const auto &c : calls_) {
        // An empty member lists all calls.
        if (!member.empty() && c.member != member)
            continue;
        GVariantBuilder args;
        g_variant_builder_init(&args, G_VARIANT_TYPE("av"));
        for (gsize i = 0; i < g_variant_n_children(c.args.get()); ++i) {
            g_autoptr(GVariant) arg = g_variant_get_child_value(c.args.get(), i);
            g_variant_builder_add(&args, "v", arg);
        }
        // @av takes the finished array as a value. g_variant_builder_end returns it floating, and
        // the outer builder takes it over.
        g_variant_builder_add(&builder, "(ussss@avs)", c.seq, c.sender.c_str(), c.path.c_str(),
                              c.member.c_str(), c.signature.c_str(), g_variant_builder_end(&args),
                              c.outcome.c_str());
    }
    // The result is floating, for g_dbus_method_invocation_return_value to take over.
    return g_variant_new("(a(ussssavs))", &builder);
}

GVariant *Service::buffer_list() const
{
    // Listed in number order, as buffers_ is a sorted map. Destroyed and lost buffers no longer
    // appear.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(ussss)"));
    for (const auto &[number, b] : buffers_)
        g_variant_builder_add(&builder, "(ussss)", number, b->link->name.c_str(), b->path.c_str(),
                              b->type.c_str(), b->recording ? "recording" : "idle");
    return g_variant_new("(a(ussss))", &builder);
}

GVariant *Service::delivery_list() const
{
    // Listed oldest first, including the deliveries of buffers that are gone.
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(usstsss)"));
    for (const auto &d : deliveries_)
        g_variant_builder_add(&builder, "(usstsss)", d.buffer, d.path.c_str(), d.ending.c_str(),
                              d.start_us, d.target.c_str(), d.file.c_str(), d.error.c_str());
    return g_variant_new("(a(usstsss))", &builder);
}

// The service that a stop signal ends; none once it has gone.
Service *stop_target = nullptr;

gboolean on_stop_signal(gpointer)
{
    // GLib runs this from the main loop and not inside the signal handler, so leave may allocate
    // memory and block. The source stays installed, and a second signal finds leave with nothing
    // to do.
    if (stop_target)
        stop_target->leave("stopped by a signal");
    return G_SOURCE_CONTINUE;
}

} // namespace

int run_simulator(const SimulatorOptions &options)
{
    GMainLoop *loop = g_main_loop_new(nullptr, FALSE);
    // Kept when start fails; otherwise the exit status of the service replaces it.
    int status = 1;
    {
        // The inner block destroys the service before the loop is unreferenced, because its
        // destructor may still call g_main_loop_quit on it.
        Service service(options, loop);
        g_autoptr(GError) error = nullptr;
        // Handled from before the name is owned (a client may stop the
        // simulator as soon as it sees the owner) until the process ends:
        // removing the sources would restore the default action, and a
        // SIGTERM during shutdown would then kill the process.
        stop_target = &service;
        g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
        g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
        if (service.start(&error)) {
            // Returns once leave quits the loop. The reply to RequestName arrives in here too, so
            // a refused name also ends this way.
            g_main_loop_run(loop);
            status = service.exit_status();
        } else {
            fprintf(stderr, "quorvale-buffer-sim: cannot serve on %s: %s\n",
                    options.address.c_str(), error->message);
        }
        // Cleared before the service is destroyed, so the handler does not keep a dangling
        // pointer.
        stop_target = nullptr;
    }
    g_main_loop_unref(loop);
    return status;
}

} // namespace qv::sim
