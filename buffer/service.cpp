/*
 * Builds and checks the calls to the buffer service's factory, and checks what comes back.
 * create_message only builds a message for its caller to send, while validate resolves the
 * service's owner, sends and waits for the answer. read_created and check_buffer_owner vet the
 * address a Create was answered with, before it is used as a destination. Failures found locally
 * carry the action domain and kNotSent, which sets them apart from the remote errors that
 * is_remote_error recognises.
 */
#include "buffer/service.h"

#include <dbus/dbus.h>

#include "base/errors.h"
#include "base/utf8_text.h"
#include "buffer/bus_call.h"
#include "buffer/bus.h"

namespace qv::buffer {

namespace {

// The code of a call refused before it went out; the message says why.
constexpr gint kNotSent = kCommandFailed;

bool check_call(const char *buffer_type, GHashTable *params, GError **error)
{
    return check_string_utf8("buffer type", buffer_type, kNotSent, error) &&
           check_table_utf8(params, kNotSent, error);
}

} // namespace

namespace {

bool check_buffer_address(const char *name, const char *path, GError **error)
{
    DBusError derror;
    dbus_error_init(&derror);
    const char *what = nullptr;
    const char *text = nullptr;
    // The path is only looked at once the name has passed, so derror is filled at most once and
    // describes the part named in what. A null string never reaches libdbus and leaves derror
    // unset, hence the "missing" below.
    if (!name || !dbus_validate_bus_name(name, &derror)) {
        what = "bus name";
        text = name;
    } else if (!path || !dbus_validate_path(path, &derror)) {
        what = "object path";
        text = path;
    }
    if (!what)
        return true;
    g_set_error(error, action_error_domain(), kNotSent, "invalid %s \"%s\": %s", what,
                log_text(text).c_str(),
                log_text(derror.message ? derror.message : "missing").c_str());
    dbus_error_free(&derror);
    return false;
}

} // namespace

bool read_created(DBusMessage *reply, std::string &bus_name, std::string &object_path,
                  GError **error)
{
    const char *results[2] = {};
    if (!read_reply(reply, 2, results, error) ||
        !check_buffer_address(results[0], results[1], error))
        return false;
    // Both outputs are written only after both strings have passed, so a failure leaves the
    // caller's values as they were.
    bus_name = results[0];
    object_path = results[1];
    return true;
}

namespace {

// A factory call with the buffer type and a table. NULL with error set when
// the arguments cannot be sent.
UniqueMessage factory_call(const char *owner, const char *method, const char *buffer_type,
                           GHashTable *params, GError **error)
{
    // The check has to come before marshalling, since libdbus does not accept strings that are not
    // valid UTF-8.
    if (!check_call(buffer_type, params, error))
        return nullptr;
    UniqueMessage message = method_call(owner, kFactoryPath, kFactoryInterface, method);
    // A D-Bus string cannot be null, so a missing type is sent as an empty string.
    append_string(message.get(), buffer_type ? buffer_type : "");
    append_string_table(message.get(), params);
    return message;
}

} // namespace

bool check_buffer_owner(DBusConnection *connection, const std::string &name,
                        const std::string &owner, GError **error)
{
    // This is null until the connection has registered with the bus, and comparing a std::string
    // with null is undefined, hence the test of self below.
    const char *self = dbus_bus_get_unique_name(connection);
    const char *what = nullptr;
    if (owner == DBUS_SERVICE_DBUS)
        what = "the bus itself";
    else if (self && owner == self)
        what = "this connection";
    if (!what)
        return true;
    g_set_error(error, action_error_domain(), kNotSent, "bus name \"%s\" is %s",
                log_text(name.c_str()).c_str(), what);
    return false;
}

UniqueMessage create_message(const char *owner, const char *buffer_type, GHashTable *params,
                             GError **error)
{
    return factory_call(owner, "Create", buffer_type, params, error);
}

bool validate(DBusConnection *connection, const char *buffer_type, GHashTable *params,
              GError **error)
{
    std::string owner;
    if (!name_owner(connection, kServiceName, owner, error))
        return false;
    // Addressed to the unique name just resolved rather than the service name, so the call cannot
    // reach a successor that takes the name over in between.
    UniqueMessage message = factory_call(owner.c_str(), "Validate", buffer_type, params, error);
    // On the connection's reply budget, as every call to the service.
    return message &&
           Bus::of(connection)->call_counted(message.get(), owner, kCallTimeoutMs, error);
}

bool is_remote_error(const GError *error)
{
    return error && error->domain == DBUS_GERROR && error->code == DBUS_GERROR_REMOTE_EXCEPTION;
}

bool is_remote_error(const GError *error, const char *name)
{
    // The domain and code are tested first because only a remote exception carries a D-Bus error
    // name. The cast is there because dbus-glib takes a non-const pointer.
    return is_remote_error(error) && dbus_g_error_has_name(const_cast<GError *>(error), name);
}

} // namespace qv::buffer
