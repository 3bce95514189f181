// Long runs of the plugin's life cycles against the simulated buffer
// service, as a leak check: after a warm-up, the heap in use may grow by
// less than one byte per cycle. START/STOP cycles and crash-and-reconnect
// cycles on one instance, and instances created and freed.
//
// Lengths: see soak_length.h. Each test prints one line with its figures;
// under valgrind memcheck the cycles run, shorter, and memcheck's leak check
// at exit is the check.
#include "tests/plugin/plugin_fixture.h"

#include <cstdio>
#include <functional>

#include "tests/soak/heap_in_use.h"
#include "tests/soak/soak_length.h"

using namespace qv;
using namespace qv::test;

namespace {

// A network target: the simulator only records its deliveries, so a run
// writes no clip files.
constexpr const char *kBufferType = "HTTP";
const Entries kParams = {{"upload_url", "http://clips.invalid/upload"}};

class SoakTest : public PluginTest {
  public:
    // Runs run.warm_up cycles, then the rest, and fails when the heap in use
    // after the rest exceeds that after the warm-up by as many bytes as
    // cycles were measured. cycle() says whether its cycle went as it must.
    void expect_flat_heap(const char *what, SoakLength run, const std::function<bool()> &cycle)
    {
        ASSERT_LT(run.warm_up, run.cycles);
        for (size_t i = 0; i < run.warm_up; ++i)
            ASSERT_TRUE(cycle()) << what << ": warm-up cycle " << i;
        settle();
        const std::int64_t before = heap_in_use();
        for (size_t i = run.warm_up; i < run.cycles; ++i)
            ASSERT_TRUE(cycle()) << what << ": cycle " << i;
        settle();
        const std::int64_t after = heap_in_use();

        const auto measured = static_cast<std::int64_t>(run.cycles - run.warm_up);
        if (!heap_in_use_counted()) {
            std::printf("soak %s: %zu cycles (%zu warm-up); heap not counted here\n", what,
                        run.cycles, run.warm_up);
            return;
        }
        std::printf("soak %s: %zu cycles (%zu warm-up), heap in use %lld -> %lld bytes, "
                    "%+.4f bytes per cycle\n",
                    what, run.cycles, run.warm_up, static_cast<long long>(before),
                    static_cast<long long>(after),
                    static_cast<double>(after - before) / static_cast<double>(measured));
        EXPECT_LT(after - before, measured)
            << what << ": the heap grew by " << after - before << " bytes in " << measured
            << " cycles";
    }

    // What the test process itself keeps of a cycle goes, so that only the
    // plugin's, GLib's and libdbus's allocations remain to grow.
    void forget_records()
    {
        reports.clear();
        clear_call_records();
        clear_timer_requests();
    }

    void settle()
    {
        drain();
        forget_records();
    }
};

TEST_F(SoakTest, StartStopCyclesOnOneInstance)
{
    PluginInstance *inst = connected(kBufferType, kParams);
    ASSERT_NE(inst, nullptr);
    UniqueTable params = host_table({{"clip", "soak"}});
    plugin_start(inst, params.get());
    ASSERT_TRUE(wait_reports(1));

    // STOP ends the open clip and is reported at once; the next START's
    // PlayAt goes out after the Reset on the same connection, so its answer
    // comes after Reset's: once START is reported, Reset's answer has been
    // handled (a failure of it is a second STOP report, before START's).
    expect_flat_heap("START/STOP", start_stop_length(), [&] {
        forget_records();
        plugin_stop(inst);
        plugin_start(inst, params.get());
        if (!wait_reports(2))
            return false;
        const auto &r = reports.reports();
        return r.size() == 2 && r[0].command == STOP && !r[0].failed && r[1].command == START &&
               !r[1].failed;
    });
}

TEST_F(SoakTest, CrashAndReconnectCyclesOnOneInstance)
{
    PluginInstance *inst = connected(kBufferType, kParams);
    ASSERT_NE(inst, nullptr);

    expect_flat_heap("crash and reconnect", crash_length(), [&] {
        forget_records();
        const std::string lost = buffer_path(inst);
        sim->lose_buffer(lost);
        if (!run_until([inst] { return !inst->buffer.connected(); }) || !wait_connected(inst))
            return false;
        return buffer_path(inst) != lost && reports.reports().empty();
    });
}

TEST_F(SoakTest, InstancesCreatedAndFreed)
{
    expect_flat_heap("instances", instance_length(), [&] {
        forget_records();
        PluginInstance *inst = create(kBufferType, kParams);
        if (!inst)
            return false;
        plugin_initialize(inst);
        const bool connected = wait_connected(inst);
        free_instance(inst); // sends Destroy
        const auto &r = reports.reports();
        return connected && r.size() == 1 && r[0].command == INIT && !r[0].failed;
    });
}

} // namespace
