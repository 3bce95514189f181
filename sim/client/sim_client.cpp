#include "sim/client/sim_client.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "kit/main_loop.h"

namespace qv::sim {

namespace {

// Puts the D-Bus error name in front for a remote error, so a failed test shows which error came
// back. The error stays the caller's to free.
std::string message_of(GError *error)
{
    std::string text = error->message;
    if (g_dbus_error_is_remote_error(error)) {
        g_autofree char *name = g_dbus_error_get_remote_error(error);
        text = std::string(name) + ": " + text;
    }
    return text;
}

// Blocking, for the few steps where nothing in the test process needs to run.
template <typename Cond> bool spin_until(Cond cond, int timeout_ms)
{
    // Widened before multiplying, so that a long timeout in microseconds does not overflow an int.
    const gint64 deadline = g_get_monotonic_time() + gint64{timeout_ms} * 1000;
    while (!cond()) {
        // One last check after the deadline: the condition may have come true during the final
        // sleep. The deadline is not checked while cond() itself runs, so a blocking condition can
        // overrun it.
        if (g_get_monotonic_time() >= deadline)
            return cond();
        g_usleep(1000);
    }
    return true;
}

// A value given in Options wins over the environment. With neither, the result is empty, which
// launch() rejects.
std::string or_environment(const std::string &value, const char *variable)
{
    const char *v = g_getenv(variable);
    return !value.empty() || !v ? value : v;
}

void die_with_parent(gpointer own_group)
{
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (own_group)
        setpgid(0, 0);
}

void warn_of_unclean_exit(const std::string &what)
{
    g_warning("%s", what.c_str());
}

void (*unclean_exit_check)(const std::string &) = warn_of_unclean_exit;

// Does nothing but stay installed; its firing is what wakes the main loop for poll_until().
gboolean keep_ticking(gpointer)
{
    return G_SOURCE_CONTINUE;
}

} // namespace

// ---- Answer -------------------------------------------------------------------

Answer Answer::error(const std::string &name, const std::string &message)
{
    Answer a;
    a.error_ = name;
    a.message_ = message;
    return a;
}

Answer Answer::retry(guint times)
{
    return error(kRetryError, "scripted Retry").times(times);
}

// Sinking gives reply_ a reference that outlives this call, so one Answer can be sent by several
// script() calls.
Answer Answer::reply(GVariant *body)
{
    Answer a;
    a.reply_ = share_variant(g_variant_ref_sink(body));
    return a;
}

// Both are packed as plain strings: GVariant would refuse a malformed path under the object path
// type "o", and tests need to send such paths.
Answer Answer::create_reply(const std::string &bus_name, const std::string &object_path)
{
    return reply(g_variant_new("(ss)", bus_name.c_str(), object_path.c_str()));
}

Answer Answer::crash()
{
    Answer a;
    a.crash_ = true;
    return a;
}

Answer Answer::lose()
{
    Answer a;
    a.lose_ = true;
    return a;
}

Answer &Answer::after(guint ms)
{
    delay_ms_ = ms;
    return *this;
}

Answer &Answer::hold()
{
    hold_ = true;
    return *this;
}

// A count of 0 is the same as not calling this: to_variant() leaves it out, so the script has no
// limit.
Answer &Answer::times(guint n)
{
    count_ = n;
    return *this;
}

// Writes just the settings that differ from their defaults; a default Answer gives an empty
// dictionary. The result is floating, and script() lets g_variant_new() consume it.
GVariant *Answer::to_variant() const
{
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
    if (delay_ms_)
        g_variant_builder_add(&b, "{sv}", kAnswerDelayMs, g_variant_new_uint32(delay_ms_));
    if (hold_)
        g_variant_builder_add(&b, "{sv}", kAnswerHold, g_variant_new_boolean(TRUE));
    if (!error_.empty()) {
        g_variant_builder_add(&b, "{sv}", kAnswerError, g_variant_new_string(error_.c_str()));
        g_variant_builder_add(&b, "{sv}", kAnswerMessage, g_variant_new_string(message_.c_str()));
    }
    if (reply_)
        g_variant_builder_add(&b, "{sv}", kAnswerReply, reply_.get());
    if (count_)
        g_variant_builder_add(&b, "{sv}", kAnswerCount, g_variant_new_uint32(count_));
    if (crash_)
        g_variant_builder_add(&b, "{sv}", kAnswerCrash, g_variant_new_boolean(TRUE));
    if (lose_)
        g_variant_builder_add(&b, "{sv}", kAnswerLose, g_variant_new_boolean(TRUE));
    return g_variant_builder_end(&b);
}

// ---- Simulator: the process ----------------------------------------------------

Simulator::Simulator(Options options) : control_timeout_ms_(options.control_timeout_ms)
{
    try {
        launch(options);
        wait_for_owner(options.start_timeout_ms);
    } catch (...) {
        stop();
        if (connection_)
            g_object_unref(connection_);
        throw;
    }
}

Simulator::~Simulator()
{
    const int status = stop();
    if (status != 0 && !(killed_on_purpose_ && status == -SIGKILL))
        unclean_exit_check("quorvale-buffer-sim did not exit cleanly: " +
                           (status < 0 ? "killed by signal " + std::to_string(-status)
                                       : "exit status " + std::to_string(status)));
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
}

void Simulator::set_unclean_exit_check(void (*check)(const std::string &what))
{
    unclean_exit_check = check ? check : warn_of_unclean_exit;
}

std::string Simulator::buffer_path(guint number)
{
    return kBufferPathPrefix + std::to_string(number);
}

void Simulator::launch(const Options &options)
{
    const std::string binary = or_environment(options.binary, "QV_SIM_BINARY");
    const std::string address = or_environment(options.address, "DBUS_SYSTEM_BUS_ADDRESS");
    if (binary.empty() || address.empty())
        throw Error(
            "QV_SIM_BINARY and DBUS_SYSTEM_BUS_ADDRESS must name the simulator and the bus");

    GError *error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!connection_) {
        const std::string text = message_of(error);
        g_error_free(error);
        throw Error("cannot connect to the bus " + address + ": " + text);
    }

    const std::string per_connection = std::to_string(options.buffers_per_connection);
    std::vector<const char *> argv = {binary.c_str(), "--address", address.c_str(),
                                      "--buffers-per-connection", per_connection.c_str()};
    if (!options.storage_root.empty()) {
        argv.push_back("--storage-root");
        argv.push_back(options.storage_root.c_str());
    }
    if (options.quiet)
        argv.push_back("--quiet");
    if (options.hostile)
        argv.push_back("--hostile");
    argv.push_back(nullptr);
    int log_fd = -1; // -1: the test's own stderr
    if (!options.log_file.empty()) {
        log_fd = open(options.log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (log_fd < 0)
            throw Error("cannot write " + options.log_file + ": " + g_strerror(errno));
    }
    GPid pid = 0;
    const gboolean started = g_spawn_async_with_fds(
        nullptr, const_cast<char **>(argv.data()), nullptr, G_SPAWN_DO_NOT_REAP_CHILD,
        die_with_parent, options.own_process_group ? GINT_TO_POINTER(1) : nullptr, &pid, -1, -1,
        log_fd, &error);
    if (log_fd >= 0)
        close(log_fd);
    if (!started) {
        const std::string text = error->message;
        g_error_free(error);
        throw Error("cannot start " + binary + ": " + text);
    }
    pid_ = pid;
}

void Simulator::wait_for_owner(int timeout_ms)
{
    // The name's owner must be this simulator: one that is still leaving
    // may hold it a little longer.
    auto owned_by_us = [&] {
        // Fails while nobody owns the name, which simply means another round of polling.
        g_autoptr(GVariant) owner = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetNameOwner", g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(s)"),
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        if (!owner)
            return false;
        const char *name = nullptr;
        g_variant_get(owner, "(&s)", &name);
        g_autoptr(GVariant) pid = g_dbus_connection_call_sync(
            connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
            "GetConnectionUnixProcessID", g_variant_new("(s)", name), G_VARIANT_TYPE("(u)"),
            G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
        // Stays 0 when the pid lookup fails, for instance because the owner has just left; 0 never
        // matches a started child.
        guint owner_pid = 0;
        if (pid)
            g_variant_get(pid, "(u)", &owner_pid);
        if (owner_pid != static_cast<guint>(pid_))
            return false;
        unique_name_ = name;
        return true;
    };
    // Stops waiting as soon as the child dies instead of using up the timeout. The second
    // running() rejects a child that gained the name and then exited.
    if (!spin_until([&] { return owned_by_us() || !running(); }, timeout_ms) || !running())
        throw Error(std::string("quorvale-buffer-sim did not come to own ") + kServiceName +
                    (running() ? " in time" : ": it exited with status " + std::to_string(stop())));
}

bool Simulator::running()
{
    // Once reaped, the pid may be given to another process, so it must not be waited for or
    // signalled again.
    if (pid_ == 0 || reaped_)
        return false;
    int wstatus = 0;
    // With WNOHANG, waitpid() returns 0 while the child is still running.
    if (waitpid(pid_, &wstatus, WNOHANG) != pid_)
        return true;
    reaped_ = true;
    // Exit codes are kept as they are and signals negated: exit(3) gives 3, death by SIGKILL gives
    // -9.
    status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
    return false;
}

// Sends no signal until the timeout has passed, so callers that want a prompt exit signal first.
// After the SIGKILL it allows 5 s more for the exit to be collected.
int Simulator::reap(int timeout_ms)
{
    if (!spin_until([&] { return !running(); }, timeout_ms)) {
        ::kill(pid_, SIGKILL);
        spin_until([&] { return !running(); }, 5000);
    }
    return status_;
}

void Simulator::wait_until_gone()
{
    // Empty when the child never came to own the service name; then there is no departure to wait
    // for.
    if (unique_name_.empty())
        return;
    // Once the bus has seen the factory connection go, the name is free for
    // the next simulator.
    spin_until(
        [&] {
            // Asks about the unique name, not the service name, which another simulator may
            // already have taken. A bus does not hand out a unique name twice.
            g_autoptr(GVariant) has = g_dbus_connection_call_sync(
                connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", unique_name_.c_str()),
                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
            gboolean owned = FALSE;
            if (has)
                g_variant_get(has, "(b)", &owned);
            return !owned;
        },
        2000);
}

int Simulator::stop()
{
    // pid_ is cleared below, so a second call returns the stored status and cannot signal a
    // stranger.
    if (pid_ == 0)
        return status_;
    if (running())
        ::kill(pid_, SIGTERM);
    reap(5000);
    g_spawn_close_pid(pid_);
    pid_ = 0;
    wait_until_gone();
    return status_;
}

void Simulator::kill()
{
    // The flag excuses nothing but a SIGKILL death: if the child had already exited with status 1,
    // the destructor still reports it.
    killed_on_purpose_ = true;
    // The :: is required, as a plain kill would name this member function.
    if (running())
        ::kill(pid_, SIGKILL);
    stop();
}

int Simulator::wait_for_crash(int timeout_ms)
{
    killed_on_purpose_ = true;
    if (!spin_until([&] { return !running(); }, timeout_ms))
        throw Error("quorvale-buffer-sim did not crash in time");
    // The child is already reaped here, so stop() sends no signal and just tidies up and returns
    // the status.
    return stop();
}

void Simulator::leave_bus()
{
    g_variant_unref(control("LeaveBus", nullptr, "()"));
    // Gives the child time to exit by itself. Calling stop() straight away would send SIGTERM into
    // an orderly exit and could change its status.
    reap(5000);
    stop();
}

// ---- Simulator: control calls ------------------------------------------------

GVariant *Simulator::control(const char *method, GVariant *args, const char *reply_type) const
{
    GError *error = nullptr;
    GVariant *reply = g_dbus_connection_call_sync(
        connection_, unique_name_.c_str(), kControlPath, kControlInterface, method, args,
        G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, control_timeout_ms_, nullptr, &error);
    if (!reply) {
        const std::string text = message_of(error);
        g_error_free(error);
        throw Error(std::string("simulator control call ") + method + " failed: " + text);
    }
    return reply;
}

void Simulator::script(const std::string &method, const Answer &answer,
                       const std::string &buffer_path)
{
    script(method, answer.to_variant(), buffer_path);
}

void Simulator::script(const std::string &method, GVariant *answer, const std::string &buffer_path)
{
    g_variant_unref(control(
        "Script", g_variant_new("(ss@a{sv})", method.c_str(), buffer_path.c_str(), answer), "()"));
}

void Simulator::reset_scripts()
{
    g_variant_unref(control("ResetScripts", nullptr, "()"));
}

guint Simulator::release(guint seq)
{
    g_autoptr(GVariant) r = control("Release", g_variant_new("(u)", seq), "(u)");
    guint released = 0;
    g_variant_get(r, "(u)", &released);
    return released;
}

void Simulator::emit_error(const std::string &buffer_path, const std::string &message)
{
    g_variant_unref(
        control("EmitError", g_variant_new("(ss)", buffer_path.c_str(), message.c_str()), "()"));
}

std::string Simulator::spoof_error(const std::string &buffer_path, const std::string &message,
                                   const std::string &destination)
{
    g_autoptr(GVariant) r = control(
        "SpoofError",
        g_variant_new("(sss)", buffer_path.c_str(), message.c_str(), destination.c_str()), "(s)");
    const char *name = nullptr;
    g_variant_get(r, "(&s)", &name);
    // name points into r; the returned string is copied from it before r is released.
    return name;
}

void Simulator::flood(const std::string &buffer_path, const std::string &member, GVariant *body,
                      guint count, bool spoofed, const std::string &destination)
{
    // The "v" in the format consumes a floating body, so the caller has nothing to free.
    g_variant_unref(control("Flood",
                            g_variant_new("(ssvubs)", buffer_path.c_str(), member.c_str(), body,
                                          count, spoofed, destination.c_str()),
                            "()"));
}

std::string Simulator::lose_buffer(const std::string &buffer_path)
{
    g_autoptr(GVariant) r = control("LoseBuffer", g_variant_new("(s)", buffer_path.c_str()), "(s)");
    const char *name = nullptr;
    g_variant_get(r, "(&s)", &name);
    return name;
}

std::vector<CallRecord> Simulator::calls(const std::string &member) const
{
    g_autoptr(GVariant) r = control("Calls", g_variant_new("(s)", member.c_str()), "(a(ussssavs))");
    std::vector<CallRecord> out;
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(r, "(a(ussssavs))", &iter);
    guint seq = 0;
    const char *sender, *path, *name, *signature, *outcome;
    GVariantIter *arg_iter = nullptr;
    // The "&s" strings are borrowed from the reply and copied into the record. arg_iter is newly
    // allocated for each call, and g_variant_iter_next() does not free it, hence the explicit free
    // below.
    while (g_variant_iter_next(iter, "(u&s&s&s&sav&s)", &seq, &sender, &path, &name, &signature,
                               &arg_iter, &outcome)) {
        CallRecord record;
        record.seq = seq;
        record.sender = sender;
        record.path = path;
        record.member = name;
        record.signature = signature;
        record.outcome = outcome;
        std::vector<GVariant *> args;
        GVariant *value = nullptr;
        while (g_variant_iter_next(arg_iter, "v", &value))
            args.push_back(value);
        g_variant_iter_free(arg_iter);
        record.args =
            share_variant(g_variant_ref_sink(g_variant_new_tuple(args.data(), args.size())));
        // The tuple holds its own references to the values, so those taken while iterating are
        // dropped.
        for (GVariant *a : args)
            g_variant_unref(a);
        // Sorts arguments by type, not by member name. "sa{ss}" (Create, Validate) fills
        // buffer_type and table, "ta{ss}" (PlayAt) fills start_us and table, and a call without
        // arguments leaves all three at their defaults.
        for (gsize i = 0; i < args.size(); ++i) {
            g_autoptr(GVariant) arg = g_variant_get_child_value(record.args.get(), i);
            if (g_variant_is_of_type(arg, G_VARIANT_TYPE_STRING) && record.buffer_type.empty())
                record.buffer_type = g_variant_get_string(arg, nullptr);
            else if (g_variant_is_of_type(arg, G_VARIANT_TYPE_UINT64))
                record.start_us = g_variant_get_uint64(arg);
            else if (g_variant_is_of_type(arg, G_VARIANT_TYPE("a{ss}")))
                record.table = table_from_variant(arg);
        }
        out.push_back(std::move(record));
    }
    return out;
}

int Simulator::bus_match_rules(const std::string &unique_name) const
{
    g_autoptr(GVariant) reply = g_dbus_connection_call_sync(
        connection_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
        "org.freedesktop.DBus.Debug.Stats", "GetConnectionStats",
        g_variant_new("(s)", unique_name.c_str()), G_VARIANT_TYPE("(a{sv})"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (!reply)
        return -1;
    g_autoptr(GVariant) stats = g_variant_get_child_value(reply, 0);
    guint32 rules = 0;
    if (!g_variant_lookup(stats, "MatchRules", "u", &rules))
        return -1;
    return static_cast<int>(rules);
}

guint64 Simulator::call_count(const std::string &member) const
{
    g_autoptr(GVariant) r = control("CallCounts", nullptr, "(a{st})");
    g_autoptr(GVariant) counts = g_variant_get_child_value(r, 0);
    guint64 total = 0;
    GVariantIter iter;
    const char *name = nullptr;
    guint64 count = 0;
    g_variant_iter_init(&iter, counts);
    while (g_variant_iter_next(&iter, "{&st}", &name, &count))
        if (member.empty() || member == name)
            total += count;
    return total;
}

std::vector<BufferInfo> Simulator::buffers() const
{
    g_autoptr(GVariant) r = control("Buffers", nullptr, "(a(usssss))");
    std::vector<BufferInfo> out;
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(r, "(a(usssss))", &iter);
    guint number = 0;
    const char *bus_name, *path, *type, *state, *creator;
    while (g_variant_iter_next(iter, "(u&s&s&s&s&s)", &number, &bus_name, &path, &type, &state,
                               &creator))
        out.push_back({number, bus_name, path, type, state, creator});
    return out;
}

std::vector<Delivery> Simulator::deliveries() const
{
    g_autoptr(GVariant) r = control("Deliveries", nullptr, "(a(usstssss))");
    std::vector<Delivery> out;
    g_autoptr(GVariantIter) iter = nullptr;
    g_variant_get(r, "(a(usstssss))", &iter);
    guint buffer = 0;
    guint64 start_us = 0;
    const char *path, *ending, *target, *file, *error, *creator;
    while (g_variant_iter_next(iter, "(u&s&st&s&s&s&s)", &buffer, &path, &ending, &start_us,
                               &target, &file, &error, &creator))
        out.push_back({buffer, path, ending, start_us, target, file, error, creator});
    return out;
}

// ---- Simulator: waiting --------------------------------------------------------

bool Simulator::poll_until(const std::function<bool()> &cond, int timeout_ms)
{
    // A wake-up of its own, so that the condition is checked even while
    // nothing else in the test process is ready. Not through g_timeout_add,
    // which the test process records.
    GSource *tick = g_timeout_source_new(2);
    g_source_set_callback(tick, keep_ticking, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    const bool ok = qv::kit::run_until(cond, timeout_ms);
    g_source_destroy(tick);
    g_source_unref(tick);
    return ok;
}

std::vector<CallRecord> Simulator::wait_for_calls(const std::string &member, size_t n,
                                                  int timeout_ms)
{
    std::vector<CallRecord> got;
    // The result is ignored because got keeps the last answer read. It may hold more than n calls,
    // and all of them are returned.
    poll_until(
        [&] {
            got = calls(member);
            return got.size() >= n;
        },
        timeout_ms);
    if (got.size() < n)
        throw Error("waited " + std::to_string(timeout_ms) + " ms for " + std::to_string(n) + " " +
                    member + " calls; the simulator received " + std::to_string(got.size()));
    return got;
}

} // namespace qv::sim
