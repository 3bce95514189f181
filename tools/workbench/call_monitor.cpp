#include "tools/workbench/call_monitor.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <glib-unix.h>
#include <glib.h>
#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>

#include <algorithm>
#include <chrono>
#include <vector>

#include "sim/protocol.h"
#include "tools/workbench/output.h"

namespace qv::workbench {

namespace {

// Arguments as text (strings quoted, a{ss} as {key: value}) or as JSON
// (a{ss} as an object); a value under a secret key is masked, and the user
// part of every URL.
std::string format_value(DBusMessageIter *it, bool json, const std::string &key = {});

std::string quoted(const std::string &text, bool json)
{
    return json ? json_string(text) : "\"" + text + "\"";
}

// Joins the values from the iterator's position to the end. An empty out marks the first value; a
// formatted string has at least its two quotes, so even an empty argument gets its separator.
std::string format_args(DBusMessageIter *it, bool json)
{
    std::string out;
    do {
        const int type = dbus_message_iter_get_arg_type(it);
        if (type == DBUS_TYPE_INVALID)
            break;
        out += (out.empty() ? "" : json ? "," : ", ") + format_value(it, json);
    } while (dbus_message_iter_next(it));
    return out;
}

std::string format_value(DBusMessageIter *it, bool json, const std::string &key)
{
    const int type = dbus_message_iter_get_arg_type(it);
    switch (type) {
    case DBUS_TYPE_STRING:
    case DBUS_TYPE_OBJECT_PATH: {
        const char *s = nullptr;
        dbus_message_iter_get_basic(it, &s);
        // Only a value inside a table has a key to be judged by; a plain argument or list element
        // goes through shown() instead.
        return quoted(key.empty() ? shown(s) : shown_value(key, s), json);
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
        // Both types are read into the same 32 bits, and the signed cast comes before the widening
        // to keep the sign: 0xFFFFFFFF prints as -1 for an INT32 and as 4294967295 for a UINT32.
        return std::to_string(type == DBUS_TYPE_INT32 ? static_cast<long long>(static_cast<dbus_int32_t>(v)) : v);
    }
    case DBUS_TYPE_BOOLEAN: {
        // libdbus writes a 32-bit dbus_bool_t here, so a C++ bool would be too small to receive
        // it.
        dbus_bool_t v = FALSE;
        dbus_message_iter_get_basic(it, &v);
        return v ? "true" : "false";
    }
    case DBUS_TYPE_ARRAY: {
        DBusMessageIter sub;
        dbus_message_iter_recurse(it, &sub);
        // The element type comes from the signature, not from the contents, so an empty table
        // still prints as {} and not as [].
        const bool dict = dbus_message_iter_get_element_type(it) == DBUS_TYPE_DICT_ENTRY;
        std::string out;
        while (dbus_message_iter_get_arg_type(&sub) != DBUS_TYPE_INVALID) {
            out += out.empty() ? "" : json ? "," : ", ";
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
                // The key goes along with the value, because the branch for strings needs it to
                // decide on masking.
                out += (json ? json_string(k) + ":" : k + ": ") + format_value(&entry, json, k);
            } else {
                out += format_value(&sub, json);
            }
            dbus_message_iter_next(&sub);
        }
        return dict ? "{" + out + "}" : "[" + out + "]";
    }
    default: {
        // Types without a case above, such as doubles or variants, show their signature in place
        // of the value: a double becomes <d>.
        char *signature = dbus_message_iter_get_signature(it);
        std::string out = std::string("<") + (signature ? signature : "?") + ">";
        dbus_free(signature);
        return json ? json_string(out) : out;
    }
    }
}

std::string arguments(DBusMessage *message, bool json)
{
    DBusMessageIter it;
    // False here means that the message has no arguments. JSON still needs a complete array then,
    // while the text form is just empty.
    if (!dbus_message_iter_init(message, &it))
        return json ? "[]" : "";
    const std::string args = format_args(&it, json);
    return json ? "[" + args + "]" : args;
}

// The string argument at index, or empty.
std::string string_argument(DBusMessage *message, int index)
{
    DBusMessageIter it;
    if (!dbus_message_iter_init(message, &it))
        return {};
    for (int i = 0; i < index; ++i)
        if (!dbus_message_iter_next(&it))
            return {};
    const int type = dbus_message_iter_get_arg_type(&it);
    // The type is checked before reading, since get_basic stores whatever the argument holds: an
    // integer written into s would later be used as a pointer.
    if (type != DBUS_TYPE_STRING && type != DBUS_TYPE_OBJECT_PATH)
        return {};
    const char *s = nullptr;
    dbus_message_iter_get_basic(&it, &s);
    return s ? s : "";
}

// The value of key in the a{ss} argument at index, or empty.
std::string table_entry(DBusMessage *message, int index, const char *key)
{
    DBusMessageIter it;
    if (!dbus_message_iter_init(message, &it))
        return {};
    for (int i = 0; i < index; ++i)
        if (!dbus_message_iter_next(&it))
            return {};
    // Checking the element type as well keeps a plain array from being taken for a table.
    if (dbus_message_iter_get_arg_type(&it) != DBUS_TYPE_ARRAY ||
        dbus_message_iter_get_element_type(&it) != DBUS_TYPE_DICT_ENTRY)
        return {};
    DBusMessageIter sub;
    dbus_message_iter_recurse(&it, &sub);
    for (; dbus_message_iter_get_arg_type(&sub) == DBUS_TYPE_DICT_ENTRY;
         dbus_message_iter_next(&sub)) {
        DBusMessageIter entry;
        dbus_message_iter_recurse(&sub, &entry);
        const char *k = nullptr;
        const char *v = nullptr;
        // Entries whose key or value is not a string are skipped, not treated as the end; the
        // first matching key wins.
        if (dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING)
            continue;
        dbus_message_iter_get_basic(&entry, &k);
        if (!dbus_message_iter_next(&entry) ||
            dbus_message_iter_get_arg_type(&entry) != DBUS_TYPE_STRING)
            continue;
        dbus_message_iter_get_basic(&entry, &v);
        if (g_strcmp0(k, key) == 0)
            return v ? v : "";
    }
    return {};
}

bool readable(int fd)
{
    // The zero timeout makes this a question, not a wait, and it takes nothing from the
    // descriptor.
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & POLLIN);
}

void close_pipe(int (&fds)[2])
{
    // Ends never opened are still -1 and are passed over, so this also serves a monitor whose
    // reader failed to start halfway.
    for (int &fd : fds)
        if (fd >= 0)
            close(std::exchange(fd, -1));
}

} // namespace

CallMonitor::CallMonitor(DBusConnection *connection, std::map<std::string, std::string> actions,
                         Listener listener)
    : connection_(connection), actions_(std::move(actions)), listener_(std::move(listener))
{
}

std::unique_ptr<CallMonitor> CallMonitor::start(const std::string &client,
                                                std::map<std::string, std::string> actions,
                                                Listener listener, std::string *error)
{
    // The monitor's connection is read from a thread of its own.
    dbus_threads_init_default();
    DBusError failure;
    dbus_error_init(&failure);
    DBusConnection *connection = dbus_bus_get_private(DBUS_BUS_SYSTEM, &failure);
    if (!connection) {
        *error = std::string("cannot connect a monitor: ") + failure.message;
        dbus_error_free(&failure);
        return nullptr;
    }
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    std::unique_ptr<CallMonitor> monitor(
        new CallMonitor(connection, std::move(actions), std::move(listener)));
    monitor->client_ = client;
    // Who owns the service's name now; NameOwnerChanged says it from then on.
    {
        DBusMessage *ask = dbus_message_new_method_call(
            DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, "GetNameOwner");
        const char *name = qv::sim::kServiceName;
        dbus_message_append_args(ask, DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        DBusMessage *owner = dbus_connection_send_with_reply_and_block(connection, ask, 5000,
                                                                       nullptr);
        dbus_message_unref(ask);
        if (owner) {
            monitor->service_owner_ = string_argument(owner, 0);
            dbus_message_unref(owner);
        }
    }

    const std::string rules[] = {
        std::string("type='method_call',interface='") + qv::sim::kFactoryInterface + "'",
        std::string("type='method_call',interface='") + qv::sim::kBufferInterface + "'",
        std::string("type='signal',interface='") + qv::sim::kBufferInterface + "'",
        // A buffer's connection leaving the bus: the buffer is gone.
        "type='signal',sender='org.freedesktop.DBus',member='NameOwnerChanged'",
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
    if (!monitor->start_reader(error))
        return nullptr;
    return monitor;
}

bool CallMonitor::start_reader(std::string *error)
{
    g_autoptr(GError) failure = nullptr;
    // Both ends of the wake pipe are nonblocking: the read end so that on_wake() can empty it and
    // return, the write end so that a full pipe never holds up the reader. When the socket is what
    // is lacking, failure stays null and the message has no detail.
    if (!dbus_connection_get_socket(connection_, &socket_) ||
        !g_unix_open_pipe(wake_, FD_CLOEXEC, &failure) ||
        !g_unix_open_pipe(stop_, FD_CLOEXEC, &failure) ||
        !g_unix_set_fd_nonblocking(wake_[0], TRUE, &failure) ||
        !g_unix_set_fd_nonblocking(wake_[1], TRUE, &failure)) {
        *error = std::string("cannot watch the monitor connection") +
                 (failure ? std::string(": ") + failure->message : std::string());
        return false;
    }
    wake_watch_.adopt(g_unix_fd_add(wake_[0], G_IO_IN, on_wake, this));
    // Signals are the main loop's (Ctrl-C): the reader starts with all blocked.
    sigset_t all, before;
    // A new thread inherits the signal mask of its creator, so the mask is changed just around the
    // thread's construction and then put back.
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    reader_ = std::thread([this] { read_loop(); });
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return true;
}

void CallMonitor::read_loop()
{
    // Only this thread touches the connection until it ends.
    for (;;) {
        // The wait has no time limit; a byte in the stop pipe is what lets the destructor end it.
        pollfd fds[2] = {{socket_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            break;
        // One stamp serves all messages of this round, taken before reading so that parsing and
        // queueing do not delay it.
        const gint64 now = g_get_monotonic_time();
        {
            // Set while the bytes are still in the socket. Between the read and the queueing
            // neither the socket nor queue_ shows them, and without this flag pass_on() would
            // believe that the reader had caught up.
            std::lock_guard lock(mutex_);
            reading_ = true;
        }
        // Reads only what is there, without dispatching; the messages are popped below. A hang-up
        // is noted but acted on only after the last messages are queued.
        const bool connected = dbus_connection_read_write(connection_, 0) &&
                               !(fds[0].revents & (POLLHUP | POLLERR | POLLNVAL));
        std::vector<Received> got;
        while (DBusMessage *message = dbus_connection_pop_message(connection_))
            got.push_back({message, now});
        {
            // Queueing and clearing reading_ happen under one lock, so pass_on() cannot see the
            // flag down and the messages absent.
            std::lock_guard lock(mutex_);
            for (Received &r : got)
                queue_.push_back(r);
            reading_ = false;
            ended_ = !connected;
        }
        changed_.notify_all();
        if (!got.empty()) {
            const char byte = 1;
            // A full pipe already wakes the main loop.
            (void)!write(wake_[1], &byte, 1);
        }
        if (!connected)
            break;
    }
    // Also reached after a stop or a failed poll. With ended_ set, pass_on() no longer waits for a
    // socket that nobody reads.
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
}

// Call with mutex_ held. The socket counts only while the reader runs, as unread data would
// otherwise cost pass_on() its full wait every time.
bool CallMonitor::reader_behind()
{
    return reading_ || (!ended_ && readable(socket_));
}

CallMonitor::~CallMonitor()
{
    // The reader is joined first, because it uses the pipes, the queue and the connection released
    // below. It is not joinable if start() failed before creating it.
    if (reader_.joinable()) {
        const char byte = 1;
        (void)!write(stop_[1], &byte, 1);
        reader_.join();
    }
    // The watch goes before its descriptor is closed, so the main loop never polls a closed or
    // reused one.
    wake_watch_.remove();
    // Messages still queued are released without being shown.
    for (Received &r : queue_)
        dbus_message_unref(r.message);
    close_pipe(wake_);
    close_pipe(stop_);
    // libdbus requires a private connection to be closed before its last reference is dropped.
    dbus_connection_close(connection_);
    dbus_connection_unref(connection_);
}

gboolean CallMonitor::on_wake(gint fd, GIOCondition, gpointer self)
{
    char bytes[64];
    // Several wake bytes may have piled up; they are all taken at once, as a single drain()
    // handles the whole queue.
    while (read(fd, bytes, sizeof bytes) > 0) {
    }
    static_cast<CallMonitor *>(self)->drain();
    return G_SOURCE_CONTINUE;
}

void CallMonitor::drain()
{
    // A listener that calls drain() again returns here at once, so later messages cannot be shown
    // in the middle of an earlier one.
    if (draining_)
        return;
    draining_ = true;
    pass_on();
    // A line printed now may be what a call or an answer led to, and the bus
    // may not yet have passed the monitor its copy: give it a moment, longer
    // while the plugin waits for an answer.
    pollfd p{socket_, POLLIN, 0};
    // Waits 1 ms, or 5 ms while calls_ holds an unanswered call, and returns sooner if data
    // arrives. The poll consumes nothing; reading stays with the reader.
    if (poll(&p, 1, calls_.empty() ? 1 : 5) > 0)
        pass_on();
    draining_ = false;
}

void CallMonitor::pass_on()
{
    std::deque<Received> taken;
    {
        std::unique_lock lock(mutex_);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        // New data in the socket does not signal changed_, only the reader does, so the condition
        // is looked at again at least every 2 ms until the deadline.
        while (reader_behind() && std::chrono::steady_clock::now() < deadline)
            changed_.wait_for(lock, std::chrono::milliseconds(2));
        // The queue is emptied in one swap and shown without the lock, so the reader can go on
        // stamping messages while the listener runs.
        taken.swap(queue_);
    }
    for (Received &r : taken) {
        try {
            show(r.message, r.at_us);
        } catch (...) {
            // A message the monitor cannot show is left out.
        }
        // Reached after an exception too, so the queue's reference is dropped exactly once.
        dbus_message_unref(r.message);
    }
}

std::vector<CallMonitor::Unanswered> CallMonitor::unanswered() const
{
    std::vector<Unanswered> out = given_up_;
    for (const auto &[key, call] : calls_)
        out.push_back({call.action, call.method, call.buffer, key.second, call.at_us, false});
    std::sort(out.begin(), out.end(),
              [](const Unanswered &a, const Unanswered &b) { return a.at_us < b.at_us; });
    return out;
}

std::string CallMonitor::action_of_path(const std::string &path) const
{
    auto it = buffers_.find(path);
    return it == buffers_.end() ? std::string() : it->second;
}

void CallMonitor::show(DBusMessage *message, gint64 at_us)
{
    const char *sender = dbus_message_get_sender(message);
    const char *member = dbus_message_get_member(message);
    const char *path = dbus_message_get_path(message);
    const char *interface = dbus_message_get_interface(message);
    const bool of_factory = g_strcmp0(interface, qv::sim::kFactoryInterface) == 0;
    const bool of_buffer = g_strcmp0(interface, qv::sim::kBufferInterface) == 0;
    BusEvent e;
    e.serial = dbus_message_get_serial(message);
    e.at_us = at_us;
    switch (dbus_message_get_type(message)) {
    case DBUS_MESSAGE_TYPE_METHOD_CALL: {
        if (!sender || !member || !(of_factory || of_buffer))
            return;
        e.kind = BusEvent::Kind::Call;
        e.method = member;
        e.path = path ? path : "";
        if (of_factory) {
            // Create and Validate carry the action's name in their table.
            auto it = actions_.find(table_entry(message, 1, "name"));
            if (it != actions_.end())
                e.action = it->second;
        } else {
            e.action = action_of_path(e.path);
            e.buffer = buffer_number(e.path);
        }
        // Only the plugin's answers are monitored.
        if (client_ == sender)
            calls_[{sender, e.serial}] =
                Call{e.method, e.path, e.action, e.buffer, at_us, interface ? interface : ""};
        break;
    }
    case DBUS_MESSAGE_TYPE_METHOD_RETURN:
    case DBUS_MESSAGE_TYPE_ERROR: {
        const char *destination = dbus_message_get_destination(message);
        if (!destination)
            return;
        e.reply_serial = dbus_message_get_reply_serial(message);
        auto it = calls_.find({destination, e.reply_serial});
        if (it == calls_.end())
            return;
        const Call call = it->second;
        calls_.erase(it);
        e.method = call.method;
        e.path = call.path;
        e.interface = call.interface;
        e.action = call.action;
        e.buffer = call.buffer;
        e.call_at_us = call.at_us;
        if (dbus_message_get_type(message) == DBUS_MESSAGE_TYPE_ERROR) {
            e.kind = BusEvent::Kind::Error;
            e.error_name = dbus_message_get_error_name(message);
            // The bus answers so when the service's end went without one.
            if (e.error_name == DBUS_ERROR_NO_REPLY && g_strcmp0(sender, DBUS_SERVICE_DBUS) == 0)
                given_up_.push_back(
                    {call.action, call.method, call.buffer, e.reply_serial, call.at_us, true});
        } else {
            e.kind = BusEvent::Kind::Reply;
            if (call.method == "Create") {
                // The new buffer is the action's from now on.
                const std::string buffer = string_argument(message, 1);
                if (!buffer.empty()) {
                    buffers_[buffer] = call.action;
                    owners_[string_argument(message, 0)] = buffer;
                    e.buffer = buffer_number(buffer);
                }
            }
        }
        break;
    }
    case DBUS_MESSAGE_TYPE_SIGNAL:
        e.kind = BusEvent::Kind::Signal;
        e.method = member ? member : "";
        e.path = path ? path : "";
        if (g_strcmp0(member, "NameOwnerChanged") == 0 &&
            g_strcmp0(interface, DBUS_INTERFACE_DBUS) == 0) {
            // (name, old owner, new owner): the service's name changing
            // hands, or a buffer's connection gone. The event stays the
            // bus daemon's; it names the buffer it is about.
            e.owner_of = string_argument(message, 0);
            e.new_owner = string_argument(message, 2);
            if (e.owner_of == qv::sim::kServiceName) {
                service_owner_ = e.new_owner;
            } else {
                auto owner = owners_.find(e.owner_of);
                if (owner == owners_.end() || !e.new_owner.empty())
                    return;
                e.action = action_of_path(owner->second);
                e.buffer = buffer_number(owner->second);
                owners_.erase(owner);
            }
        } else if (of_buffer) {
            e.action = action_of_path(e.path);
            e.buffer = buffer_number(e.path);
        } else {
            return;
        }
        break;
    default:
        return;
    }
    if (e.interface.empty())
        e.interface = interface ? interface : "";
    if (const char *signature = dbus_message_get_signature(message))
        e.signature = signature;
    e.arguments = arguments(message, false);
    e.arguments_json = arguments(message, true);
    if (listener_)
        listener_(e);
}

} // namespace qv::workbench
