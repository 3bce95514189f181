// quorvale-buffer-sim: a stand-in for the streaming buffer service, for tests.
//
//   quorvale-buffer-sim [--address ADDR] [--buffers-per-connection N]
//                       [--storage-root DIR] [--quiet] [--hostile]
//
// Serves "com.vexa.Streamer" on the bus at ADDR (default: the system bus,
// DBUS_SYSTEM_BUS_ADDRESS), with its control interface at
// /org/quorvale/Simulator. See sim/client/sim_client.h for both.
#include <glib.h>

#include <cstdio>

#include "sim/simulator.h"

// Returns 2 for a command line it cannot use, before any bus connection is tried, and otherwise
// the status of run_simulator.
int main(int argc, char **argv)
{
    g_autofree char *address = nullptr;
    g_autofree char *storage_root = nullptr;
    int per_connection = 1;
    gboolean quiet = FALSE;
    gboolean hostile = FALSE;
    // The empty entry at the end stops GLib's walk over the table. An option left out keeps the
    // value its variable was given above.
    GOptionEntry entries[] = {
        {"address", 0, 0, G_OPTION_ARG_STRING, &address,
         "D-Bus address of the bus to serve on (default: DBUS_SYSTEM_BUS_ADDRESS)", "ADDR"},
        {"buffers-per-connection", 0, 0, G_OPTION_ARG_INT, &per_connection,
         "Buffers served on one bus connection (default 1: each buffer has its own)", "N"},
        {"storage-root", 0, 0, G_OPTION_ARG_FILENAME, &storage_root,
         "Storage id X delivers into DIR/X/, made on demand", "DIR"},
        {"quiet", 0, 0, G_OPTION_ARG_NONE, &quiet, "No log lines", nullptr},
        {"hostile", 0, 0, G_OPTION_ARG_NONE, &hostile,
         "Answer Create with what a client must refuse first, and follow every buffer answer "
         "with spoofed and ill-typed signals",
         nullptr},
        {}};
    g_autoptr(GOptionContext) context = g_option_context_new("- buffer service simulator");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        fprintf(stderr, "quorvale-buffer-sim: %s\n", error->message);
        return 2;
    }
    qv::sim::SimulatorOptions options;
    // --address wins over the environment. An address given as an empty string does not fall back
    // to the variable; it is refused below like a missing one.
    const char *bus = address ? address : g_getenv("DBUS_SYSTEM_BUS_ADDRESS");
    if (!bus || !*bus) {
        fprintf(stderr, "quorvale-buffer-sim: no --address and no DBUS_SYSTEM_BUS_ADDRESS\n");
        return 2;
    }
    // Checked while still signed: -1 cast to guint would become 4294967295 and allow that many
    // buffers on one connection.
    if (per_connection < 1) {
        fprintf(stderr, "quorvale-buffer-sim: --buffers-per-connection must be at least 1\n");
        return 2;
    }
    options.address = bus;
    options.buffers_per_connection = static_cast<guint>(per_connection);
    if (storage_root) {
        // Made absolute against the current directory: "out" given in /tmp becomes /tmp/out. The
        // directory need not exist, as this works on the text alone.
        g_autofree char *absolute = g_canonicalize_filename(storage_root, nullptr);
        options.storage_root = absolute;
    }
    options.quiet = quiet;
    options.hostile = hostile;
    return qv::sim::run_simulator(options);
}
