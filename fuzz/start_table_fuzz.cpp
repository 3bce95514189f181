// START's table and timestamp: the ISO 8601 parser against GLib's own
// g_time_val_from_iso8601, the pre-buffer window, and plugin_start on an
// instance built from the record's fields, with no buffer (START deferred)
// or with a buffer proxy for a name that nobody owns (PlayAt is marshalled
// and sent, and the bus answers it with an error).
//
//   [instance]   one_shot=1, buffer=unowned (otherwise no buffer)
//   [client]     client parameters, e.g. pre_duration=5000, latency=1000
//   [clock]      now_us=N: the wall clock, frozen (otherwise the real one);
//                zone=N: TZ for plugin_start, one of kZones (default UTC)
//   [timestamp]  text=...: more texts for the parser alone
//   [start]      one start parameter table per section, one plugin_start each
//
// Checked: the parser accepts only what GLib accepts and agrees with it on
// the time, under UTC and under zones with daylight saving in both
// hemispheres (every text under each); GLib's plain answers at or after 1970
// are accepted; a
// start time inside the window is never in the future; a table that is not
// valid UTF-8 fails START with code 4 and is never held; without a buffer
// START is deferred without a report, holding the first table; with a buffer
// the timestamp key is gone from the table and START is reported once.
#define GLIB_DISABLE_DEPRECATION_WARNINGS
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "plugin/buffer_connection.h"
#include "buffer/service.h"
#include "fuzz/support/fuzz_process.h"
#include "fuzz/support/host_reports.h"
#include "fuzz/support/text_input.h"
#include "plugin/instance.h"
#include "plugin/start_time.h"
#include "tests/support/interpose.h"

namespace {

using namespace qv::fuzz;

constexpr const char *kTimestampKey = "START_PARAMETER_ACTION_START_TIMESTAMP";

// UTC, then zones with daylight saving: north, south, and one whose change
// falls at midnight.
constexpr const char *kZones[] = {"UTC", "Europe/Stockholm", "Australia/Sydney",
                                  "America/Santiago"};
constexpr int kZoneCount = G_N_ELEMENTS(kZones);

void set_zone(int zone)
{
    g_setenv("TZ", kZones[zone], TRUE);
    tzset();
}

// A text on which GLib's parser cannot overflow or read a negative field:
// no run of more than 18 digits, and every sign follows a digit (a date
// separator or a zone), apart from a leading "+".
bool plain(const char *text)
{
    int digits = 0;
    for (const char *p = text; *p; ++p) {
        digits = g_ascii_isdigit(*p) ? digits + 1 : 0;
        if (digits > 18)
            return false;
        const bool sign = *p == '-' || *p == '+';
        if (sign && p != text && !g_ascii_isdigit(p[-1]))
            return false;
        if (sign && p == text && *p == '-')
            return false;
    }
    return true;
}

void check_parser_in_zone(const char *text)
{
    const std::optional<qv::WallTime> ours = qv::parse_iso8601(text);
    GTimeVal tv = {0, 0};
    const bool glib_ok = g_time_val_from_iso8601(text, &tv);
    if (ours) {
        QV_FUZZ_CHECK(ours->sec >= 0 && ours->usec >= 0 && ours->usec < G_USEC_PER_SEC,
                      "parsed time out of range for \"%s\"", text);
        QV_FUZZ_CHECK(glib_ok, "\"%s\" parsed, which GLib refuses", text);
        QV_FUZZ_CHECK(ours->sec == tv.tv_sec && ours->usec == tv.tv_usec,
                      "\"%s\": %lld.%06lld, GLib %ld.%06ld", text,
                      static_cast<long long>(ours->sec), static_cast<long long>(ours->usec),
                      tv.tv_sec, tv.tv_usec);
    } else if (glib_ok && tv.tv_sec >= 0 && plain(text)) {
        fail("\"%s\" refused, which GLib parses as %ld.%06ld (TZ %s)", text, tv.tv_sec,
             tv.tv_usec, g_getenv("TZ"));
    }
}

// Under every zone, then back in the input's own.
void check_parser(const char *text, int input_zone)
{
    for (int zone = 0; zone < kZoneCount; ++zone) {
        set_zone(zone);
        check_parser_in_zone(text);
    }
    set_zone(input_zone);
}

void check_window(gint64 start_sec, gint64 now_sec, GHashTable *client)
{
    const char *pre = static_cast<const char *>(g_hash_table_lookup(client, "pre_duration"));
    const char *latency = static_cast<const char *>(g_hash_table_lookup(client, "latency"));
    if (!qv::outside_pre_buffer_window(start_sec, now_sec, pre, latency))
        QV_FUZZ_CHECK(start_sec <= now_sec, "a start time in the future is inside the window");
    // With a window that is not negative, now itself is inside it.
    const long long pre_ms = pre ? strtoll(pre, nullptr, 10) : 0;
    const long long lat_ms = latency ? strtoll(latency, nullptr, 10) : 0;
    if (pre_ms >= 0 && pre_ms <= G_MAXINT32 && lat_ms >= 0 && lat_ms <= G_MAXINT32)
        QV_FUZZ_CHECK(!qv::outside_pre_buffer_window(now_sec, now_sec, pre, latency),
                      "now is outside a window that is not negative");
}

UniqueInstance instance_of(const TextInput &in)
{
    UniqueInstance inst(new PluginInstance());
    const Section *settings = in.first("instance");
    inst->callback = on_report;
    inst->as_long_as_active = settings && settings->number("one_shot", 0) ? 0 : 1;
    inst->client_params = qv::new_string_table();
    if (const Section *client = in.first("client"))
        for (const Entry &e : client->entries)
            if (e.value)
                g_hash_table_insert(inst->client_params.get(), g_strdup(e.key.c_str()),
                                    g_strdup(e.value->c_str()));
    GError *error = nullptr;
    inst->bus.reset(dbus_g_bus_get(DBUS_BUS_SYSTEM, &error));
    QV_FUZZ_CHECK(inst->bus, "no system bus");
    if (settings && g_strcmp0(settings->get("buffer"), "unowned") == 0)
        connect_unowned(inst.get(), "/com/vexa/Streamer/Buffer/1");
    return inst;
}

// One plugin_start with the table of a [start] section.
void start_once(PluginInstance *inst, const Section *section)
{
    qv::UniqueTable table = host_table(section);
    // What the table holds before START may change it.
    g_autofree char *stamp = g_strdup(static_cast<const char *>(
        g_hash_table_lookup(table.get(), kTimestampKey)));
    const bool valid = table_is_utf8(table.get());
    const bool had_buffer = inst->buffer.connected();
    GHashTable *held_before = inst->start_params.get();
    const size_t before = reports.size();

    plugin_start(inst, table.get());

    if (!valid) {
        QV_FUZZ_CHECK(reports.size() == before + 1, "a table that is not valid UTF-8: no report");
        const Report &r = reports.back();
        QV_FUZZ_CHECK(r.command == qv::START && r.failed && r.domain == action_error_domain() &&
                          r.code == qv::kCommandFailed,
                      "a table that is not valid UTF-8: not a START failure of code 4");
        QV_FUZZ_CHECK(is_utf8(r.message.c_str()), "the refusal's message is not valid UTF-8");
        QV_FUZZ_CHECK(inst->start_params.get() != table.get(), "a refused table is held");
        return;
    }
    if (!had_buffer) {
        QV_FUZZ_CHECK(reports.size() == before, "a deferred START was reported");
        QV_FUZZ_CHECK(inst->ledger.start_deferred() && inst->reconnect_timer.pending(),
                      "START without a buffer is not deferred");
        QV_FUZZ_CHECK(inst->start_params.get() == (held_before ? held_before : table.get()),
                      "a deferred START does not hold the first table");
        return;
    }
    QV_FUZZ_CHECK(!g_hash_table_contains(table.get(), kTimestampKey),
                  "the timestamp key is still in the table");
    if (inst->ledger.pending(qv::START)) {
        if (stamp) {
            if (auto parsed = qv::parse_iso8601(stamp))
                QV_FUZZ_CHECK(inst->start_time_us == parsed->as_us(), "start time is not the timestamp");
        }
        run_until([&] { return reports.size() > before; }, 5000);
    }
    QV_FUZZ_CHECK(reports.size() == before + 1, "START with a buffer: %zu reports",
                  reports.size() - before);
    QV_FUZZ_CHECK(reports.back().command == qv::START, "START with a buffer reported another command");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    // Without tzdata a zone would silently be UTC.
    for (const char *zone : kZones) {
        g_autofree char *file = g_build_filename("/usr/share/zoneinfo", zone, nullptr);
        QV_FUZZ_CHECK(g_strcmp0(zone, "UTC") == 0 || g_file_test(file, G_FILE_TEST_IS_REGULAR),
                      "%s is missing: install tzdata", file);
    }
    set_zone(0);
    init_process();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    begin_input();
    reports.clear();
    const TextInput in(data, size);
    const Section *clock = in.first("clock");
    if (clock && clock->has("now_us"))
        qv::test::set_wall_clock_us(clock->number("now_us", 0));
    const gint64 zone_number = clock ? clock->number("zone", 0) : 0;
    const int zone = static_cast<int>(((zone_number % kZoneCount) + kZoneCount) % kZoneCount);
    set_zone(zone);

    auto inst = instance_of(in);
    const qv::WallTime now = qv::wall_clock_now();
    auto check_text = [&](const char *text) {
        if (!text)
            return;
        check_parser(text, zone);
        if (auto parsed = qv::parse_iso8601(text))
            check_window(parsed->sec, now.sec, inst->client_params.get());
    };
    for (const Section *s : in.all("timestamp"))
        for (const Entry &e : s->entries)
            check_text(e.value ? e.value->c_str() : nullptr);
    for (const Section *s : in.all("start"))
        check_text(s->get(kTimestampKey));

    for (const Section *s : in.all("start"))
        start_once(inst.get(), s);
    inst.reset();
    drain();
    return 0;
}
