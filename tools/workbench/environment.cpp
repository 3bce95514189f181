#include "tools/workbench/environment.h"

#include <dlfcn.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>

#include "sim/protocol.h"
#include "tools/scratch/scratch_dir.h"
#include "tools/workbench/host_records.h"
#include "tools/workbench/key_reference.h"

namespace qv::workbench {

namespace {

// Lines with text in them: file_lines passes over empty ones without counting them.
constexpr size_t kClipLinesShown = 12;

bool make_dir(const std::string &path, std::string *error)
{
    // A directory that exists already counts as made, so a given work directory can be used again
    // and two actions can name the same share.
    if (g_mkdir_with_parents(path.c_str(), 0755) == 0)
        return true;
    *error = "cannot make the directory " + path + ": " + g_strerror(errno);
    return false;
}

// A relative path below a directory: no "..", not absolute.
bool is_inner_path(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return false;
    // Whole components are compared, not substrings: "cams/front" and "a..b" pass, "cams/../../x"
    // does not.
    g_auto(GStrv) parts = g_strsplit(path.c_str(), "/", -1);
    for (char **p = parts; *p; ++p)
        if (g_strcmp0(*p, "..") == 0)
            return false;
    return true;
}

// The name to compare with the creator the simulator reports for buffers and deliveries. A name
// given among the setup parameters wins over the action's own, because that is the one sent in the
// setup table.
std::string setup_name(const ActionDef &def)
{
    for (const auto &[key, value] : setup_parameters(def))
        if (key == "SETUP_PARAMETER_ACTION_NAME")
            return value;
    return def.name;
}

// A file that cannot be read gives no lines rather than an error, so a clip is still listed when
// its file is gone.
std::vector<std::string> file_lines(const std::string &path)
{
    std::vector<std::string> lines;
    g_autofree char *text = nullptr;
    if (!g_file_get_contents(path.c_str(), &text, nullptr, nullptr))
        return lines;
    g_auto(GStrv) split = g_strsplit(text, "\n", -1);
    // A line that is not valid UTF-8 is replaced as a whole and still counts towards the limit.
    for (char **l = split; *l && lines.size() < kClipLinesShown; ++l)
        if (**l)
            lines.emplace_back(g_utf8_validate(*l, -1, nullptr) ? *l : "(not UTF-8)");
    return lines;
}

// Runs one control call of the simulator; returns what went wrong, or "".
template <typename Call> std::string controlled(Call call)
{
    // The simulator's client reports failures by throwing, while the faults here answer with a
    // text. Exceptions of other types pass through.
    try {
        call();
        return {};
    } catch (const qv::sim::Error &e) {
        return e.what();
    }
}

// The workbench tells of the simulator's exit status itself.
void ignore_exit(const std::string &) {}

} // namespace

std::unique_ptr<EmbeddedEnvironment> EmbeddedEnvironment::start(const EnvironmentOptions &options,
                                                                 const ActionFile &file,
                                                                 Output &out, std::string *error)
{
    // The constructor is private, so std::make_unique cannot be used. The object keeps references
    // to file and out, and both must outlive it.
    std::unique_ptr<EmbeddedEnvironment> env(new EmbeddedEnvironment(file, out));
    if (!env->make_work_dir(options, error))
        return nullptr;
    const std::string bus_dir = env->work_dir_ + "/bus";
    if (!make_dir(bus_dir, error))
        return nullptr;
    qv::kit::BusOptions bus;
    bus.directory = bus_dir;
    // Without a policy folder the policy stays at what BusOptions sets by default.
    if (!options.bus_policy.empty()) {
        bus.policy = qv::kit::BusPolicy::SystemConfig;
        bus.policy_dir = options.bus_policy;
    }
    bus.log_path = "/dev/null";
    bus.own_process_group = true;
    env->bus_ = qv::kit::BusDaemon::start(bus, error);
    if (!env->bus_)
        return nullptr;
    // Before the first bus lookup of the process: libdbus and GDBus read it once.
    g_setenv("DBUS_SYSTEM_BUS_ADDRESS", env->bus_->address().c_str(), TRUE);
    out.note("env", "private bus " + env->bus_->address() +
                        (options.bus_policy.empty()
                             ? std::string()
                             : ", with the system bus's configuration and the policies in " +
                                   options.bus_policy));
    // The devices come first, as prepare_storages calls through the table that load_devices
    // fetches.
    if (!env->load_devices(options.devices, error) || !env->prepare_storages(error))
        return nullptr;
    // This must be the folder in which prepare_storages makes a directory for each storage id.
    // Shares lie beside it, under "shares".
    const std::string storage_root = env->work_dir_ + "/storage";
    qv::sim::Options sim;
    sim.binary = options.simulator;
    sim.address = env->bus_->address();
    sim.storage_root = storage_root;
    sim.quiet = !options.simulator_log;
    sim.own_process_group = true;
    // A static setting rather than one of this simulator's options, so it is made before the
    // simulator exists.
    qv::sim::Simulator::set_unclean_exit_check(ignore_exit);
    // The constructor throws when the simulator cannot be started; the callers of start expect
    // null and a text instead.
    try {
        env->simulator_ = std::make_unique<qv::sim::Simulator>(sim);
    } catch (const qv::sim::Error &e) {
        *error = e.what();
        return nullptr;
    }
    out.note("env", "buffer service simulator serving com.vexa.Streamer, storages under " +
                        storage_root);
    // Last, because it takes the process ids of both helpers and so needs both to exist.
    env->watch_helpers();
    return env;
}

// Both callbacks hold this object's address, so the watches must be gone before the object is.
// They are also dropped before a wanted stop, which leaves the two flags to mean an end nobody
// asked for.
void EmbeddedEnvironment::watch_helpers()
{
    // Told when it happens: what was awaited from then on will not come.
    simulator_watch_ = ProcessWatch::start(simulator_->pid(), [this](int status) {
        simulator_ended_ = true;
        // If the bus dies first, the simulator's end follows from it and one report is enough. If
        // the simulator's end is noticed first, it is told, and a later end of the bus is told as
        // well.
        if (bus_ended_)
            return; // it went with the bus, which has been told
        out_.ended({"simulator", status,
                    std::string(qv::sim::kServiceName) +
                        " has left the bus with every buffer: the recordings in progress are "
                        "lost, no clip comes any more, and the plugin sends nothing until the "
                        "service appears again, which it will not in this run"});
    });
    bus_watch_ = ProcessWatch::start(bus_->pid(), [this](int status) {
        bus_ended_ = true;
        out_.ended({"bus", status,
                    "the plugin's connection is closed: calls in flight fail, nothing reaches the "
                    "buffer service or is answered any more, and the simulator goes with the bus"});
    });
}

EmbeddedEnvironment::~EmbeddedEnvironment()
{
    // The watches go first, so that the stops below are not told as unexpected ends. The simulator
    // goes before the bus it is connected to, and the directory last, since the bus's folder and
    // the storages are in it.
    simulator_watch_.reset();
    bus_watch_.reset();
    simulator_.reset();
    if (bus_)
        bus_->stop();
    // The name is still empty when no directory could be made, and then there is nothing to
    // remove.
    if (!work_dir_.empty() && !keep_)
        scratch::remove_tree(work_dir_);
}

bool EmbeddedEnvironment::make_work_dir(const EnvironmentOptions &options, std::string *error)
{
    if (!options.work_dir.empty()) {
        g_autofree char *absolute = g_canonicalize_filename(options.work_dir.c_str(), nullptr);
        work_dir_ = absolute;
        // Set before make_dir can fail: otherwise the destructor would remove a folder the user
        // named.
        keep_ = true;
        return make_dir(work_dir_, error);
    }
    keep_ = options.keep;
    if (keep_) {
        // Kept: a name no later run takes for a dead run's folder.
        g_autoptr(GError) failure = nullptr;
        g_autofree char *dir = g_dir_make_tmp("qv-workbench-kept-XXXXXX", &failure);
        if (!dir) {
            *error = std::string("cannot make a work directory: ") + failure->message;
            return false;
        }
        work_dir_ = dir;
        return true;
    }
    // Named for this process, so that the next run removes it should this
    // one be killed before it can.
    std::string failure;
    work_dir_ = scratch::make_process_dir(g_get_tmp_dir(), "qv-workbench-", &failure);
    if (work_dir_.empty()) {
        *error = "cannot make a work directory: " + failure;
        return false;
    }
    return true;
}

bool EmbeddedEnvironment::load_devices(const std::string &path, std::string *error)
{
    // Loaded before the plugin, so that the plugin's device libraries are
    // the stand-ins this library links.
    void *handle = dlopen(path.c_str(), RTLD_NOW);
    if (!handle) {
        // dlerror clears its message when read, so it is read once and kept.
        const char *why = dlerror();
        *error = std::string("cannot load the device stand-ins: ") + (why ? why : path.c_str());
        return false;
    }
    using TableFn = const WorkbenchDevices *(*)();
    // The function is declared extern "C", which is why its plain name can be looked up.
    auto table = reinterpret_cast<TableFn>(dlsym(handle, kDevicesSymbol));
    if (!table) {
        *error = path + " has no " + kDevicesSymbol;
        return false;
    }
    devices_ = table();
    // Just the path is handed over; the directory is not made here.
    const std::string certificates = work_dir_ + "/certificates";
    if (!devices_->set_certificate_root(certificates.c_str())) {
        *error = "the certificate store stand-in refused the directory " + certificates;
        return false;
    }
    return true;
}

// Walks the actions and gives each named storage or share a directory. A storage_id takes
// precedence over a share_id, and an action with neither needs nothing. For example, storage_id
// "SD" becomes storage/SD in the work directory.
bool EmbeddedEnvironment::prepare_storages(std::string *error)
{
    for (const ActionDef &def : file_.actions) {
        if (const std::string *id = def.parameter("storage_id")) {
            // The name is about to become part of a path. A bad one does not stop the start: the
            // action stays in the run, and storage_problem gives the reason kept here under the
            // action's name.
            if (!plain_name_problem(*id).empty()) {
                out_.note(def.name, "storage_id '" + *id +
                                         "' is no plain name: the stand-ins do not know it");
                unknown_storages_[def.name] =
                    "the storage '" + *id + "' is not known to the storage manager stand-in";
                continue;
            }
            const std::string dir = work_dir_ + "/storage/" + *id;
            if (!make_dir(dir, error))
                return false;
            if (!devices_->add_storage(id->c_str(), dir.c_str())) {
                *error = "the storage manager stand-in refused the storage " + *id;
                return false;
            }
            out_.note(def.name, "local storage " + *id + " at " + dir);
        } else if (const std::string *share = def.parameter("share_id")) {
            if (!plain_name_problem(*share).empty()) {
                out_.note(def.name, "share_id '" + *share +
                                         "' is no plain name: the stand-ins do not know it");
                unknown_storages_[def.name] = "the share '" + *share +
                                              "' is not mapped: the storage manager stand-in "
                                              "does not know it";
                continue;
            }
            const std::string dir = work_dir_ + "/shares/" + *share;
            const std::string *upload = def.parameter("upload_path");
            // With share "nas" and upload_path "cams/front" the directory made is
            // shares/nas/cams/front; with "../x" or no path it is shares/nas. The share itself is
            // registered at its root in both cases.
            const std::string target = upload && is_inner_path(*upload) ? dir + "/" + *upload : dir;
            if (!make_dir(target, error))
                return false;
            // Several actions may write to one share. It is mapped once, while each action still
            // gets its own upload directory above.
            if (!share_storage_.count(*share)) {
                // Share "nas" gets the storage id "nas_disk", which storage_of later finds through
                // share_storage_.
                const std::string storage_id = *share + "_disk";
                if (!devices_->add_share(share->c_str(), storage_id.c_str(), dir.c_str())) {
                    *error = "the storage manager stand-in refused the share " + *share;
                    return false;
                }
                share_storage_[*share] = storage_id;
            }
            out_.note(def.name, "network share " + *share + " mounted at " + dir);
        }
    }
    return true;
}

// The id the device controls take. A storage_id is returned as written, even one that
// prepare_storages passed over; a share gives an id once it has been mapped, and is empty
// otherwise.
std::string EmbeddedEnvironment::storage_of(const ActionDef &def) const
{
    if (const std::string *id = def.parameter("storage_id"))
        return *id;
    if (const std::string *share = def.parameter("share_id")) {
        auto it = share_storage_.find(*share);
        return it == share_storage_.end() ? std::string() : it->second;
    }
    return {};
}

std::string EmbeddedEnvironment::apply(const Action &action, const Step &step)
{
    if (is_buffer_fault(step.kind) && (simulator_ended_ || bus_ended_))
        return "the simulator has ended: there is no buffer service to upset";
    if (is_storage_fault(step.kind))
        return storage_fault(action.def(), step.kind);
    // Whatever is not a storage fault ends up here, and buffer_fault takes kinds it does not list
    // as a Delay, so callers must pass fault steps and no others.
    return buffer_fault(action.def(), step);
}

std::string EmbeddedEnvironment::storage_fault(const ActionDef &def, StepKind kind)
{
    const std::string id = storage_of(def);
    if (id.empty())
        return "the action writes to no storage the stand-ins know: give it a storage_id or a "
               "share_id parameter";
    bool done = false;
    switch (kind) {
    case StepKind::Unplug: done = devices_->set_available(id.c_str(), false); break;
    case StepKind::Eject: done = devices_->set_release_requested(id.c_str(), true); break;
    case StepKind::Unwritable: done = devices_->set_writable(id.c_str(), false); break;
    // The remaining storage fault is the one that undoes the others.
    default: done = devices_->restore(id.c_str()); break;
    }
    if (!done)
        return "the storage manager stand-in does not know the storage " + id;
    switch (kind) {
    case StepKind::Unplug:
        storage_problems_[id] = "the storage " + id + " is unavailable (unplug)";
        break;
    case StepKind::Eject:
        storage_problems_[id] = "the storage " + id + " has a release requested (eject)";
        break;
    case StepKind::Unwritable:
        storage_problems_[id] = "the storage " + id + " is not writable (unwritable)";
        break;
    default: storage_problems_.erase(id); break;
    }
    return {};
}

std::string EmbeddedEnvironment::storage_problem(const Action &action) const
{
    if (auto it = unknown_storages_.find(action.name()); it != unknown_storages_.end())
        return it->second;
    // An action without a storage gives an empty id. storage_fault records nothing under that, so
    // the answer is empty too.
    const std::string id = storage_of(action.def());
    auto it = storage_problems_.find(id);
    return it == storage_problems_.end() ? std::string() : it->second;
}

std::string EmbeddedEnvironment::buffer_of(const ActionDef &def, std::string *error)
{
    const std::string name = setup_name(def);
    std::string path;
    try {
        // The loop runs on after a match, so of two buffers made by one action the one listed last
        // is taken. An empty path with no error means the action has no buffer yet.
        for (const qv::sim::BufferInfo &b : simulator_->buffers())
            if (b.creator == name)
                path = b.path; // the newest one
    } catch (const qv::sim::Error &e) {
        *error = e.what();
    }
    return path;
}


std::string EmbeddedEnvironment::buffer_fault(const ActionDef &def, const Step &step)
{
    std::string error;
    const std::string path = buffer_of(def, &error);
    if (!error.empty())
        return error;
    // Crash and Error act on a buffer that exists. Retry and Delay script answers to calls still
    // to come, so they are accepted before there is one.
    switch (step.kind) {
    case StepKind::Crash:
        return path.empty() ? "the action has no buffer to crash"
                            : controlled([&] { simulator_->lose_buffer(path); });
    case StepKind::Error:
        return path.empty() ? "the action has no buffer to emit Error"
                            : controlled([&] { simulator_->emit_error(path, step.argument); });
    case StepKind::Retry: {
        GVariantDict answer;
        g_variant_dict_init(&answer, nullptr);
        g_variant_dict_insert(&answer, qv::sim::kAnswerError, "s", qv::sim::kRetryError);
        g_variant_dict_insert(&answer, qv::sim::kAnswerMessage, "s", "the buffer is busy");
        // The "u" format reads a guint32 from the variable arguments, so the number must be cast
        // to that width. Here it is the count of answers; for Delay it is the milliseconds, and
        // the count is one.
        g_variant_dict_insert(&answer, qv::sim::kAnswerCount, "u",
                              static_cast<guint32>(step.number));
        if (path.empty())
            out_.note(def.name, "no buffer yet: the Retry answers go to every buffer");
        // g_variant_dict_end empties the dictionary and gives a floating value, so the lambda can
        // be run a single time, which is what controlled does.
        return controlled(
            [&] { simulator_->script("PlayAt", g_variant_dict_end(&answer), path); });
    }
    default: { // Delay
        GVariantDict answer;
        g_variant_dict_init(&answer, nullptr);
        g_variant_dict_insert(&answer, qv::sim::kAnswerDelayMs, "u",
                              static_cast<guint32>(step.number));
        g_variant_dict_insert(&answer, qv::sim::kAnswerCount, "u", 1u);
        // Create and Validate are scripted without a path even when the action has a buffer. Other
        // calls are aimed at the action's newest buffer, or at no particular one while there is
        // none.
        const bool factory = step.argument == "Create" || step.argument == "Validate";
        if (!factory && path.empty())
            out_.note(def.name, "no buffer yet: the delay applies to the next buffer's call");
        return controlled([&] {
            simulator_->script(step.argument, g_variant_dict_end(&answer), factory ? "" : path);
        });
    }
    }
}

std::vector<ClipLine> EmbeddedEnvironment::clips(std::string *error)
{
    std::vector<ClipLine> out;
    // The deliveries are asked of the running simulator, so call this before stop_simulator: a
    // wanted stop does not set these flags.
    if (simulator_ended_ || bus_ended_) {
        *error = "the simulator has ended: the clips it delivered are not known (the files stay "
                 "under " + work_dir_ + "/storage)";
        return out;
    }
    std::vector<qv::sim::Delivery> deliveries;
    if (std::string failure = controlled([&] { deliveries = simulator_->deliveries(); });
        !failure.empty()) {
        *error = failure;
        return out;
    }
    for (const qv::sim::Delivery &d : deliveries) {
        ClipLine c;
        c.buffer = d.buffer;
        // A delivery whose creator matches no action is still listed, with an empty action name.
        // When two actions share a setup name, the later one in the file is named.
        for (const ActionDef &def : file_.actions)
            if (!d.creator.empty() && setup_name(def) == d.creator)
                c.action = def.name;
        c.ending = d.ending;
        c.target = d.target;
        c.file = d.file;
        c.error = d.error;
        if (!c.file.empty())
            c.content = file_lines(c.file);
        out.push_back(std::move(c));
    }
    return out;
}

int EmbeddedEnvironment::stop_simulator()
{
    // Dropped first, so that this end is not reported as unexpected. Without a simulator the
    // status is 0.
    simulator_watch_.reset();
    return simulator_ ? simulator_->stop() : 0;
}

int EmbeddedEnvironment::stop_bus()
{
    // The simulator goes with the bus, so its watch is dropped too. To get the simulator's own
    // exit status, call stop_simulator before this.
    simulator_watch_.reset();
    bus_watch_.reset();
    return bus_ ? bus_->stop() : 0;
}

// Static, so a step can be judged from its kind alone, without an environment.
std::string SystemBusFaults::refusal(StepKind kind, const std::string &option)
{
    if (is_storage_fault(kind))
        return "the storage faults need the device stand-ins of the embedded environment, not "
               "used with " + option;
    if (is_buffer_fault(kind))
        return "the buffer faults need the buffer service simulator of the embedded "
               "environment, not used with " + option;
    return {};
}

std::string SystemBusFaults::apply(const Action &, const Step &step)
{
    // For a kind that is no fault the reason would be empty, so this expects fault steps.
    return "refused: " + refusal(step.kind, option_);
}

void SystemBusFaults::set_storage_manager(std::string path, bool stand_in)
{
    storage_manager_ = std::move(path);
    stand_in_ = stand_in;
}

std::string SystemBusFaults::storage_problem(const Action &action) const
{
    const std::string storage = storage_named(action.def());
    // stand_in_ is false until set_storage_manager says otherwise. With any other storage manager
    // the workbench cannot tell what it knows, so it reports no problem.
    if (storage.empty() || !stand_in_)
        return {};
    return storage + " is not known to the storage manager stand-in (" + storage_manager_ +
           "): with " + option_ + " the workbench adds no storage to it";
}

std::string storage_named(const ActionDef &def)
{
    // The same precedence as in prepare_storages and storage_of; another order would name a target
    // the action was not prepared for.
    if (const std::string *id = def.parameter("storage_id"))
        return "the storage '" + *id + "'";
    if (const std::string *share = def.parameter("share_id"))
        return "the share '" + *share + "'";
    return {};
}

} // namespace qv::workbench
