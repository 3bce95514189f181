// Status records carried through to the Create that marshals a share's
// upload URL: plugin_create for a share, the storage manager's status events
// with flags and path from the input, the tracker's upload URL handed to the
// instance's storage callback, then Create with the client parameter table
// sent to a name that nobody owns, so that what passes the
// UTF-8 check is really marshalled (libdbus aborts on invalid UTF-8).
//
//   [share]       share_id=..., storage_id=..., upload_path=..., buffertype=...
//   [parameters]  more action parameters
//   [status]      path=... (no line: NULL path), storage_id=... (default the
//                 share's), and the flags not_writable, available (default 1),
//                 abort_flag_a, halt_flag_a, halt_flag_b, abort_flag_b,
//                 release_requested, abort_flag_c as 0/1; one event each
//
// Checked: the upload URL is "file://<path>/<upload path>/" from the first
// status with a path, and is never replaced; a table or buffer type that is
// not valid UTF-8 is refused before Create with code 4 and a valid UTF-8
// message; everything else is sent; a problem reaches the host as a START
// failure.
#include <dbus/dbus-glib-lowlevel.h>

#include <cstring>
#include <string>
#include <vector>

#include "buffer/bus_call.h"
#include "buffer/service.h"
#include "fuzz/support/fuzz_process.h"
#include "fuzz/support/host_reports.h"
#include "fuzz/support/text_input.h"
#include "kit/host_records.h"
#include "platform/storage_manager/storage_manager_control.h"
#include "plugin/instance.h"
#include "base/utf8_text.h"
#include "tests/support/interpose.h"

namespace {

using namespace qv::fuzz;
namespace sm = qv::standin::storage_manager;


// As a C string: the code under test sees a value only up to its first NUL.
std::string or_default(const Section *s, const char *key, const char *fallback)
{
    const char *v = s ? s->get(key) : nullptr;
    return v ? v : fallback;
}

sm::StatusFlags status_of(const Section &s, const std::string &storage_id)
{
    sm::StatusFlags f;
    f.storage_id = or_default(&s, "storage_id", storage_id.c_str());
    if (const char *path = s.get("path"))
        f.path = path;
    auto flag = [&s](const char *key, bool fallback) { return s.number(key, fallback) != 0; };
    f.not_writable = flag("not_writable", false);
    f.available = flag("available", true);
    f.abort_flag_a = flag("abort_flag_a", false);
    f.halt_flag_a = flag("halt_flag_a", false);
    f.halt_flag_b = flag("halt_flag_b", false);
    f.abort_flag_b = flag("abort_flag_b", false);
    f.release_requested = flag("release_requested", false);
    f.abort_flag_c = flag("abort_flag_c", false);
    return f;
}

bool settled()
{
    return sm::queued_events() == 0 && sm::pending_replies().empty();
}

DBusConnection *bus()
{
    static DBusGConnection *connection = dbus_g_bus_get(DBUS_BUS_SYSTEM, nullptr);
    return dbus_g_connection_get_connection(connection);
}

// Create as the reconnect tick sends it, to a name nobody owns.
bool create(PluginInstance *inst, GHashTable *table, GError **error)
{
    qv::UniqueMessage message =
        qv::buffer::create_message(unowned_name(), inst->buffer_type.get(), table, error);
    if (!message)
        return false;
    return qv::buffer::call_blocking(bus(), message.get(), qv::buffer::kCallTimeoutMs, error, 2) !=
           nullptr;
}

int create_calls()
{
    int n = 0;
    for (const auto &c : qv::test::call_records())
        n += c.member == "Create";
    return n;
}

void check_create(PluginInstance *inst)
{
    GHashTable *table = inst->client_params.get();
    const bool sendable = is_utf8(inst->buffer_type.get()) && table_is_utf8(table);
    const int calls_before = create_calls();
    GError *error = nullptr;
    const bool ok = create(inst, table, &error);
    QV_FUZZ_CHECK(!ok && error, "Create to a name nobody owns succeeded");
    if (sendable) {
        QV_FUZZ_CHECK(create_calls() == calls_before + 1, "a valid table was not sent");
        QV_FUZZ_CHECK(error->domain == DBUS_GERROR, "a valid table was refused: %s", error->message);
    } else {
        QV_FUZZ_CHECK(create_calls() == calls_before, "a table that is not valid UTF-8 was sent");
        QV_FUZZ_CHECK(error->domain == action_error_domain() && error->code == qv::kCommandFailed,
                      "a refused table: not code 4 in the action domain");
        QV_FUZZ_CHECK(is_utf8(error->message), "the refusal's message is not valid UTF-8");
    }
    g_error_free(error);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    begin_input();
    reports.clear();
    const TextInput in(data, size);
    const Section *share = in.first("share");
    const std::string share_id = or_default(share, "share_id", "share1");
    const std::string storage_id = or_default(share, "storage_id", "disk1");
    const char *upload_path = share ? share->get("upload_path") : nullptr;
    sm::add_share(share_id, storage_id, g_get_tmp_dir());

    qv::kit::UniqueConfig config =
        qv::kit::config_node(or_default(share, "buffertype", "Storage").c_str());
    qv::UniqueTable parameters = host_table(in.first("parameters"));
    g_hash_table_insert(parameters.get(), g_strdup("share_id"), g_strdup(share_id.c_str()));
    if (upload_path)
        g_hash_table_insert(parameters.get(), g_strdup("upload_path"), g_strdup(upload_path));
    else
        g_hash_table_remove(parameters.get(), "upload_path");
    g_hash_table_remove(parameters.get(), "storage_id");
    qv::UniqueTable setup = host_table(nullptr);
    g_hash_table_insert(setup.get(), g_strdup("SETUP_PARAMETER_ACTION_TYPE"), g_strdup("continuous"));

    GError *error = nullptr;
    UniqueInstance inst(plugin_create(
        config.get(), parameters.get(), setup.get(), nullptr, nullptr, on_report, nullptr, &error));
    if (!inst) {
        QV_FUZZ_CHECK(error && is_utf8(error->message), "creation failed without a clear error");
        g_error_free(error);
        return 0;
    }
    if (!inst->storage) {
        // Only a share id that is empty as a C string gives no tracker.
        QV_FUZZ_CHECK(share_id.empty(), "a share without a tracker");
        check_create(inst.get());
        return 0;
    }
    GHashTable *table = inst->client_params.get();
    g_autofree char *given_url = g_strdup(static_cast<const char *>(g_hash_table_lookup(table, "upload_url")));

    // An FTP or SFTP target takes "upload_path" into its URL first.
    const std::string tracker_path =
        upload_path && !strstr(inst->buffer_type.get(), "FTP") ? upload_path : "";
    std::optional<std::string> expected;
    for (const Section *s : in.all("status")) {
        const sm::StatusFlags flags = status_of(*s, storage_id);
        // Only events for the share's storage reach the tracker; a path is
        // a C string in the record.
        if (!expected && flags.path && flags.storage_id == storage_id)
            expected = "file://" + std::string(flags.path->c_str()) + "/" + tracker_path + "/";
        sm::emit_status(flags);
        run_until(settled, 5000);
        QV_FUZZ_CHECK(settled(), "the storage manager did not settle");
    }
    const char *url = static_cast<const char *>(g_hash_table_lookup(table, "upload_url"));
    if (expected)
        QV_FUZZ_CHECK(url && *expected == url, "upload URL \"%s\", expected \"%s\"",
                      qv::escape_invalid_utf8(url).c_str(), qv::escape_invalid_utf8(expected->c_str()).c_str());
    else
        QV_FUZZ_CHECK(g_strcmp0(url, given_url) == 0, "an upload URL without a status path");
    for (const Report &r : reports)
        QV_FUZZ_CHECK(r.command == qv::START && r.failed, "a storage event reported other than a START failure");

    check_create(inst.get());
    inst.reset();
    run_until(settled, 5000);
    drain();
    return 0;
}
