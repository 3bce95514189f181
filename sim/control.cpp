// The control interface: scripts, releases, signals and losses on request,
// and what the simulator received and delivered.
#include "sim/service.h"

#include <algorithm>

#include "sim/protocol.h"

namespace qv::sim {

namespace {

const std::vector<std::string> kFactoryMethods = {"Create", "Validate"};
const std::vector<std::string> kBufferMethods = {"PlayAt", "Reset", "Halt", "Abort", "Destroy"};

bool is_one_of(const std::vector<std::string> &names, const std::string &name)
{
    return std::find(names.begin(), names.end(), name) != names.end();
}

} // namespace

// The control interface. Calls and deliveries are read back in order, the
// last CallLog::kKept of each; arguments are masked. CallCounts counts every
// call received.
const char kControlXml[] = R"xml(<node>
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
    <method name="CallCounts">
      <arg name="counts" type="a{st}" direction="out"/>
    </method>
    <method name="Buffers">
      <arg name="buffers" type="a(usssss)" direction="out"/>
    </method>
    <method name="Deliveries">
      <arg name="deliveries" type="a(usstssss)" direction="out"/>
    </method>
  </interface>
</node>)xml";

void Service::on_control_call(GDBusConnection *, const char *, const char *, const char *,
                              const char *method, GVariant *parameters,
                              GDBusMethodInvocation *invocation, gpointer data)
{
    auto *self = static_cast<Service *>(data);
    const std::string m = method;
    auto refuse = [&](const char *name, const std::string &message) {
        g_dbus_method_invocation_return_dbus_error(invocation, name, message.c_str());
    };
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
        auto it = self->pending_.find(seq);
        if (seq != 0 && (it == self->pending_.end() || !it->second->held)) {
            refuse(kControlNotHeldError, "call #" + std::to_string(seq) + " is not held");
            return;
        }
        self->log("control: release %s", seq ? ("#" + std::to_string(seq)).c_str() : "all");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", self->release(seq)));
    } else if (m == "EmitError") {
        Buffer *buffer = buffer_arg();
        if (!buffer)
            return;
        const char *message = nullptr;
        g_variant_get_child(parameters, 1, "&s", &message);
        self->log("control: buffer %u emits Error '%s'", buffer->number, message);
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
        const std::string name = buffer->link->name;
        self->close_link(buffer->link, "lost on request");
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", name.c_str()));
    } else if (m == "Flood") {
        self->control_flood(parameters, invocation);
    } else if (m == "LeaveBus") {
        g_dbus_method_invocation_return_value(invocation, nullptr);
        self->leave("asked to leave the bus");
    } else if (m == "Calls") {
        const char *member = nullptr;
        g_variant_get(parameters, "(&s)", &member);
        g_dbus_method_invocation_return_value(invocation, self->log_.calls_of(member));
    } else if (m == "CallCounts") {
        g_dbus_method_invocation_return_value(invocation, self->log_.counts());
    } else if (m == "Buffers") {
        g_dbus_method_invocation_return_value(invocation, self->buffer_list());
    } else {
        g_dbus_method_invocation_return_value(invocation, self->log_.deliveries());
    }
}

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

    Script script{method, selector, {}, 0};
    if (is_one_of(kFactoryMethods, method)) {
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
    if (!answer.error.empty() && answer.reply)
        return refuse("an answer is an error or a reply, not both");
    if (!answer.message.empty() && answer.error.empty())
        return refuse("a message goes with an error");
    if (!answer.error.empty() && answer.message.empty())
        answer.message = "scripted error";

    g_autofree char *printed = g_variant_print(dict, TRUE);
    log("control: script %s %s %s", method, script.selector.empty() ? "*" : selector, printed);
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

bool Service::emit(GDBusConnection *connection, const char *destination, const std::string &path,
                   const char *member, GVariant *body, guint count, GError **error)
{
    for (guint i = 0; i < count; ++i)
        if (!g_dbus_connection_emit_signal(connection, destination, path.c_str(), kBufferInterface,
                                           member, body, error))
            return false;
    return g_dbus_connection_flush_sync(connection, nullptr, error);
}

GDBusConnection *Service::spoofer(GError **error)
{
    if (!spoofer_)
        spoofer_ = connect(error);
    return spoofer_.get();
}

GVariant *Service::buffer_list() const
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a(usssss)"));
    for (const auto &[number, b] : buffers_)
        g_variant_builder_add(&builder, "(usssss)", number, b->link->name.c_str(), b->path.c_str(),
                              b->type.c_str(), b->recording ? "recording" : "idle",
                              b->creator.c_str());
    return g_variant_new("(a(usssss))", &builder);
}

} // namespace qv::sim
