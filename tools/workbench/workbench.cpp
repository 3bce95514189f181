/*
 * Runs an action file against the plugin as its host would: it brings up a bus, loads the plugin,
 * creates the actions, plays their scripts in a GLib main loop and sums up what happened.
 * run_workbench() checks the file and options first, and only then builds a Workbench, whose run()
 * goes through preparation, creation, stepping and teardown. Reports from the plugin wake the
 * runners, and the last runner to finish opens the prompt or ends the loop. Output is the shared
 * channel: the timeline listens to it, so what is printed is also what gets recorded. Teardown has
 * a strict order, since runners, actions, monitor and bus depend on one another.
 */
#include "tools/workbench/workbench.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus-glib.h>
#include <dlfcn.h>
#include <glib-unix.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "kit/main_loop.h"
#include "tools/workbench/call_monitor.h"
#include "tools/workbench/host_records.h"
#include "tools/workbench/instance_names.h"
#include "tools/workbench/interrupts.h"
#include "tools/workbench/key_reference.h"
#include "tools/workbench/prompt.h"
#include "tools/workbench/timeline.h"
#include "tools/workbench/wait_notes.h"

namespace qv::workbench {

namespace {

// The level is a set of bits that may also carry GLib's fatal or recursion flag, so single bits
// are tested, the most severe first. An error marked fatal still gives ERROR.
const char *level_name(GLogLevelFlags level)
{
    if (level & G_LOG_LEVEL_ERROR)
        return "ERROR";
    if (level & G_LOG_LEVEL_CRITICAL)
        return "CRITICAL";
    if (level & G_LOG_LEVEL_WARNING)
        return "WARNING";
    if (level & G_LOG_LEVEL_MESSAGE)
        return "MESSAGE";
    if (level & G_LOG_LEVEL_INFO)
        return "INFO";
    return "DEBUG";
}

// A run that cannot be made: said on standard error, and with --json as an
// "error" event on standard output.
void refuse(Output &out, const std::string &why, const ErrorPlace &place = {})
{
    out.error(why, place);
}

std::string parameter_list(const ActionDef &def)
{
    std::string text;
    for (const auto &[key, value] : def.parameters)
        text += (text.empty() ? "" : ", ") + key + "=" + shown_value(key, value);
    return text.empty() ? "no parameters" : text;
}

// One run from start to teardown. It keeps references to the options, file, output and timeline,
// which must outlive it, and its callbacks capture this, so it can be neither copied nor moved.
class Workbench {
  public:
    // timeline: a listener of out's events already.
    Workbench(const WorkbenchOptions &options, const ActionFile &file, Output &out,
              Timeline &timeline)
        : options_(options), file_(file), out_(out), timeline_(timeline)
    {
    }
    // When prepare() fails, run() returns without tearing down, and this call releases whatever
    // had been set up by then. After a full run it does nothing.
    ~Workbench() { shutdown(); }
    Workbench(const Workbench &) = delete;
    Workbench &operator=(const Workbench &) = delete;

    int run();

  private:
    bool prepare();
    void create_actions();
    void start_runners();
    void runner_finished();
    void wake_runners();
    void shutdown();
    void print_clips();
    void write_timeline();
    static void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message,
                       gpointer self);
    void on_signal(int signo);
    void finish_in_flight();
    // "the system bus", or the bus --bus-address gave.
    std::string bus_named() const
    {
        if (!options_.bus_address.empty())
            return "the bus at " + options_.bus_address + " (--bus-address)";
        return options_.system_bus ? "the system bus (--system-bus)" : "the private bus";
    }
    int exit_status() const;
    void name_unknown_storages();
    // The plugin's calls the buffer service never answered.
    std::vector<std::string> unanswered_calls();

    const WorkbenchOptions &options_;
    const ActionFile &file_;
    Output &out_;
    Timeline &timeline_;
    Tally tally_;
    int interrupted_by_ = 0; // the signal that stopped the run
    bool shut_down_ = false;
    // Set once prepare() has succeeded. Without it shutdown() only releases things and prints no
    // clips, accounts or summary.
    bool prepared_ = false;
    int clips_ = 0;

    std::unique_ptr<EmbeddedEnvironment> env_;
    SystemBusFaults refusals_{options_.bus_option};
    std::optional<PluginLibrary> plugin_;
    DBusGConnection *bus_ = nullptr; // a reference of the process's shared connection
    std::unique_ptr<WaitNotes> wait_notes_; // outlives the monitor and the runners
    std::unique_ptr<CallMonitor> monitor_;
    GLogFunc previous_log_ = nullptr; // the default handler before ours
    bool log_installed_ = false;
    std::vector<std::unique_ptr<Action>> actions_;
    std::vector<std::unique_ptr<Runner>> runners_;
    bool prompt_started_ = false;
    PromptSource *prompt_ = nullptr; // owned by the last runner
    Runner *prompt_runner_ = nullptr; // that runner, in runners_
    GMainLoop *loop_ = nullptr;
    std::unique_ptr<Interrupts> interrupts_;
};

// How long an interrupted run lets the plugin finish the commands in flight.
constexpr int kInFlightGraceMs = 2000;
// Dispatches at most this many ready sources where the workbench lets what
// is under way settle.
constexpr int kDrainLimit = 1000;

int Workbench::run()
{
    // The handlers come first, so a signal during preparation is recorded too. There is no loop to
    // quit at that point; the test of interrupted_by_ further down keeps the scripts from
    // starting.
    interrupts_ = std::make_unique<Interrupts>([this](int signo) { on_signal(signo); });
    if (!file_.description.empty())
        out_.note("workbench", file_.description);
    // Status 2 means the run could not be made, as opposed to 1 for a run with failures.
    if (!prepare())
        return 2;
    prepared_ = true;
    create_actions();
    // What creation set going (status events, reservations) is dispatched
    // before the first step.
    qv::kit::drain(kDrainLimit);
    loop_ = g_main_loop_new(nullptr, FALSE);
    if (!interrupted_by_) {
        start_runners();
        if (runners_.empty())
            out_.note("workbench", "no script to run (-i gives a prompt)");
        else
            g_main_loop_run(loop_);
    }
    // The grace period has to come before shutdown(), which frees the instances and with them the
    // chance of a report.
    if (interrupted_by_)
        finish_in_flight();
    shutdown();
    return exit_status();
}

int Workbench::exit_status() const
{
    // The shell's convention for a process ended by a signal: SIGINT, number 2, gives 130 and
    // SIGTERM, number 15, gives 143. An interruption outweighs failures counted before it.
    if (interrupted_by_)
        return 128 + interrupted_by_;
    return tally_.failures > 0 ? 1 : 0;
}

// Gives commands already sent a last chance to report after an interruption. The runners go first
// so that no further step starts while the main context is being dispatched, and the prompt
// pointers are cleared before them because they point into the last runner.
void Workbench::finish_in_flight()
{
    prompt_ = nullptr;
    prompt_runner_ = nullptr;
    Interrupts::set_prompt_active(false);
    runners_.clear();
    // What cannot finish however long the grace lasts is not waited for.
    const bool helpers_gone = env_ && (env_->simulator_ended() || env_->bus_ended());
    std::string skipped;
    std::vector<const Action *> waited;
    for (auto &a : actions_) {
        if (!a->awaiting_report())
            continue;
        // Ended helpers rule out a report for each action alike, so that is asked first. Otherwise
        // the wait notes judge the action by itself, and an empty answer means a report may still
        // come.
        const std::string stuck = helpers_gone ? std::string("the simulator has ended")
                                               : wait_notes_ ? wait_notes_->why_stuck(*a)
                                                             : std::string();
        if (stuck.empty())
            waited.push_back(a.get());
        else
            skipped += (skipped.empty() ? "" : "; ") + a->name() + " (" + stuck + ")";
    }
    if (!skipped.empty())
        out_.note("workbench", "not waited for, as it cannot finish: " + skipped);
    // Evaluated anew at each call: an action drops out of the text as soon as its report arrives.
    // The same text serves as the message and, once empty, as the sign that the wait is over.
    auto in_flight = [&] {
        std::string names;
        for (const Action *a : waited)
            if (a->awaiting_report())
                names += (names.empty() ? "" : ", ") + a->name();
        return names;
    };
    if (in_flight().empty())
        return;
    out_.note("workbench", "letting the plugin finish what is in flight (" + in_flight() +
                               "), at most " + std::to_string(kInFlightGraceMs / 1000) +
                               " s");
    // Ends as soon as the last awaited report is in, or after 2000 ms. What is left then is only
    // named here; shutdown() frees it.
    qv::kit::run_until([&] { return in_flight().empty(); }, kInFlightGraceMs);
    if (const std::string left = in_flight(); !left.empty())
        out_.note("workbench", "still in flight, freed as it is: " + left);
}

// A symbol only the storage manager stand-in has: the plugin's
// storage manager is the stand-in, set up by nobody, when it is there.
constexpr char kStandInSymbol[] = "_ZN2qv7standin15storage_manager11clear_callsEv";
constexpr char kStorageManagerLibrary[] = "libstoragemanager.so.1";

// Finds out which storage manager library the plugin brought in and tells the fault handler. It
// has to run after the plugin is loaded, as it only looks at what is in the process already.
void Workbench::name_unknown_storages()
{
    // RTLD_NOLOAD gives a handle only if the library is already loaded and never loads it. The
    // handle still counts as a reference, which the dlclose() below gives back.
    void *library = dlopen(kStorageManagerLibrary, RTLD_LAZY | RTLD_NOLOAD);
    if (!library)
        return;
    std::string path = kStorageManagerLibrary;
    Dl_info info = {};
    // The address of one of its functions leads to the file the library was really loaded from. If
    // that lookup fails, the plain library name stays. The path is copied into a string before the
    // handle is closed.
    if (void *open = dlsym(library, "storage_manager_open"); open && dladdr(open, &info) &&
                                                             info.dli_fname)
        path = info.dli_fname;
    const bool stand_in = dlsym(library, kStandInSymbol) != nullptr;
    dlclose(library);
    refusals_.set_storage_manager(path, stand_in);
    if (!stand_in)
        return;
    for (const ActionDef &def : file_.actions)
        if (const std::string storage = storage_named(def); !storage.empty())
            out_.note(def.name, storage + " is not known to the storage manager stand-in the plugin "
                                          "loaded (" + path + "): with " + options_.bus_option +
                                    " the workbench adds no storage, and START waits for it");
}

// Builds up what a run needs, in order of dependence: environment, plugin, bus connection, wait
// notes, monitor, log handler. A false return means the reason has been reported, and what was
// built so far is left for shutdown().
bool Workbench::prepare()
{
    std::string error;
    if (options_.system_bus) {
        out_.note("env", bus_named() + ", with the device libraries the plugin's dependencies "
                                       "resolve to; faults are refused");
    } else {
        env_ = EmbeddedEnvironment::start(options_.environment, file_, out_, &error);
        if (!env_) {
            refuse(out_, error);
            return false;
        }
    }
    plugin_ = PluginLibrary::load(options_.plugin, &error);
    if (!plugin_) {
        refuse(out_, error);
        return false;
    }
    out_.note("env", "plugin " + plugin_->path);
    if (options_.system_bus)
        name_unknown_storages();

    // As the host, the workbench owns the bus connection's lifetime: libdbus
    // must not end the process when the bus goes at the end of the run.
    g_autoptr(GError) failure = nullptr;
    bus_ = dbus_g_bus_get(DBUS_BUS_SYSTEM, &failure);
    if (!bus_) {
        refuse(out_, "cannot reach " + bus_named() + ": " + failure->message);
        return false;
    }
    DBusConnection *connection = dbus_g_connection_get_connection(bus_);
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    wait_notes_ = std::make_unique<WaitNotes>(env_ ? static_cast<Faults &>(*env_) : refusals_);
    // The monitor also tells why a report is awaited, so it runs without -c.
    std::map<std::string, std::string> names;
    // The monitor gets a map from the name each action is set up with to its name in the file.
    // Should two actions share a setup name, emplace() keeps the first.
    for (const ActionDef &def : file_.actions)
        names.emplace(action_name_setup(def), def.name);
    // A monitor that cannot start does not stop the run; it only costs the bus calls and the
    // explanations drawn from them. The callback feeds the timeline by one way or the other, as
    // doing both would record each call twice.
    monitor_ = CallMonitor::start(
        dbus_bus_get_unique_name(connection), std::move(names),
        [this](const BusEvent &event) {
            if (options_.show_calls)
                out_.bus(event); // which records it in the timeline too
            else
                timeline_.bus(event);
            wait_notes_->take(event);
        },
        &error);
    wait_notes_->set_bus_watched(monitor_ != nullptr);
    if (monitor_) {
        // The monitor reports changes of owner, so the owner at the start has to be set by hand.
        // Otherwise a service that was there all along would count as absent.
        wait_notes_->set_service_owner(monitor_->service_owner());
        out_.set_before_line([this] { monitor_->drain(); });
    } else if (options_.show_calls)
        out_.note("env", error + "; the calls are not shown");
    // GLib keeps the bare pointer to this object, so shutdown() must put the previous handler back
    // before the object goes.
    previous_log_ = g_log_set_default_handler(on_log, this);
    log_installed_ = true;
    return true;
}

// Creates an action for each definition, in the order of the file. The hook says nothing of which
// action has reported, so it wakes the runners together.
void Workbench::create_actions()
{
    Action::Hooks hooks;
    hooks.reported = [this] { wake_runners(); };
    for (const ActionDef &def : file_.actions) {
        auto action = std::make_unique<Action>(def, *plugin_, out_, hooks);
        std::string error;
        if (action->create(&error)) {
            out_.note(def.name, "created: buffertype " + def.buffer_type + "; " +
                                     parameter_list(def));
        } else {
            // A failed creation lowers the exit status but does not end the run, so the other
            // actions are still tried.
            ++tally_.failures;
            out_.failure(def.name, 0, "plugin_create", error);
        }
        // A failed action is kept as well, so that an index into actions_ means the same action in
        // file_.actions. on_log() relies on this, and later loops skip such an action by
        // created().
        actions_.push_back(std::move(action));
    }
}

void Workbench::start_runners()
{
    Faults &faults = env_ ? static_cast<Faults &>(*env_) : refusals_;
    // The runners are all built before the first begins. If one began earlier and finished at
    // once, runner_finished() would see no unfinished runner and take the scripts for done.
    for (auto &action : actions_) {
        if (!action->created() || action->def().script.empty())
            continue;
        runners_.push_back(std::make_unique<Runner>(std::make_unique<ScriptSource>(*action), faults,
                                                    out_, tally_, file_.deadline_ms,
                                                    [this] { runner_finished(); }));
        runners_.back()->set_explainer(wait_notes_.get());
    }
    // With no script to play, the prompt opens directly, through the same path as after the last
    // script.
    if (runners_.empty() && options_.interactive) {
        runner_finished();
        return;
    }
    for (auto &runner : runners_)
        runner->begin();
}

// Called whenever a runner ends, and acts only when none is left unfinished. With -i the first
// such moment adds a runner for the prompt, and the second, when the prompt itself is done, quits
// the loop.
void Workbench::runner_finished()
{
    for (auto &runner : runners_)
        if (!runner->finished())
            return;
    if (options_.interactive && !prompt_started_) {
        prompt_started_ = true;
        std::vector<Action *> actions;
        for (auto &a : actions_)
            actions.push_back(a.get());
        Faults &faults = env_ ? static_cast<Faults &>(*env_) : refusals_;
        auto prompt = std::make_unique<PromptSource>(std::move(actions), out_, tally_);
        // The plain pointer is taken before ownership moves into the runner. on_signal() needs it
        // to reach the prompt, and it must be cleared whenever runners_ is.
        prompt_ = prompt.get();
        runners_.push_back(std::make_unique<Runner>(std::move(prompt), faults, out_, tally_,
            file_.deadline_ms, [this] { runner_finished(); }));
        prompt_runner_ = runners_.back().get();
        runners_.back()->set_explainer(wait_notes_.get());
        runners_.back()->begin();
        return;
    }
    if (loop_)
        g_main_loop_quit(loop_);
}

void Workbench::wake_runners()
{
    for (auto &runner : runners_)
        runner->wake();
}

// Ctrl-C has two meanings: while the prompt takes steps it only affects the current step or line,
// and otherwise it stops the run. Other signals stop the run in either case.
void Workbench::on_signal(int signo)
{
    if (signo == SIGINT && prompt_ && prompt_->taking_steps()) {
        // cancel() is tried only when a step may be under way, not while the prompt waits for
        // input. If there was nothing to cancel, the typed line is cleared instead.
        if (prompt_->waiting_for_input() || !prompt_runner_ || !prompt_runner_->cancel())
            prompt_->clear_line();
        return;
    }
    // The first signal decides the exit status and the wording of the summary; a later one that
    // gets here changes neither.
    if (interrupted_by_)
        return;
    interrupted_by_ = signo;
    out_.note("workbench", std::string(signo == SIGINT   ? "interrupted"
                                       : signo == SIGHUP ? "hung up"
                                                         : "terminated") +
                               ": the scripts stop here (again: exit at once)");
    if (loop_)
        g_main_loop_quit(loop_);
}

// Static because GLib takes a plain function pointer, with the object handed over as self. It
// names the action a log line belongs to and passes the line to the output under that name.
void Workbench::on_log(const gchar *domain, GLogLevelFlags level, const gchar *message,
                       gpointer self)
{
    try {
        auto *wb = static_cast<Workbench *>(self);
        if ((level & (G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG)) && !wb->options_.debug_log)
            return;
        std::vector<NamedInstance> instances;
        // Every action of the file: a line logged while the first of several
        // is being created names none, and with one action it is that one's.
        for (size_t i = 0; i < wb->file_.actions.size(); ++i) {
            // During create_actions() the list is still shorter than the file's, and an action may
            // have failed. In both cases the address stays empty and only the name is offered for
            // matching.
            const Action *a = i < wb->actions_.size() ? wb->actions_[i].get() : nullptr;
            instances.push_back({a && a->created() ? a->address() : std::string(),
                                 wb->file_.actions[i].name});
        }
        const AttributedLog line = attribute_log(message ? message : "", instances);
        wb->out_.log(line.action, level_name(level), domain ? domain : "", line.message,
                     line.named);
    } catch (...) {
        // Nothing may be thrown back into the code that logged.
    }
}

// Needs the embedded environment, which the caller checks. A clip with an error is printed but not
// counted in the summary's total.
void Workbench::print_clips()
{
    std::string error;
    for (const ClipLine &clip : env_->clips(&error)) {
        out_.clip(clip);
        if (clip.error.empty())
            ++clips_;
    }
    if (!error.empty())
        out_.note("env", env_->simulator_ended() || env_->bus_ended() ? error
                                                                     : "cannot list the clips: " + error);
}

std::vector<std::string> Workbench::unanswered_calls()
{
    std::vector<std::string> out;
    if (!monitor_)
        return out;
    // Answers may already have arrived without being processed, so they are taken in first.
    // Without this an answered call could be listed as open.
    monitor_->drain();
    for (const CallMonitor::Unanswered &c : monitor_->unanswered()) {
        char sent[32];
        // Writes a decimal point in any locale, unlike printf. A call sent 1234567 us after the
        // start shows as 1.235.
        g_ascii_formatd(sent, sizeof sent, "%.3f",
                        static_cast<double>(c.at_us - out_.start_us()) / 1e6);
        out.push_back((c.action.empty() ? std::string() : c.action + ": ") + c.method + " #" +
                      std::to_string(c.serial) +
                      (c.buffer ? " to buffer " + std::to_string(c.buffer) : std::string()) +
                      ", sent at " + sent + " s" +
                      (c.given_up ? ": the bus gave up on it (NoReply)" : ": no answer yet"));
    }
    return out;
}

// The text account of each action (text output only: JSON has the events
// themselves), and the trace and the plot when asked for.
void Workbench::write_timeline()
{
    // Closes the spans still open, so it has to precede the accounts and both files. Nothing is
    // recorded in the timeline afterwards.
    timeline_.finish(g_get_monotonic_time());
    if (out_.format() == Output::Format::Text)
        for (const auto &[action, account] : timeline_.accounts())
            out_.note(action, account);
    // The first member refers to the path in the options and the second owns the text. An output
    // that was not asked for is not generated, and its empty path is skipped below.
    const std::pair<const std::string &, std::string> files[] = {
        {options_.trace_file,
         options_.trace_file.empty() ? "" : timeline_.chrome_trace(file_.path, QV_VERSION)},
        {options_.plot_file, options_.plot_file.empty() ? "" : timeline_.svg(file_.path)}};
    for (const auto &[path, contents] : files) {
        if (path.empty())
            continue;
        g_autoptr(GError) error = nullptr;
        // A failed write is noted and leaves the exit status alone, and the other file is still
        // attempted.
        if (g_file_set_contents(path.c_str(), contents.c_str(),
                                static_cast<gssize>(contents.size()), &error))
            out_.note("workbench", "wrote " + path);
        else
            out_.note("workbench", std::string("cannot write: ") + error->message);
    }
}

// Takes the run down and prints its closing report. The order matters: instances are freed before
// the counts are read, the clips are listed before the simulator stops, and the bus goes only
// after the monitor, the actions and our connection.
void Workbench::shutdown()
{
    if (shut_down_)
        return;
    // Set before any work, so that the destructor's call after run() returns at once.
    shut_down_ = true;
    prompt_ = nullptr;
    prompt_runner_ = nullptr;
    // The script sources refer to the actions, so the runners have to go while the actions still
    // exist.
    runners_.clear();
    // What the instances leave unfinished as the host frees them.
    std::vector<std::string> freed;
    // Gathered before the instances are freed. An action named door that still awaits STOP gives
    // "door: STOP not reported", and it gets a second entry if it was started.
    for (auto &action : actions_) {
        if (!action->created())
            continue;
        for (const std::string &command : action->awaited())
            freed.push_back(action->name() + ": " + command + " not reported");
        if (action->started())
            freed.push_back(action->name() + ": started, never stopped");
    }
    // The host frees its instances; the plugin reports nothing then.
    for (auto &action : actions_)
        action->free_instance();
    // Dispatches what freeing the instances set going, so that the report counts below include
    // anything that still arrives. The limit on dispatches keeps a source that is always ready
    // from holding up the end.
    qv::kit::drain(kDrainLimit);
    int reports = 0;
    for (auto &action : actions_)
        reports += static_cast<int>(action->report_count());
    if (prepared_) {
        if (env_)
            print_clips();
        else
            out_.note("env", "the clips are wherever the buffer service on the system bus put them");
        // Comes after the clips, because they reach the timeline as events and it takes none once
        // finished.
        write_timeline();
        SummaryLine summary;
        summary.freed = std::move(freed);
        summary.unanswered = unanswered_calls();
        for (auto &action : actions_)
            summary.unsolicited += static_cast<int>(action->unsolicited_count());
        summary.reports = reports;
        summary.met = tally_.met;
        summary.failures = tally_.failures;
        summary.clips = clips_;
        if (interrupted_by_)
            summary.interrupted = signal_name(interrupted_by_);
        // The same calculation run() returns, so the printed status and the real one agree. A
        // simulator that ends badly further down is noted but does not change it.
        summary.exit_status = exit_status();
        out_.summary(summary);
    }

    // A helper that has ended by itself is not asked to stop again, and the simulator needs the
    // bus to be there as well.
    if (env_ && !env_->simulator_ended() && !env_->bus_ended()) {
        if (const int status = env_->stop_simulator(); status != 0)
            out_.note("env", "the buffer service simulator ended with status " +
                                 std::to_string(status));
    }
    // The hook reaches through monitor_, so it has to be removed before the monitor is, as lines
    // are still printed after this.
    out_.set_before_line(nullptr);
    monitor_.reset();
    actions_.clear();
    if (log_installed_)
        g_log_set_default_handler(previous_log_, nullptr);
    // The plugin has finished with the bus: only now may the daemon go.
    if (bus_)
        dbus_g_connection_unref(std::exchange(bus_, nullptr));
    if (env_) {
        env_->stop_bus();
        // The directory's name is read before the environment is reset, since the environment is
        // what knows it.
        out_.note("env", env_->work_dir_kept() ? "work directory kept: " + env_->work_dir()
                                               : "work directory " + env_->work_dir() +
                                                     " removed (--keep keeps it)");
        env_.reset();
    }
    // The pointer is nulled together with the release. on_signal() tests it, and the signal
    // handlers stay in place until the next step.
    if (loop_)
        g_main_loop_unref(std::exchange(loop_, nullptr));
    interrupts_.reset();
}

std::string topics_text(const TopicList &t)
{
    std::string out;
    // An unset topic is shown in its place, not skipped, so the positions stay readable:
    // "UserAlarm, Recurring, (none)".
    for (const std::optional<std::string> *topic : {&t.topic0, &t.topic1, &t.topic2})
        out += (out.empty() ? "" : ", ") + (*topic ? **topic : std::string("(none)"));
    return out;
}

// Whether the plugin gets the action's buffer only when a START needs it,
// and drops it after each STOP: a continuous action whose every condition
// is UserAlarm, Recurring, Interval, with no event or one ending in
// Interval or Pulse.
bool buffer_on_demand(const ActionDef &def, const std::string &type)
{
    // An unset topic compares unequal to any text, so it fails the match. A null or_last means
    // there is no second choice for the last topic.
    auto is = [](const TopicList &t, const char *last, const char *or_last) {
        return t.topic0 == "UserAlarm" && t.topic1 == "Recurring" &&
               (t.topic2 == last || (or_last && t.topic2 == or_last));
    };
    if (type != "continuous" || def.conditions.empty())
        return false;
    // One condition that differs is enough for a kept buffer. Pulse is accepted for the event
    // alone: an Interval condition with a Pulse event gives true, a Pulse condition gives false.
    for (const TopicList &c : def.conditions)
        if (!is(c, "Interval", nullptr))
            return false;
    return !def.event || is(*def.event, "Interval", "Pulse");
}

std::string duration_text(gint64 ms)
{
    // Whole seconds are shortened and the rest stays exact: 2000 gives "2 s", 1500 gives "1500 ms"
    // and 0 gives "0 s".
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// Without the embedded environment the faults cannot be: each fault step
// of a script is refused before anything runs, naming the option that
// chose the bus. True when there was one.
bool refuse_faults(const ActionFile &file, const std::string &option, Output &out)
{
    // The loops go on after a hit, so that one attempt lists each refused step of the file.
    bool refused = false;
    for (const ActionDef &def : file.actions)
        for (const ScriptLine &line : def.script) {
            const std::string why = SystemBusFaults::refusal(line.step.kind, option);
            if (why.empty())
                continue;
            const std::string group = "action " + def.name;
            // The place given is that of the script key, not of the single step; the step is told
            // apart by its index and text.
            const int at = file.lines.key_line(group, "script");
            refuse(out,
                   file.path + ":" + std::to_string(at) + ": [" + group + "] script: step " +
                       std::to_string(line.index) + " '" + line.step.text + "': refused: " + why,
                   {file.path, at, group, "script", option});
            refused = true;
        }
    return refused;
}

// The account for --check: it shows what the file comes to, with setup parameters and buffer
// handling worked out, without loading the plugin or touching a bus.
void print_file(const ActionFile &file, Output &out)
{
    if (!file.description.empty())
        out.note("workbench", file.description);
    out.note("workbench", "deadline of an expected report: " + duration_text(file.deadline_ms));
    for (const ActionDef &def : file.actions) {
        out.note(def.name, "buffertype " + def.buffer_type + "; " + parameter_list(def));
        std::string type;
        // The action type is picked up in passing from the derived setup parameters. If it is not
        // among them, type stays empty and the buffer counts as made at INIT.
        for (const auto &[key, value] : setup_parameters(def)) {
            out.note(def.name, "setup " + key + "=" + shown_value(key, value));
            if (key == "SETUP_PARAMETER_ACTION_TYPE")
                type = value;
        }
        for (const auto &[key, value] : def.start)
            out.note(def.name, "start parameter " + key + "=" + shown_value(key, value));
        for (size_t i = 0; i < def.conditions.size(); ++i)
            out.note(def.name, "condition " + std::to_string(i + 1) + ": " +
                                   topics_text(def.conditions[i]));
        if (def.event)
            out.note(def.name, "event: " + topics_text(*def.event));
        if (buffer_on_demand(def, type))
            out.note(def.name, "buffer on demand: made by each START, dropped after each STOP");
        else
            out.note(def.name, "buffer made at INIT and kept");
        if (const std::optional<long long> window = one_shot_window(def))
            out.note(def.name, "one-shot: start times from " + std::to_string(*window) +
                                   " s before now to now");
        if (def.script.empty())
            out.note(def.name, "no script (steps at the prompt, -i)");
        for (const ScriptLine &line : def.script)
            out.step(def.name, line.index, line.step.text);
    }
}

} // namespace

bool terminal_output()
{
    const char *term = g_getenv("TERM");
    // Both must hold: standard output is a terminal, and TERM does not call it dumb. An unset TERM
    // is no objection.
    return isatty(STDOUT_FILENO) && !(term && g_str_equal(term, "dumb"));
}

bool colour_wanted(ColourChoice choice)
{
    // An explicit choice beats both the terminal test and NO_COLOR. In the automatic case an empty
    // NO_COLOR counts as not set.
    if (choice != ColourChoice::Auto)
        return choice == ColourChoice::Always;
    const char *no_colour = g_getenv("NO_COLOR");
    return terminal_output() && !(no_colour && *no_colour);
}

// Goes from the cheap checks to the costly ones, so a bad file, strict warnings, impossible faults
// or an unwritable path end it with 2 before anything is started.
int run_workbench(const WorkbenchOptions &options)
{
    Output out(options.json ? Output::Format::Json : Output::Format::Text);
    out.set_clock(options.clock);
    // JSON must stay free of terminal control text, so live lines and colour are off there
    // whatever the terminal or the options say.
    out.set_live_allowed(!options.json && terminal_output());
    out.set_colour(!options.json && colour_wanted(options.colour));
    ActionFile file;
    try {
        file = load_action_file(options.action_file);
    } catch (const ActionFileError &e) {
        refuse(out, e.what(), {e.file, e.line, e.group, e.key, ""});
        return 2;
    }
    // The name column is at least 10 wide and grows with the longest name: names of 4 and 14
    // characters give 14.
    size_t widest = 10;
    std::vector<std::string> names;
    for (const ActionDef &def : file.actions) {
        widest = std::max(widest, def.name.size());
        names.push_back(def.name);
    }
    out.set_who_width(static_cast<int>(widest));
    out.set_actions(std::move(names));
    if (!options.check)
        out.header(file.path);
    const std::vector<KeyWarning> warnings = check_keys(file);
    size_t refusing = 0;
    // Each warning is printed, but only those marked strict count towards a refusal, and only with
    // --strict.
    for (const KeyWarning &w : warnings) {
        out.warning({file.path, w.line, w.group, w.key, w.value, w.hint, w.text, w.strict});
        refusing += w.strict ? 1 : 0;
    }
    if (options.strict && refusing > 0) {
        refuse(out,
               file.path + ": refused: " + std::to_string(refusing) + " warning" +
                   (refusing == 1 ? "" : "s") + " (--strict)",
               {file.path, 0, "", "", "--strict"});
        return 2;
    }
    if (options.system_bus && !options.check && refuse_faults(file, options.bus_option, out))
        return 2;
    // A negative value means the option was not given, so 0 is a real deadline. It is applied
    // before the check prints, which thus shows the deadline a run would use.
    if (options.deadline_ms >= 0)
        file.deadline_ms = options.deadline_ms;
    if (options.check) {
        print_file(file, out);
        return 0;
    }
    // The trace and the plot are written at the end: a path that cannot
    // take them is refused before the run.
    for (const auto &[path, option] : {std::pair{&options.trace_file, "--trace"},
                                       std::pair{&options.plot_file, "--plot"}}) {
        if (path->empty())
            continue;
        g_autoptr(GError) error = nullptr;
        // Tries the path by writing an empty file, which replaces what was there. The contents
        // follow when the run shuts down.
        if (!g_file_set_contents(path->c_str(), "", 0, &error)) {
            ErrorPlace place;
            place.option = option;
            refuse(out, std::string(option) + ": " + error->message, place);
            return 2;
        }
    }
    // Takes the output's own start time, so that times in the trace and in the printed lines count
    // from the same moment.
    Timeline timeline(out.start_us());
    for (const ActionDef &def : file.actions)
        timeline.add_action(def.name);
    // Attached after the tracks are added, so that they follow the order of the file and not that
    // of the first events.
    out.add_listener([&timeline](const Event &e) { timeline.take(e); });
    // Declared last and so destroyed first: its teardown still writes to the output and the
    // timeline.
    Workbench workbench(options, file, out, timeline);
    return workbench.run();
}

} // namespace qv::workbench
