/*
 * Keeps one LogState for the whole process: the GLib log writer fills it, the accessors read it
 * and begin_input empties it. init_process has to run before the first input, because it installs
 * that writer and brings up the bus. A critical or error that matches an allowed text is counted;
 * one that doesn't goes to fail, which prints and aborts. Warnings are only collected, for the
 * target to judge.
 */
#include "fuzz/support/fuzz_process.h"

#include "plugin/buffer_connection.h"
#include "plugin/instance.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/certstore/certstore_control.h"
#include "platform/recording_index/recording_index_control.h"
#include "platform/storage_manager/storage_manager_control.h"
#include "tests/support/interpose.h"
#include "tests/support/private_bus.h"

namespace qv::fuzz {

namespace {

// A name that no connection of the private bus ever asks for.
constexpr const char *kUnownedName = "com.vexa.Streamer.Fuzz.Nobody";

struct LogState {
    bool verbose = false;
    std::vector<std::string> allowed;
    int allowed_seen = 0;
    std::vector<std::string> warnings;
};

LogState &log_state()
{
    static LogState *s = new LogState(); // lives past static destructors
    return *s;
}

// A negative length marks a NUL-terminated string in GLib; a field with an explicit length may
// lack the terminator, so it yields nullptr like a missing key.
const char *field(const GLogField *fields, gsize n, const char *key)
{
    for (gsize i = 0; i < n; ++i)
        if (g_strcmp0(fields[i].key, key) == 0)
            return fields[i].length < 0 ? static_cast<const char *>(fields[i].value) : nullptr;
    return nullptr;
}

GLogWriterOutput writer(GLogLevelFlags level, const GLogField *fields, gsize n, gpointer)
{
    LogState &s = log_state();
    const char *message = field(fields, n, "MESSAGE");
    const std::string text = message ? message : "";
    if (level & (G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR)) {
        // Matching is by substring and stops at the first hit, so a message that contains two
        // allowed texts still adds one to allowed_seen.
        for (const std::string &a : s.allowed) {
            if (text.find(a) != std::string::npos) {
                ++s.allowed_seen;
                return G_LOG_WRITER_HANDLED;
            }
        }
        fail("unexpected critical: %s", text.c_str());
    }
    if (level & G_LOG_LEVEL_WARNING)
        s.warnings.push_back(text);
    if (s.verbose)
        return g_log_writer_standard_streams(level, fields, n, nullptr);
    return G_LOG_WRITER_HANDLED;
}

} // namespace

void init_process()
{
    log_state().verbose = g_getenv("QV_FUZZ_VERBOSE") != nullptr;
    // GLib takes a writer function once per process, so init_process can't be repeated.
    g_log_set_writer_func(writer, nullptr, nullptr);
    qv::test::PrivateBus::ensure(qv::test::BusLimits::Session);
    qv::test::set_timer_scale(0.01);
}

void begin_input()
{
    LogState &s = log_state();
    // Cleared before the resets below, so whatever those log already belongs to the new input.
    s.allowed.clear();
    s.allowed_seen = 0;
    s.warnings.clear();
    qv::standin::storage_manager::reset();
    qv::standin::recording_index::reset();
    qv::standin::certstore::reset();
    qv::test::clear_timer_requests();
    qv::test::clear_call_records();
    qv::test::clear_resolver();
    qv::test::set_hostname("cam1");
    qv::test::release_wall_clock();
}

void allow_critical(const char *text)
{
    log_state().allowed.emplace_back(text);
}

int allowed_criticals()
{
    return log_state().allowed_seen;
}

// The live vector, not a copy: it grows with later warnings and begin_input empties it.
const std::vector<std::string> &warnings()
{
    return log_state().warnings;
}

bool is_utf8(const char *text)
{
    return !text || g_utf8_validate(text, -1, nullptr);
}

bool table_is_utf8(GHashTable *table)
{
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init(&it, table);
    while (g_hash_table_iter_next(&it, &k, &v))
        if (!is_utf8(static_cast<const char *>(k)) || !is_utf8(static_cast<const char *>(v)))
            return false;
    return true;
}

const char *unowned_name()
{
    return kUnownedName;
}

void connect_unowned(PluginInstance *inst, const char *path)
{
    qv::buffer_connect(inst, kUnownedName, path);
}

void fail(const char *format, ...)
{
    va_list args;
    va_start(args, format);
    fputs("fuzz invariant broken: ", stderr);
    vfprintf(stderr, format, args);
    fputc('\n', stderr);
    va_end(args);
    // abort runs no atexit handlers, so clean-up registered that way doesn't happen on this path.
    abort();
}

} // namespace qv::fuzz
