#include "tools/workbench/workbench.h"

#include <dbus/dbus-glib-lowlevel.h>
#include <dbus/dbus-glib.h>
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
#include "tools/workbench/wait_notes.h"

namespace qv::workbench {

namespace {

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

class Workbench {
  public:
    Workbench(const WorkbenchOptions &options, const ActionFile &file, Output &out)
        : options_(options), file_(file), out_(out)
    {
    }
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
    static void on_log(const gchar *domain, GLogLevelFlags level, const gchar *message,
                       gpointer self);
    void on_signal(int signo);
    void finish_in_flight();
    int exit_status() const;

    const WorkbenchOptions &options_;
    const ActionFile &file_;
    Output &out_;
    Tally tally_;
    int interrupted_by_ = 0; // the signal that stopped the run
    bool shut_down_ = false;
    bool prepared_ = false;
    int clips_ = 0;

    std::unique_ptr<EmbeddedEnvironment> env_;
    SystemBusFaults refusals_;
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
    interrupts_ = std::make_unique<Interrupts>([this](int signo) { on_signal(signo); });
    if (!file_.description.empty())
        out_.note("workbench", file_.description);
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
    if (interrupted_by_)
        finish_in_flight();
    shutdown();
    return exit_status();
}

int Workbench::exit_status() const
{
    if (interrupted_by_)
        return 128 + interrupted_by_;
    return tally_.failures > 0 ? 1 : 0;
}

void Workbench::finish_in_flight()
{
    prompt_ = nullptr;
    Interrupts::set_prompt_active(false);
    runners_.clear();
    auto in_flight = [this] {
        std::string names;
        for (auto &a : actions_)
            if (a->awaiting_report())
                names += (names.empty() ? "" : ", ") + a->name();
        return names;
    };
    if (in_flight().empty())
        return;
    out_.note("workbench", "letting the plugin finish what is in flight (" + in_flight() +
                               "), at most " + std::to_string(kInFlightGraceMs / 1000) +
                               " s");
    qv::kit::run_until([&] { return in_flight().empty(); }, kInFlightGraceMs);
    if (const std::string left = in_flight(); !left.empty())
        out_.note("workbench", "still in flight, freed as it is: " + left);
}

bool Workbench::prepare()
{
    std::string error;
    if (options_.system_bus) {
        out_.note("env", "the system bus, with the device libraries the plugin's dependencies "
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

    // As the host, the workbench owns the bus connection's lifetime: libdbus
    // must not end the process when the bus goes at the end of the run.
    g_autoptr(GError) failure = nullptr;
    bus_ = dbus_g_bus_get(DBUS_BUS_SYSTEM, &failure);
    if (!bus_) {
        refuse(out_, std::string("cannot reach the system bus: ") + failure->message);
        return false;
    }
    DBusConnection *connection = dbus_g_connection_get_connection(bus_);
    dbus_connection_set_exit_on_disconnect(connection, FALSE);
    wait_notes_ = std::make_unique<WaitNotes>(env_ ? static_cast<Faults &>(*env_) : refusals_);
    // The monitor also tells why a report is awaited, so it runs without -c.
    std::map<std::string, std::string> names;
    for (const ActionDef &def : file_.actions)
        names.emplace(action_name_setup(def), def.name);
    monitor_ = CallMonitor::start(
        dbus_bus_get_unique_name(connection), std::move(names),
        [this](const BusEvent &event) {
            if (options_.show_calls)
                out_.bus(event);
            wait_notes_->take(event);
        },
        &error);
    wait_notes_->set_bus_watched(monitor_ != nullptr);
    if (monitor_)
        out_.set_before_line([this] { monitor_->drain(); });
    else if (options_.show_calls)
        out_.note("env", error + "; the calls are not shown");
    previous_log_ = g_log_set_default_handler(on_log, this);
    log_installed_ = true;
    return true;
}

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
            ++tally_.failures;
            out_.failure(def.name, 0, "plugin_create", error);
        }
        actions_.push_back(std::move(action));
    }
}

void Workbench::start_runners()
{
    Faults &faults = env_ ? static_cast<Faults &>(*env_) : refusals_;
    for (auto &action : actions_) {
        if (!action->created() || action->def().script.empty())
            continue;
        runners_.push_back(std::make_unique<Runner>(std::make_unique<ScriptSource>(*action), faults,
                                                    out_, tally_, file_.deadline_ms,
                                                    [this] { runner_finished(); }));
        runners_.back()->set_explainer(wait_notes_.get());
    }
    if (runners_.empty() && options_.interactive) {
        runner_finished();
        return;
    }
    for (auto &runner : runners_)
        runner->begin();
}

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
        auto prompt = std::make_unique<PromptSource>(std::move(actions), out_);
        prompt_ = prompt.get();
        runners_.push_back(std::make_unique<Runner>(std::move(prompt), faults, out_, tally_,
            file_.deadline_ms, [this] { runner_finished(); }));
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

void Workbench::on_signal(int signo)
{
    if (signo == SIGINT && prompt_ && prompt_->waiting_for_input()) {
        prompt_->clear_line();
        return;
    }
    if (interrupted_by_)
        return;
    interrupted_by_ = signo;
    out_.note("workbench", std::string(signo == SIGINT ? "interrupted" : "terminated") +
                               ": the scripts stop here (again: exit at once)");
    if (loop_)
        g_main_loop_quit(loop_);
}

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

void Workbench::print_clips()
{
    std::string error;
    for (const ClipLine &clip : env_->clips(&error)) {
        out_.clip(clip);
        if (clip.error.empty())
            ++clips_;
    }
    if (!error.empty())
        out_.note("env", "cannot list the clips: " + error);
}

void Workbench::shutdown()
{
    if (shut_down_)
        return;
    shut_down_ = true;
    prompt_ = nullptr;
    runners_.clear();
    // The host frees its instances; the plugin reports nothing then.
    for (auto &action : actions_)
        action->free_instance();
    qv::kit::drain(kDrainLimit);
    int reports = 0;
    for (auto &action : actions_)
        reports += static_cast<int>(action->report_count());
    if (prepared_) {
        if (env_)
            print_clips();
        else
            out_.note("env", "the clips are wherever the buffer service on the system bus put them");
        SummaryLine summary;
        summary.reports = reports;
        summary.met = tally_.met;
        summary.failures = tally_.failures;
        summary.clips = clips_;
        if (interrupted_by_)
            summary.interrupted = signal_name(interrupted_by_);
        summary.exit_status = exit_status();
        out_.summary(summary);
    }

    if (env_) {
        if (const int status = env_->stop_simulator(); status != 0)
            out_.note("env", "the buffer service simulator ended with status " +
                                 std::to_string(status));
    }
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
        out_.note("env", env_->work_dir_kept() ? "work directory kept: " + env_->work_dir()
                                               : "work directory " + env_->work_dir() +
                                                     " removed (--keep keeps it)");
        env_.reset();
    }
    if (loop_)
        g_main_loop_unref(std::exchange(loop_, nullptr));
    interrupts_.reset();
}

void print_file(const ActionFile &file, Output &out)
{
    if (!file.description.empty())
        out.note("workbench", file.description);
    for (const ActionDef &def : file.actions) {
        out.note(def.name, "buffertype " + def.buffer_type + "; " + parameter_list(def));
        for (const auto &[key, value] : setup_parameters(def))
            out.note(def.name, "setup " + key + "=" + shown_value(key, value));
        for (const ScriptLine &line : def.script)
            out.step(def.name, line.index, line.step.text);
    }
}

} // namespace

int run_workbench(const WorkbenchOptions &options)
{
    Output out(options.json ? Output::Format::Json : Output::Format::Text);
    out.set_clock(options.clock);
    out.set_live_allowed(!options.json && isatty(STDOUT_FILENO));
    const char *no_colour = g_getenv("NO_COLOR");
    out.set_colour(!options.json && isatty(STDOUT_FILENO) && !(no_colour && *no_colour));
    ActionFile file;
    try {
        file = load_action_file(options.action_file);
    } catch (const ActionFileError &e) {
        refuse(out, e.what(), {e.file, e.line, e.group, e.key, ""});
        return 2;
    }
    const std::vector<KeyWarning> warnings = check_keys(file);
    for (const KeyWarning &w : warnings)
        out.warning({file.path, w.line, w.group, w.key, w.value, w.hint, w.text});
    if (options.strict && !warnings.empty()) {
        refuse(out,
               file.path + ": refused: " + std::to_string(warnings.size()) + " warning" +
                   (warnings.size() == 1 ? "" : "s") + " (--strict)",
               {file.path, 0, "", "", "--strict"});
        return 2;
    }
    if (options.deadline_ms >= 0)
        file.deadline_ms = options.deadline_ms;
    size_t widest = 10;
    std::vector<std::string> names;
    for (const ActionDef &def : file.actions) {
        widest = std::max(widest, def.name.size());
        names.push_back(def.name);
    }
    out.set_who_width(static_cast<int>(widest));
    out.set_actions(std::move(names));
    if (options.check) {
        print_file(file, out);
        return 0;
    }
    out.header(options.action_file);
    Workbench workbench(options, file, out);
    return workbench.run();
}

} // namespace qv::workbench
