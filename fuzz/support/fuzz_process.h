// What the fuzz targets share: the process's private system bus, a log
// writer that turns an unexpected critical into a crash, stand-ins back at
// their defaults for each input, and main-loop helpers.
#pragma once

#include <dbus/dbus-glib.h>
#include <glib.h>

#include <functional>
#include <string>
#include <vector>

#include "kit/main_loop.h"
#include "plugin/plugin.h"

namespace qv::fuzz {

// Once per process, from LLVMFuzzerInitialize: starts a private dbus-daemon
// as this process's system bus and installs the log writer. Log lines are
// kept quiet unless QV_FUZZ_VERBOSE is set.
void init_process();

// At the start of each input: the device stand-ins reset, the test seams'
// records cleared (gethostname answers "cam1", getaddrinfo knows no name,
// the wall clock is real), the allowed criticals forgotten.
void begin_input();

// A critical whose message contains text is counted instead of crashing the
// process, until the next begin_input.
void allow_critical(const char *text);
int allowed_criticals();
// Warnings logged since begin_input.
const std::vector<std::string> &warnings();

// Dispatches the default main context while anything is ready; bounded.
inline void drain()
{
    qv::kit::drain(10000);
}
// Iterates the default main context until cond() holds or ms of real time
// have passed; returns cond()'s last value.
using qv::kit::run_until;

// NULL counts as valid.
bool is_utf8(const char *text);
// Every key and value of a string table; found with g_utf8_validate alone.
bool table_is_utf8(GHashTable *table);

// A well-known name that nobody owns.
const char *unowned_name();
// Connects inst's buffer link to a buffer at a name that nobody owns: every
// call on it fails at the bus.
void connect_unowned(PluginInstance *inst, const char *path);

// A broken invariant: prints the reason and aborts, which libFuzzer reports
// as a crash with the input that caused it.
[[noreturn]] void fail(const char *format, ...) G_GNUC_PRINTF(1, 2);

} // namespace qv::fuzz

#define QV_FUZZ_CHECK(cond, ...)                                                                   \
    do {                                                                                           \
        if (!(cond))                                                                               \
            ::qv::fuzz::fail(__VA_ARGS__);                                                         \
    } while (0)
