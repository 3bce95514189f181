/*
 * Owns the simulator and the scratch directory it uses as storage root, and works out when the
 * process has come to rest. start_service must run first: the accessors dereference pointers that
 * only it fills. settle repeats a drain, a request to the simulator and a round trip on the bus
 * until nothing new turns up, then has the host check its instances.
 */
#include "fuzz/support/lifecycle_service.h"

#include <dbus/dbus.h>
#include <dbus/dbus-glib-lowlevel.h>
#include <glib/gstdio.h>

#include <cstdlib>
#include <memory>

#include "fuzz/support/fuzz_process.h"
#include "fuzz/support/lifecycle_host.h"
#include "platform/storage_manager/storage_manager_control.h"
#include "base/unique.h"
#include "tests/support/interpose.h"
#include "tests/support/temp_dir.h"

namespace qv::fuzz::lifecycle {

namespace sm = qv::standin::storage_manager;

namespace {

struct Process {
    std::unique_ptr<qv::test::TempDir> work;
    std::unique_ptr<qv::sim::Simulator> sim;
};

Process &process()
{
    static Process *p = new Process(); // lives past static destructors
    return *p;
}

void at_exit()
{
    Process &p = process();
    // The simulator goes first, since its storage root is the directory that work holds.
    p.sim.reset();
    p.work.reset();
}

void on_round_trip(DBusPendingCall *, void *flag)
{
    *static_cast<bool *>(flag) = true;
}

using qv::UniqueBus;
using qv::UniqueMessage;
using qv::UniquePendingCall;

// A call to the bus daemon on the plugin's own connection, waited for in the
// main loop: whatever reached that connection before its answer has been
// dispatched when it returns.
void bus_round_trip()
{
    UniqueBus bus(dbus_g_bus_get(DBUS_BUS_SYSTEM, nullptr));
    DBusConnection *c = dbus_g_connection_get_connection(bus.get());
    UniqueMessage m(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                 DBUS_INTERFACE_DBUS, "GetId"));
    DBusPendingCall *sent = nullptr;
    if (!dbus_connection_send_with_reply(c, m.get(), &sent, -1) || !sent)
        return;
    UniquePendingCall pending(sent);
    bool done = false;
    dbus_pending_call_set_notify(pending.get(), on_round_trip, &done, nullptr);
    // A reply that arrived before the notify was set would not trigger it.
    if (dbus_pending_call_get_completed(pending.get()))
        done = true;
    run_until([&done] { return done; }, 2000);
    // After a timeout the reply could still come and write to done, which dies with this frame.
    dbus_pending_call_cancel(pending.get());
}

// What the plugin has done so far: calls sent, reports, storage manager
// calls and warnings. A reconnect tick that finds nothing to do adds none.
size_t activity()
{
    size_t n = qv::test::call_records().size() + sm::calls().size() + warnings().size();
    for (const auto &r : host().records())
        n += r->reports.size();
    return n;
}

} // namespace

void start_service()
{
    Process &p = process();
    p.work = std::make_unique<qv::test::TempDir>("qv-fuzz-lifecycle-XXXXXX");
    if (!g_getenv("QV_SIM_BINARY"))
        g_setenv("QV_SIM_BINARY", QV_FUZZ_SIM_BINARY, TRUE);
    qv::sim::Options options;
    options.quiet = g_getenv("QV_FUZZ_VERBOSE") == nullptr;
    options.storage_root = p.work->path();
    p.sim = std::make_unique<qv::sim::Simulator>(options);
    // Process is never deleted, so without this handler neither member would be released at a
    // normal exit.
    atexit(at_exit);
}

qv::sim::Simulator &sim()
{
    return *process().sim;
}

const std::string &work_dir()
{
    return process().work->path();
}

void empty_work_dir()
{
    qv::test::TempDir::remove_tree(work_dir());
    g_mkdir(work_dir().c_str(), 0700);
}

void settle()
{
    int idle_rounds = 0;
    // Rest is an empty main context, or two rounds in a row without new activity, which covers a
    // timer that keeps firing. Activity counts of 12, 15, 15, 15 give idle_rounds 0, 1, 2 and end
    // the loop; 20 rounds end it regardless.
    for (int round = 0; round < 20 && idle_rounds < 2; ++round) {
        const size_t before = activity();
        drain();
        try {
            (void)sim().buffers();
        } catch (const qv::sim::Error &e) {
            fail("the simulator does not answer: %s", e.what());
        }
        bus_round_trip();
        if (!g_main_context_pending(nullptr))
            break;
        idle_rounds = activity() == before ? idle_rounds + 1 : 0;
    }
    host().check_sequence_point();
}

// An Error from the simulator passes to the caller here, while settle turns it into fail.
std::set<guint> live_buffers()
{
    std::set<guint> out;
    for (const auto &b : sim().buffers())
        out.insert(b.number);
    return out;
}

} // namespace qv::fuzz::lifecycle
