// Item 3: plugin_create for each kind of action, driven by Google Benchmark:
// each figure is the median of repetitions (run in random order among all
// the create benchmarks, so that drift spreads over them evenly) of the mean
// plugin_create time, timed manually around the call; plugin_free runs
// outside the timed span. The counterpart is what any creation needs: a
// reference to the shared bus connection and a copy of the host's
// parameters, plus the same resolver calls for SMTP and the same storage
// manager calls for a local storage.
#include <benchmark/benchmark.h>
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>

#include "bench/loop.h"
#include "bench/measurements.h"
#include "platform/storage_manager.h"

namespace qv::bench {

namespace {

// Both loops of measure_create walk this list: the first registers the benchmarks, the second
// turns their medians into figures.
const ActionKind kKinds[] = {ActionKind::LocalStorage, ActionKind::Ftp, ActionKind::Sftp,
                             ActionKind::Smtp};

// Keeps the median of each benchmark's repetitions; prints nothing.
class MedianCollector : public benchmark::BenchmarkReporter {
  public:
    // Returning false here would make the library run no benchmarks.
    bool ReportContext(const Context &) override { return true; }
    void ReportRuns(const std::vector<Run> &runs) override
    {
        // With repetitions the library reports single runs and other aggregates too, such as the
        // mean; these are skipped. function_name is the registered name without the suffixes that
        // the library adds for settings like the minimum time, so name_of finds it again.
        for (const Run &run : runs)
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median")
                medians[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    // The unit follows from the kMicrosecond setting of each registration.
    std::map<std::string, double> medians; // microseconds
};

// Makes the resolver calls that raw_create needs for SMTP. Results are released at once and
// failures ignored, since only the time spent counts.
void host_name_lookups(const char *server)
{
    char local[1024] = {};
    // Offering one byte less than the buffer holds leaves the last zero in place, so a name that
    // was cut short is still terminated.
    gethostname(local, sizeof local - 1);
    struct addrinfo hints = {};
    hints.ai_flags = AI_CANONNAME;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *res = nullptr;
    if (getaddrinfo(local, nullptr, &hints, &res) == 0)
        freeaddrinfo(res);
    struct addrinfo numeric = {};
    // With AI_NUMERICHOST a host name such as smtp.example.net is rejected without a lookup; only
    // a numeric address would succeed.
    numeric.ai_flags = AI_NUMERICHOST;
    res = nullptr;
    if (getaddrinfo(server, nullptr, &numeric, &res) == 0)
        freeaddrinfo(res);
}

// The least a plugin_create of this kind does.
void raw_create(ActionKind kind, GHashTable *parameters, gint32 *subscription)
{
    // Uses the same hash and free functions as host_table. The copy is destroyed when this
    // function returns, so freeing it is part of the timed span.
    UniqueTable copy(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, parameters);
    while (g_hash_table_iter_next(&it, &k, &v))
        g_hash_table_insert(copy.get(), g_strdup(static_cast<char *>(k)),
                            g_strdup(static_cast<char *>(v)));
    // Takes a reference to the shared connection, given back at the end of the function.
    DBusGConnection *bus = dbus_g_bus_get(DBUS_BUS_SYSTEM, nullptr);
    if (kind == ActionKind::Smtp)
        host_name_lookups("smtp.example.net");
    // The open and the subscription are left standing on return, so that the caller can undo them
    // outside the timed span. The id goes out through subscription, which stays untouched for the
    // other kinds.
    if (kind == ActionKind::LocalStorage) {
        storage_manager_open();
        *subscription = storage_manager_subscribe("sd0", nullptr, [](const StorageStatus *, gpointer) {},
                                                  nullptr, nullptr);
    }
    // Keeps the compiler from treating the otherwise unread copy as dead work.
    benchmark::DoNotOptimize(copy.get());
    dbus_g_connection_unref(bus);
}

// Makes a name fit for ids: "local storage" becomes "local_storage" and "FTP" becomes "ftp".
std::string slug(ActionKind kind)
{
    std::string n = action_kind_name(kind);
    for (char &c : n)
        c = c == ' ' ? '_' : static_cast<char>(g_ascii_tolower(c));
    return n;
}

// Gives names such as "create/local_storage/plugin". Registration and the later lookup of the
// median both build their key here, so the two cannot drift apart.
std::string name_of(ActionKind kind, const char *side)
{
    return "create/" + slug(kind) + "/" + side;
}

} // namespace

void measure_create(Context &ctx)
{
    const int repetitions = ctx.options.quick ? 3 : 10;
    // The registered lambdas keep raw pointers to these actions, so the vector has to live until
    // the benchmarks have run. Each action is on the heap and does not move when the vector grows.
    std::vector<std::unique_ptr<HostAction>> actions;
    ReportSink sink; // no command runs: nothing reports
    for (ActionKind kind : kKinds) {
        actions.push_back(std::make_unique<HostAction>(kind));
        HostAction *action = actions.back().get();
        benchmark::RegisterBenchmark(name_of(kind, "plugin").c_str(),
                                     [&ctx, &sink, action](benchmark::State &state) {
                                         for (auto _ : state) {
                                             g_autoptr(GError) error = nullptr;
                                             const std::int64_t t0 = now_ns();
                                             PluginInstance *inst = ctx.api.create(
                                                 action->config(), action->parameters(),
                                                 action->setup(), nullptr, nullptr,
                                                 ReportSink::callback, &sink, &error);
                                             const std::int64_t t1 = now_ns();
                                             // The library expects seconds: 25000 ns are passed as
                                             // 0.000025 and come back from the collector as 25 us.
                                             state.SetIterationTime(
                                                 static_cast<double>(t1 - t0) / 1e9);
                                             // Checked after the second clock reading, so the test
                                             // adds nothing to the figure.
                                             if (!inst)
                                                 g_error("plugin_create failed: %s",
                                                         error ? error->message : "");
                                             ctx.api.free(inst);
                                         }
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.02)
            ->Repetitions(repetitions);
        benchmark::RegisterBenchmark(name_of(kind, "raw").c_str(),
                                     [kind, action](benchmark::State &state) {
                                         for (auto _ : state) {
                                             gint32 subscription = 0;
                                             const std::int64_t t0 = now_ns();
                                             raw_create(kind, action->parameters(), &subscription);
                                             const std::int64_t t1 = now_ns();
                                             state.SetIterationTime(
                                                 static_cast<double>(t1 - t0) / 1e9);
                                             // Undoes what raw_create left open for a local
                                             // storage, in reverse order and after the clock has
                                             // stopped.
                                             if (kind == ActionKind::LocalStorage) {
                                                 storage_manager_unsubscribe(subscription, nullptr);
                                                 storage_manager_close();
                                             }
                                         }
                                     })
            ->UseManualTime()
            ->Unit(benchmark::kMicrosecond)
            ->MinTime(0.02)
            ->Repetitions(repetitions);
    }
    MedianCollector collector;
    benchmark::RunSpecifiedBenchmarks(&collector);
    // The lambdas refer to ctx, sink and actions, and the last two die with this function, so no
    // registration may outlast it.
    benchmark::ClearRegisteredBenchmarks();
    drain();

    for (ActionKind kind : kKinds) {
        Figure f;
        f.item = "3";
        f.id = "create." + slug(kind);
        f.label = std::string("plugin_create, ") + action_kind_name(kind) + " action";
        // A name without a median reads as 0 here, because operator[] inserts a zero. As a
        // counterpart, 0 makes Figure::ratio() NAN.
        f.value = collector.medians[name_of(kind, "plugin")];
        f.unit = "us";
        f.counterpart = collector.medians[name_of(kind, "raw")];
        switch (kind) {
        case ActionKind::Smtp:
            f.counterpart_label = "bus ref, table copy, resolver calls";
            f.note = "includes the resolver calls: gethostname, getaddrinfo of the device's "
                     "canonical name (answered from /etc/hosts here) and a numeric getaddrinfo "
                     "of the server";
            break;
        case ActionKind::LocalStorage:
            f.counterpart_label = "bus ref, table copy, storage open+subscribe";
            f.note = "includes the storage tracker's start (storage manager stand-in)";
            break;
        // FTP and SFTP: raw_create does nothing for them beyond the reference and the copy.
        default:
            f.counterpart_label = "bus ref, table copy";
            break;
        }
        char how[128];
        // The separator appears only after an existing note, so an FTP note starts directly with
        // "Google Benchmark".
        snprintf(how, sizeof how, "%sGoogle Benchmark, median of %d repetitions in random order",
                 f.note.empty() ? "" : "; ", repetitions);
        f.note += how;
        ctx.figures.add(f);
    }
}

// Has to run before measure_create, whose notes state a random order that comes from the flag set
// here.
void initialize_benchmark_library()
{
    // Initialize takes writable arguments, hence arrays rather than literals. They are static
    // because the library keeps the pointer to the program name.
    static char program[] = "quorvale-bench";
    static char interleave[] = "--benchmark_enable_random_interleaving=true";
    char *argv[] = {program, interleave, nullptr};
    // Counts the two strings, not the closing null pointer.
    int argc = 2;
    benchmark::Initialize(&argc, argv);
}

} // namespace qv::bench
