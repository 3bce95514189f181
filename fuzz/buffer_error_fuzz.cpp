// The buffer's "Error" signal: on_buffer_error on an instance record built
// from its fields, with the last command and the pending commands set by the
// input, and a completion callback that records what reaches the host.
//
//   [instance]  last_command=START (a name or 0..5), pending=START,STOP,
//               buffer=unowned (a buffer proxy for a name nobody owns;
//               otherwise none)
//   [signal]    message=...; one "Error" per line, in order (a line
//               "message" without "=" is a NULL message)
//
// Checked: "RESET cancelled." while START was last, and anything while INIT
// was last, reach the host not at all; every other message reaches it
// unchanged, byte for byte, as a failure of the last command in the action
// domain with code 4, exactly once per signal; the instance ends not broken
// and, once no command is pending, without a buffer.
#include <cstdlib>
#include <string>
#include <vector>

#include "plugin/buffer_connection.h"
#include "buffer/service.h"
#include "fuzz/support/fuzz_process.h"
#include "fuzz/support/host_reports.h"
#include "fuzz/support/text_input.h"
#include "plugin/instance.h"

namespace {

using namespace qv::fuzz;

CommandId command_of(const char *text)
{
    for (CommandId c = 0; c < qv::kCommandCount; ++c)
        if (g_strcmp0(text, qv::command_name(c)) == 0)
            return c;
    const long n = text ? strtol(text, nullptr, 10) % qv::kCommandCount : 0;
    return static_cast<CommandId>(n < 0 ? n + qv::kCommandCount : n);
}

UniqueInstance instance_of(const Section *settings)
{
    UniqueInstance inst(new PluginInstance());
    inst->callback = on_report;
    inst->client_params = qv::new_string_table();
    if (!settings)
        return inst;
    inst->last_command = command_of(settings->get("last_command"));
    if (const char *pending = settings->get("pending")) {
        g_auto(GStrv) names = g_strsplit(pending, ",", -1);
        for (char **n = names; *n; ++n) {
            const CommandId c = command_of(*n);
            if (!inst->ledger.pending(c))
                inst->ledger.begin(c);
        }
    }
    if (g_strcmp0(settings->get("buffer"), "unowned") == 0) {
        GError *error = nullptr;
        inst->bus.reset(dbus_g_bus_get(DBUS_BUS_SYSTEM, &error));
        QV_FUZZ_CHECK(inst->bus, "no system bus");
        connect_unowned(inst.get(), "/com/vexa/Streamer/Buffer/1");
    }
    return inst;
}

void signal_once(PluginInstance *inst, const char *message)
{
    const CommandId last = inst->last_command;
    const size_t before = reports.size();
    const gint32 pending_before = inst->ledger.pending_count();
    const size_t warnings_before = warnings().size();

    qv::on_buffer_error(inst, message);

    const bool ignored = last == qv::INIT || (last == qv::START && g_strcmp0(message, "RESET cancelled.") == 0);
    if (ignored) {
        QV_FUZZ_CHECK(reports.size() == before, "an ignored Error reached the host");
        QV_FUZZ_CHECK(warnings().size() == warnings_before + 1, "an ignored Error was not logged");
        return;
    }
    QV_FUZZ_CHECK(reports.size() == before + 1, "an Error gave %zu reports", reports.size() - before);
    const Report &r = reports.back();
    QV_FUZZ_CHECK(r.command == last, "an Error reported %d, not the last command %d", r.command, last);
    QV_FUZZ_CHECK(r.failed && r.domain == action_error_domain() && r.code == qv::kCommandFailed,
                  "an Error is not a failure of code 4 in the action domain");
    const std::string expected = message ? message : "";
    QV_FUZZ_CHECK(r.message == expected, "the message changed on its way to the host");
    QV_FUZZ_CHECK(inst->ledger.pending_count() == pending_before, "an Error changed the ledger");
    if (inst->ledger.pending_count() == 0)
        QV_FUZZ_CHECK(!inst->buffer && !inst->ledger.broken(),
                      "an Error with nothing pending left the buffer up or the instance broken");
    else
        QV_FUZZ_CHECK(inst->ledger.broken(), "an Error with commands pending did not mark the instance broken");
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
    auto inst = instance_of(in.first("instance"));
    for (const Section *s : in.all("signal"))
        for (const Entry &e : s->entries)
            if (e.key == "message")
                signal_once(inst.get(), e.value ? e.value->c_str() : nullptr);
    inst.reset();
    drain();
    return 0;
}
