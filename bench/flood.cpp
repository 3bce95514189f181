// Item 10: a flood from another client of the bus. Connections that the host
// never asked anything send unicast signals of an interface nobody listens to
// to the host's connection while the host's main loop does not run, and the
// bus queues them for the host. Then one command is issued, the main loop
// running again, and followed until its report and until the host has read
// the whole flood; a new flood for each command: VALIDATE, DESTROY of an
// instance with a buffer, START, and an ABORT whose buffer's owner leaves
// while the flood is queued, with the bus's queue for the host full, so
// that the bus drops what it says of that owner.
#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "base/unique.h"
#include "bench/heap_counter.h"
#include "bench/loop.h"
#include "bench/measurements.h"
#include "platform/recording_index/recording_index_control.h"
#include "platform/storage_manager/storage_manager_control.h"

namespace qv::bench {

namespace {

namespace ri = qv::standin::recording_index;
namespace sm = qv::standin::storage_manager;

constexpr const char *kNoiseInterface = "net.example.Noise";
constexpr const char *kNoisePath = "/net/example/Noise";
// Each signal carries a string of 64 KiB less its header's share: 16 a MiB.
constexpr int kSignalsPerMiB = 16;
constexpr size_t kNoiseBytes = 64 * 1024 - 160;
// The bus counts a connection's messages against its 127 MiB of incoming
// bytes until every recipient has read them, and stops reading it beyond:
// one flooder connection sends at most this much.
constexpr int kMiBPerConnection = 48;
// The bus's queue for one connection (max_outgoing_bytes, 127 MiB on the
// system bus); the ABORT case fills it past that.
constexpr int kQueueLimitMiB = 127;
constexpr int kFullQueueMiB = kQueueLimitMiB + 9;
// The plugin's own time-outs are what the cases wait for; beyond these, a
// report counts as never given.
constexpr int kReportWindowMs = 100000;
constexpr int kDrainWindowMs = 120000;
// What dbus-daemon logs of a message it refuses for the recipient's full queue.
constexpr const char *kQueueFull = "full message queue";

// A connection of the flooding client, closed before its last reference
// goes, as a private connection must be.
void close_private(DBusConnection *c)
{
    dbus_connection_close(c);
    dbus_connection_unref(c);
}
using PrivateConnection = std::unique_ptr<DBusConnection, FreeWith<DBusConnection, close_private>>;

struct QueueStats {
    bool known = false; // the bus answers org.freedesktop.DBus.Debug.Stats
    double mib = 0;     // bytes queued for the connection
    guint32 messages = 0;
};

// The other client: its connections, the signals it sent, the queue the bus
// keeps for the host.
class Flooder {
  public:
    Flooder(const std::string &address, const std::string &target)
        : address_(address), target_(target), noise_(kNoiseBytes, 'n')
    {
    }

    // Sends mib MiB of signals to the host, over as many new connections as
    // it takes; returns once the bus has routed each of them (a round trip
    // to the bus from each connection, after its signals).
    void send(int mib)
    {
        connections_.clear();
        sent_ = 0;
        const int n = std::max(1, (mib + kMiBPerConnection - 1) / kMiBPerConnection);
        for (int i = 0; i < n; ++i)
            connections_.push_back(open());
        const int signals = mib * kSignalsPerMiB;
        for (int i = 0; i < signals; ++i) {
            DBusConnection *c = connections_[static_cast<size_t>(i % n)].get();
            UniqueMessage m(dbus_message_new_signal(kNoisePath, kNoiseInterface, "Noise"));
            const char *text = noise_.c_str();
            if (!m || !dbus_message_set_destination(m.get(), target_.c_str()) ||
                !dbus_message_append_args(m.get(), DBUS_TYPE_STRING, &text, DBUS_TYPE_INVALID) ||
                !dbus_connection_send(c, m.get(), nullptr))
                g_error("flood: out of memory");
            // One at a time on the socket: the benchmark's heap holds no
            // queue of its own.
            dbus_connection_flush(c);
            ++sent_;
        }
        for (const PrivateConnection &c : connections_)
            round_trip(c.get());
        marked_ = false;
        mark_when_room();
    }

    // A "Mark" from each connection, after all it sent: once the host has
    // dispatched every one, it has read the flood. Sent only while the bus
    // has room in the host's queue, so that none is dropped.
    bool mark_when_room()
    {
        if (marked_)
            return true;
        const QueueStats q = queued();
        if (q.known && q.mib > kQueueLimitMiB - 1)
            return false;
        for (const PrivateConnection &c : connections_) {
            UniqueMessage m(dbus_message_new_signal(kNoisePath, kNoiseInterface, "Mark"));
            if (!m || !dbus_message_set_destination(m.get(), target_.c_str()) ||
                !dbus_connection_send(c.get(), m.get(), nullptr))
                g_error("flood: out of memory");
            dbus_connection_flush(c.get());
        }
        marked_ = true;
        return true;
    }

    // The bus's own count of what it holds for the host, asked on a
    // flooder connection (the host's would wait behind the flood).
    QueueStats queued() const
    {
        QueueStats q;
        if (connections_.empty())
            return q;
        UniqueMessage call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                        "org.freedesktop.DBus.Debug.Stats",
                                                        "GetConnectionStats"));
        const char *name = target_.c_str();
        dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID);
        UniqueMessage reply(dbus_connection_send_with_reply_and_block(connections_[0].get(),
                                                                      call.get(), 5000, nullptr));
        DBusMessageIter iter, dict;
        if (!reply || !dbus_message_iter_init(reply.get(), &iter) ||
            dbus_message_iter_get_arg_type(&iter) != DBUS_TYPE_ARRAY)
            return q;
        dbus_message_iter_recurse(&iter, &dict);
        for (; dbus_message_iter_get_arg_type(&dict) == DBUS_TYPE_DICT_ENTRY;
             dbus_message_iter_next(&dict)) {
            DBusMessageIter entry, value;
            const char *key = nullptr;
            dbus_message_iter_recurse(&dict, &entry);
            dbus_message_iter_get_basic(&entry, &key);
            dbus_message_iter_next(&entry);
            dbus_message_iter_recurse(&entry, &value);
            if (dbus_message_iter_get_arg_type(&value) != DBUS_TYPE_UINT32)
                continue;
            dbus_uint32_t v = 0;
            dbus_message_iter_get_basic(&value, &v);
            if (g_str_equal(key, "OutgoingBytes")) {
                q.known = true;
                q.mib = v / 1048576.0;
            } else if (g_str_equal(key, "OutgoingMessages")) {
                q.messages = v;
            }
        }
        return q;
    }

    bool marked() const { return marked_; }
    int sent() const { return sent_; }
    size_t connections() const { return connections_.size(); }

  private:
    PrivateConnection open() const
    {
        DBusError error;
        dbus_error_init(&error);
        PrivateConnection c(dbus_connection_open_private(address_.c_str(), &error));
        if (!c || !dbus_bus_register(c.get(), &error))
            g_error("flood: cannot connect a flooder: %s", error.message);
        dbus_connection_set_exit_on_disconnect(c.get(), FALSE);
        return c;
    }

    static void round_trip(DBusConnection *c)
    {
        UniqueMessage call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS,
                                                        DBUS_INTERFACE_DBUS, "GetId"));
        UniqueMessage reply(dbus_connection_send_with_reply_and_block(c, call.get(), 30000, nullptr));
        if (!reply)
            g_error("flood: the bus did not answer a flooder");
    }

    std::string address_;
    std::string target_;
    std::string noise_;
    std::vector<PrivateConnection> connections_;
    int sent_ = 0;
    bool marked_ = false;
};

// What of the flood the host has dispatched: a filter on its connection
// that counts the signals and lets every message on.
class HostTally {
  public:
    explicit HostTally(DBusConnection *host) : host_(host)
    {
        if (!dbus_connection_add_filter(host_, on_message, this, nullptr))
            g_error("flood: out of memory");
    }
    ~HostTally() { dbus_connection_remove_filter(host_, on_message, this); }
    HostTally(const HostTally &) = delete;
    HostTally &operator=(const HostTally &) = delete;

    void clear() { noise_ = marks_ = 0; }
    int noise() const { return noise_; }
    int marks() const { return marks_; }

  private:
    static DBusHandlerResult on_message(DBusConnection *, DBusMessage *m, void *data)
    {
        auto *self = static_cast<HostTally *>(data);
        if (dbus_message_is_signal(m, kNoiseInterface, "Noise"))
            ++self->noise_;
        else if (dbus_message_is_signal(m, kNoiseInterface, "Mark"))
            ++self->marks_;
        return DBUS_HANDLER_RESULT_NOT_YET_HANDLED;
    }

    DBusConnection *host_;
    int noise_ = 0;
    int marks_ = 0;
};

// The heap's highest point from now on.
class HeapPeak {
  public:
    HeapPeak() : before_(heap_live_bytes()) { reset_heap_peak(); }
    double mib() const { return static_cast<double>(heap_peak_bytes() - before_) / 1048576.0; }

  private:
    std::int64_t before_;
};

double ms_since(std::int64_t t)
{
    return static_cast<double>(now_ns() - t) / 1e6;
}

class FloodCases {
  public:
    FloodCases(Context &ctx, int mib)
        : ctx_(ctx), mib_(mib), flooder_(ctx.bus.address(), ctx.own_name),
          tally_(dbus_g_connection_get_connection(ctx.raw.bus()))
    {
    }

    void validate()
    {
        Instances one(ctx_.api, 1);
        PluginInstance *inst = connected(one, ctx_.ftp);
        run_case("flood.validate", "VALIDATE", "Validate", one, VALIDATE_COMMAND, mib_,
                 "plugin_validate returned after", [&] { ctx_.api.validate(inst); });
    }

    void destroy()
    {
        Instances one(ctx_.api, 1);
        PluginInstance *inst = connected(one, ctx_.ftp);
        run_case("flood.destroy", "DESTROY of an instance with a buffer", "Halt,Destroy", one,
                 DESTROY_COMMAND, mib_, "plugin_destroy returned after", [&] { ctx_.api.destroy(inst); });
    }

    void start()
    {
        Instances one(ctx_.api, 1);
        PluginInstance *inst = connected(one, ctx_.ftp);
        UniqueTable params = start_parameters();
        run_case("flood.start", "START round trip", "PlayAt", one, START_COMMAND, mib_,
                 "plugin_start returned after", [&] { ctx_.api.start(inst, params.get()); });
        ctx_.sim->reset_scripts();
    }

    // The abort request held by the service until its buffer's connection
    // closes, which happens while the flood fills the host's queue.
    void abort()
    {
        Instances one(ctx_.api, 1);
        PluginInstance *inst = connected(one, storage_);
        const std::string path = ctx_.sim->buffers().back().path;
        ctx_.sim->script("Halt", qv::sim::Answer::held());
        const guint64 halts = ctx_.sim->call_count("Halt");
        ctx_.api.abort(inst);
        if (!run_until([&] { return ctx_.sim->call_count("Halt") > halts; }, 5000))
            g_error("flood: ABORT's request did not reach the service");
        run_case("flood.abort",
                 "ABORT whose buffer's owner leaves while the flood is queued, the queue full",
                 "", one, ABORT_COMMAND, std::max(mib_, kFullQueueMiB),
                 "the service held the request; the owner's connection closed in", [&] { ctx_.sim->lose_buffer(path); });
        ctx_.sim->reset_scripts();
    }

  private:
    PluginInstance *connected(Instances &one, const HostAction &action)
    {
        PluginInstance *inst = one.create(action);
        if (!connect_all(ctx_, one, 5000))
            g_error("flood: the instance did not connect");
        run_for(50);
        return inst;
    }

    // Floods, then runs what without the main loop running, then the main
    // loop until the command's report (or kReportWindowMs) and until the
    // host has read the flood. members: the service's methods whose receipt
    // is told ("" for none).
    template <typename Fn>
    void run_case(const std::string &id, const std::string &label, const std::string &members,
                  Instances &one, CommandId command, int mib, const char *what_label, Fn what)
    {
        fprintf(stderr, "[flood] %s: %d MiB\n", label.c_str(), mib);
        drain();
        tally_.clear();
        const int refused_before = ctx_.bus.log_mentions(kQueueFull);
        g_auto(GStrv) names = g_strsplit(members.c_str(), ",", -1);
        std::vector<guint64> seen_before;
        for (char **m = names; *m; ++m)
            seen_before.push_back(ctx_.sim->call_count(*m));

        const std::int64_t flood_start = now_ns();
        flooder_.send(mib);
        const double flood_ms = ms_since(flood_start);
        const QueueStats queued = flooder_.queued();

        ReportSink &sink = one.sink(0);
        const int reports_before = sink.reports[command];
        auto reported = [&] { return sink.reports[command] > reports_before; };
        HeapPeak peak;
        const std::int64_t t0 = now_ns();
        what();
        const double held_ms = ms_since(t0);
        double report_ms = reported() ? held_ms : -1;
        double drained_ms = -1;
        const std::int64_t loop_start = now_ns();
        std::int64_t asked = 0;
        run_until(
            [&] {
                if (report_ms < 0 && reported())
                    report_ms = ms_since(t0);
                // The bus's queue asked at most every 10 ms while the marks wait.
                if (!flooder_.marked() && now_ns() - asked > 10000000) {
                    asked = now_ns();
                    flooder_.mark_when_room();
                }
                if (drained_ms < 0 && flooder_.marked() &&
                    static_cast<size_t>(tally_.marks()) == flooder_.connections())
                    drained_ms = ms_since(loop_start);
                return drained_ms >= 0 && (report_ms >= 0 || ms_since(t0) > kReportWindowMs);
            },
            kReportWindowMs + kDrainWindowMs);
        const double heap_mib = peak.mib();

        std::string seen;
        size_t i = 0;
        for (char **m = names; *m; ++m, ++i) {
            const guint64 n = ctx_.sim->call_count(*m) - seen_before[i];
            seen += std::string(seen.empty() ? "; service: " : ", ") + *m +
                    (n ? " received" : " never received");
        }
        std::string report;
        if (report_ms < 0)
            report = "not reported within " + std::to_string(kReportWindowMs / 1000) + " s";
        else if (sink.failures[command] > 0)
            report = printf_string("failed after %.0f ms: %s %d \"%s\"", report_ms,
                                 g_quark_to_string(sink.last_domain), sink.last_code,
                                 sink.last_error.substr(0, 160).c_str());
        else
            report = printf_string("succeeded after %.0f ms", report_ms);
        const std::string text = printf_string(
            "%s; %s %.0f ms%s; %d MiB sent in %.1f s over %zu connections, %s at the bus%s; "
            "the host read the flood (%d of %d signals) %s; heap +%.1f MiB at its highest",
            report.c_str(), what_label, held_ms, seen.c_str(), mib, flood_ms / 1000,
            flooder_.connections(),
            queued.known ? printf_string("%.1f MiB queued", queued.mib).c_str() : "(no statistics)",
            ctx_.bus.log_mentions(kQueueFull) > refused_before
                ? ", which refused the rest (\"full message queue\")"
                : "",
            tally_.noise(), flooder_.sent(),
            drained_ms < 0 ? "not within the window"
                           : printf_string("%.0f ms after the call", drained_ms).c_str(),
            heap_mib);
        Figure f;
        f.item = "10";
        f.id = id;
        f.label = label + ", " + std::to_string(mib) + " MiB flood";
        f.text = text;
        ctx_.figures.add(f);
        fprintf(stderr, "[flood]   %s\n", text.c_str());
        one.free_all();
        drain();
    }

    Context &ctx_;
    int mib_;
    Flooder flooder_;
    HostTally tally_;
    HostAction storage_{ActionKind::LocalStorage};
};

} // namespace

void measure_flood(Context &ctx, int mib)
{
    g_autofree char *root = g_build_filename(ctx.options.work_dir.c_str(), "storage", nullptr);
    const std::string sd0 = std::string(root) + "/sd0";
    g_mkdir_with_parents(sd0.c_str(), 0700);
    sm::add_storage("sd0", sd0);
    ri::set_usable("sd0", true);
    ctx.start_simulator(1, root);
    {
        FloodCases cases(ctx, mib);
        cases.validate();
        cases.destroy();
        cases.start();
        cases.abort();
    }
    ctx.stop_simulator();
    sm::reset();
    ri::reset();
}

} // namespace qv::bench
