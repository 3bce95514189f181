// quorvale-bench: how fast and how small the plugin is, next to the bus it
// runs on. See bench/README.md.
//
//   quorvale-bench [--json FILE] [--quick] [--samples N] [--scale N]
//                  [--plugin PATH] [--simulator PATH]
//   quorvale-bench --phase flood [--flood-mib N] [--plugin PATH] [--simulator PATH]
//
// Runs the main phase and the limits phase, each in a child process of its
// own, then prints one table of every figure and writes it as JSON. The
// flood phase runs alone, on request, and prints its own table.
#include <glib.h>
#include <glib/gstdio.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/figures.h"
#include "bench/phases.h"
#include "tools/scratch/scratch_dir.h"

namespace {

// A phase ends with the run that started it.
void die_with_parent(gpointer)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
}

// GLib's slice allocator keeps freed blocks in caches of its own, which a
// heap counter sees as live. It reads G_SLICE once, possibly before main
// (GObject's type system starts in a constructor), so the process starts
// again with it set.
void restart_without_slices(char **argv)
{
    const char *slice = getenv("G_SLICE");
    if (slice && strcmp(slice, "always-malloc") == 0)
        return;
    setenv("G_SLICE", "always-malloc", 1);
    execv("/proc/self/exe", argv);
    perror("quorvale-bench: cannot start again with G_SLICE=always-malloc");
    exit(1);
}

// The simulator keeps a socket per connection, and the benchmark makes
// thousands of buffers: allow as many descriptors as the system does.
void raise_descriptor_limit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

std::string or_environment(const char *value, const char *variable, const char *fallback)
{
    if (value)
        return value;
    const char *v = g_getenv(variable);
    return v && *v ? v : fallback;
}

int run_phase(const char *phase, const qv::bench::Options &options,
              const std::string &out_path)
{
    const std::string samples = std::to_string(options.samples);
    const std::string scale = std::to_string(options.scale);
    const char *argv[] = {"/proc/self/exe",
                          "--phase",
                          phase,
                          "--out",
                          out_path.c_str(),
                          "--samples",
                          samples.c_str(),
                          "--scale",
                          scale.c_str(),
                          "--plugin",
                          options.plugin_path.c_str(),
                          "--simulator",
                          options.sim_path.c_str(),
                          "--work-dir",
                          options.work_dir.c_str(),
                          options.quick ? "--quick" : nullptr,
                          nullptr};
    int status = 0;
    g_autoptr(GError) error = nullptr;
    if (!g_spawn_sync(nullptr, const_cast<char **>(argv), nullptr, G_SPAWN_CHILD_INHERITS_STDIN,
                      die_with_parent, nullptr, nullptr, nullptr, &status, &error)) {
        fprintf(stderr, "quorvale-bench: cannot run the %s phase: %s\n", phase, error->message);
        return 1;
    }
    if (!g_spawn_check_wait_status(status, &error)) {
        fprintf(stderr, "quorvale-bench: the %s phase failed: %s\n", phase, error->message);
        return 1;
    }
    return 0;
}

// The run's own directory: bus directories with their sockets, logs, the
// phases' figures.
} // namespace

int main(int argc, char **argv)
{
    restart_without_slices(argv);
    raise_descriptor_limit();

    g_autofree char *json_path = nullptr;
    g_autofree char *phase = nullptr;
    g_autofree char *out_path = nullptr;
    g_autofree char *plugin = nullptr;
    g_autofree char *simulator = nullptr;
    g_autofree char *work_dir = nullptr;
    qv::bench::Options options;
    gboolean quick = FALSE;
    GOptionEntry entries[] = {
        {"json", 0, 0, G_OPTION_ARG_FILENAME, &json_path,
         "Where the figures go as JSON (default: bench-results.json)", "FILE"},
        {"quick", 0, 0, G_OPTION_ARG_NONE, &quick,
         "A short run with few samples and 100 instances at most, to check the benchmark itself",
         nullptr},
        {"samples", 0, 0, G_OPTION_ARG_INT, &options.samples,
         "Interleaved plugin/raw pairs per latency figure (default 300)", "N"},
        {"scale", 0, 0, G_OPTION_ARG_INT, &options.scale,
         "The largest instance count (default 1000)", "N"},
        {"plugin", 0, 0, G_OPTION_ARG_FILENAME, &plugin,
         "The plugin library (default: $QV_PLUGIN_LIBRARY, else the one built with this)", "PATH"},
        {"simulator", 0, 0, G_OPTION_ARG_FILENAME, &simulator,
         "The buffer service simulator (default: $QV_SIM_BINARY, else the one built with this)",
         "PATH"},
        {"flood-mib", 0, 0, G_OPTION_ARG_INT, &options.flood_mib,
         "With --phase flood: MiB of signals queued for the host (default 100)", "N"},
        {"phase", 0, 0, G_OPTION_ARG_STRING, &phase,
         "One phase alone: flood (main, limits and instructions are the run's own)", "NAME"},
        {"out", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_FILENAME, &out_path, "phase output", "FILE"},
        {"work-dir", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_FILENAME, &work_dir, "phase files",
         "DIR"},
        {}};
    g_autoptr(GOptionContext) context = g_option_context_new("- plugin benchmarks");
    g_option_context_add_main_entries(context, entries, nullptr);
    g_autoptr(GError) error = nullptr;
    if (!g_option_context_parse(context, &argc, &argv, &error)) {
        fprintf(stderr, "quorvale-bench: %s\n", error->message);
        return 2;
    }
    options.quick = quick;
    if (options.quick) {
        options.samples = std::min(options.samples, 40);
        options.scale = std::min(options.scale, 100);
    }
    if (options.samples < 10 || options.scale < 100) {
        fprintf(stderr, "quorvale-bench: --samples must be 10 or more, --scale 100 or more\n");
        return 2;
    }
    options.plugin_path = or_environment(plugin, "QV_PLUGIN_LIBRARY", QV_BENCH_PLUGIN_LIBRARY);
    options.sim_path = or_environment(simulator, "QV_SIM_BINARY", QV_BENCH_SIM_BINARY);

    if (phase && strcmp(phase, "flood") == 0) {
        if (options.flood_mib < 1 || options.flood_mib > 1024) {
            fprintf(stderr, "quorvale-bench: --flood-mib must be from 1 to 1024\n");
            return 2;
        }
        std::string failure;
        const std::string dir =
            work_dir ? std::string(work_dir)
                     : qv::scratch::make_process_dir(g_get_tmp_dir(), "qv-bench-", &failure);
        if (dir.empty()) {
            fprintf(stderr, "quorvale-bench: %s\n", failure.c_str());
            return 1;
        }
        options.work_dir = dir;
        const int status = qv::bench::run_flood_phase(options);
        if (!work_dir)
            qv::scratch::remove_tree(dir);
        return status;
    }
    if (phase) {
        if (!out_path || !work_dir) {
            fprintf(stderr, "quorvale-bench: --phase needs --out and --work-dir\n");
            return 2;
        }
        options.work_dir = work_dir;
        if (strcmp(phase, "main") == 0)
            return qv::bench::run_main_phase(options, out_path);
        if (strcmp(phase, "limits") == 0)
            return qv::bench::run_limits_phase(options, out_path);
        if (strcmp(phase, "instructions") == 0)
            return qv::bench::run_instructions_phase(options);
        fprintf(stderr, "quorvale-bench: no phase '%s'\n", phase);
        return 2;
    }

    // Named for this process: a run that was killed leaves its folder to the
    // next run to remove.
    std::string failure;
    const std::string dir = qv::scratch::make_process_dir(g_get_tmp_dir(), "qv-bench-", &failure);
    if (dir.empty()) {
        fprintf(stderr, "quorvale-bench: %s\n", failure.c_str());
        return 1;
    }
    options.work_dir = dir;
    const std::string main_out = dir + "/main.figures";
    const std::string limits_out = dir + "/limits.figures";
    const gint64 started = g_get_monotonic_time();
    const bool ran = run_phase("main", options, main_out) == 0 &&
                     run_phase("limits", options, limits_out) == 0;
    qv::bench::Figures figures;
    qv::bench::Figures limits;
    const bool loaded = ran && figures.load(main_out) && limits.load(limits_out);
    qv::scratch::remove_tree(dir);
    if (!loaded) {
        if (ran)
            fprintf(stderr, "quorvale-bench: a phase left no figures\n");
        return 1;
    }
    figures.append(limits);

    const double seconds = static_cast<double>(g_get_monotonic_time() - started) / 1e6;
    printf("quorvale-bench on %s; %.0f s\n\n", qv::bench::machine_summary().c_str(), seconds);
    figures.print_table(stdout);
    const std::string json = json_path ? json_path : "bench-results.json";
    g_autoptr(GDateTime) now = g_date_time_new_now_utc();
    g_autofree char *date = g_date_time_format_iso8601(now);
    g_autofree char *run = g_strdup_printf(
        "{\"date\": \"%s\", \"seconds\": %.0f, \"samples\": %d, \"scale\": %d, \"quick\": %s}",
        date, seconds, options.samples, options.scale, options.quick ? "true" : "false");
    if (!figures.write_json(json, qv::bench::machine_json(), run)) {
        fprintf(stderr, "quorvale-bench: cannot write %s\n", json.c_str());
        return 1;
    }
    printf("\nfigures written to %s\n", json.c_str());
    return 0;
}
