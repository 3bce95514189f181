// The service's own calls: the factory's Create and Validate, the buffers'
// methods, and the scripts that answer them otherwise.
#include "sim/service.h"

#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "sim/masking.h"
#include "sim/protocol.h"

namespace qv::sim {

void Service::on_service_call(GDBusConnection *, const char *sender, const char *, const char *,
                              const char *, GVariant *parameters, GDBusMethodInvocation *invocation,
                              gpointer self)
{
    static_cast<Service *>(self)->take_call(sender, parameters, InvocationPtr(invocation));
}

void Service::take_call(const char *sender, GVariant *parameters, InvocationPtr invocation)
{
    const std::string path = g_dbus_method_invocation_get_object_path(invocation.get());
    const std::string member = g_dbus_method_invocation_get_method_name(invocation.get());
    const char *signature =
        g_dbus_message_get_signature(g_dbus_method_invocation_get_message(invocation.get()));
    Variant args = share_variant(mask_variant(parameters));
    const guint seq =
        log_.add_call(sender ? sender : "", path, member, signature ? signature : "", args);
    if (!options_.quiet) {
        g_autofree char *printed = g_variant_print(args.get(), TRUE);
        log("#%u %s %s %s %s", seq, sender ? sender : "-", path.c_str(), member.c_str(), printed);
    }

    std::optional<Answer> scripted = take_script(member, path);
    if (!scripted && member == "Create")
        scripted = hostile_create();
    Answer answer = scripted.value_or(Answer{});
    if (answer.crash)
        return crash(seq);
    if (answer.lose)
        return lose(seq, std::move(invocation));
    const bool held = answer.hold;
    if (held || answer.delay_ms)
        defer(seq, std::move(invocation), std::move(answer), held);
    else
        respond(seq, std::move(invocation), answer);
}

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
    pending_[seq] = std::move(pending);
}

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
    auto node = self->pending_.extract(pending->seq);
    std::unique_ptr<Pending> owned = std::move(node.mapped());
    g_source_unref(owned->timer); // the source ends as this callback returns
    owned->timer = nullptr;
    self->respond(owned->seq, std::move(owned->invocation), owned->answer);
    return G_SOURCE_REMOVE;
}

guint Service::release(guint seq)
{
    std::vector<guint> held;
    for (const auto &[s, pending] : pending_)
        if (pending->held && (seq == 0 || s == seq))
            held.push_back(s);
    for (guint s : held) {
        Pending &pending = *pending_.at(s);
        pending.held = false;
        if (pending.answer.delay_ms) {
            arm_delay(pending);
            continue;
        }
        auto node = pending_.extract(s);
        respond(s, std::move(node.mapped()->invocation), node.mapped()->answer);
    }
    return static_cast<guint>(held.size());
}

void Service::crash(guint seq)
{
    log("#%u: the simulator crashes, as scripted", seq);
    fflush(stderr);
    kill(getpid(), SIGKILL);
}

void Service::lose(guint seq, InvocationPtr invocation)
{
    const std::string path = g_dbus_method_invocation_get_object_path(invocation.get());
    set_outcome(seq, "dropped");
    invocation.reset();
    if (path == kFactoryPath) {
        leave("the factory's connection is lost, as scripted");
    } else if (Buffer *buffer = buffer_at(path)) {
        close_link(buffer->link, "lost with a call in flight, as scripted");
    }
}

void Service::respond(guint seq, InvocationPtr invocation, const Answer &answer)
{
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
    g_dbus_method_invocation_return_value(invocation.release(), body);
    set_outcome(seq, "replied");
}

void Service::fail(guint seq, InvocationPtr invocation, const std::string &name,
                   const std::string &message)
{
    g_dbus_method_invocation_return_dbus_error(invocation.release(), name.c_str(), message.c_str());
    set_outcome(seq, "error " + name);
}

Buffer *Service::buffer_at(const std::string &path)
{
    const std::string prefix = kBufferPathPrefix;
    if (path.compare(0, prefix.size(), prefix) != 0)
        return nullptr;
    const guint64 number = g_ascii_strtoull(path.c_str() + prefix.size(), nullptr, 10);
    auto it = buffers_.find(static_cast<guint>(number));
    return it == buffers_.end() || it->second->path != path ? nullptr : it->second.get();
}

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
    g_variant_get(parameters, "(&s@a{ss})", &type, &dict);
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
    const Table table = table_from_variant(dict);
    if (auto it = table.find("name"); it != table.end())
        buffer->creator = it->second;
    log("#%u buffer %u at %s on %s", seq, buffer->number, buffer->path.c_str(),
        buffer->link->name.c_str());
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
        buffer.recording = false;
        reply(seq, std::move(invocation), nullptr);
    } else { // Destroy
        reply(seq, std::move(invocation), nullptr);
        remove_buffer(buffer.number);
    }
}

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
    const guint number = next_buffer_++;
    const std::string path = kBufferPathPrefix + std::to_string(number);
    g_autoptr(GError) failure = nullptr;
    const guint registration = g_dbus_connection_register_object(
        link->connection.get(), path.c_str(),
        g_dbus_node_info_lookup_interface(service_info_, kBufferInterface), &vtable, this, nullptr,
        &failure);
    if (!registration) {
        *error = std::string("cannot serve the buffer: ") + failure->message;
        return nullptr;
    }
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
    buffer.recording = false;
    const Target &target = buffer.target;
    DeliveryEntry record{buffer.number, buffer.path, ending, buffer.clip.start_us};
    record.creator = buffer.creator;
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
    std::string error = record.error;
    log_.add_delivery(std::move(record));
    return error;
}

void Service::remove_buffer(guint number)
{
    auto node = buffers_.extract(number);
    Buffer &buffer = *node.mapped();
    g_dbus_connection_unregister_object(buffer.link->connection.get(), buffer.registration);
    if (--buffer.link->buffers == 0)
        close_link(buffer.link, "its last buffer is gone");
}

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
    g_signal_handler_disconnect(connection, link->closed_handler);
    g_dbus_connection_flush_sync(connection, nullptr, nullptr);
    g_dbus_connection_close_sync(connection, nullptr, nullptr);
    links_.remove_if([&](const std::unique_ptr<Link> &l) { return l.get() == link; });
}

void Service::on_link_closed(GDBusConnection *, gboolean, GError *, gpointer data)
{
    auto *link = static_cast<Link *>(data);
    link->service->close_link(link, "the bus closed the connection");
}

} // namespace qv::sim
