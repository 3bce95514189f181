// The host of the lifecycle target: up to three action slots, each holding
// one plugin instance at a time, a completion callback that checks every
// report as it comes and may call the plugin again from inside it, and the
// checks made at every sequence point.
#pragma once

#include <glib.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fuzz/support/host_reports.h"
#include "plugin/instance.h"

namespace qv::fuzz::lifecycle {

// What an action writes to: nothing (an HTTP upload), a local storage, or a
// network share that is reserved while in use.
enum class Storage { None, Local, Share };

// A host command, plugin_free, or plugin_check_running.
enum class Action { Validate, Init, Start, Stop, Abort, Destroy, Free, Check };
std::optional<Action> action_of(const std::string &word);

// On the next report of `on` (any command when empty) for its slot, the
// callback runs `action` on slot `target`.
struct Reaction {
    std::optional<CommandId> on;
    Action action;
    int target;
};

// The host's view of one instance, from plugin_create to the end of the
// input: it outlives the instance, so that a report or a timer for a freed
// instance is caught by a record that is still there.
// A command the host issued and has not heard of yet. ended_by names a
// later command of the host that ended it while it was under way, in a way
// that gives it no report (docs/reliability.md lists them).
struct Awaited {
    CommandId cmd;
    const char *ended_by = nullptr;
};

struct HostRecord {
    int slot = 0;
    // START, STOP, ABORT and DESTROY issued and not reported since, in
    // issue order (VALIDATE and INIT are reported before they return).
    std::vector<Awaited> awaited;
    bool freed = false;
    // DESTROY reported and no command issued since.
    bool destroyed = false;
    // Between issuing DESTROY and its report.
    bool destroying = false;
    PluginInstance *address = nullptr;
    std::vector<Report> reports;
};

struct Slot {
    Storage storage = Storage::None;
    bool one_shot = false;
    // Its buffer made by START and destroyed after STOP: the action's
    // condition is the recurring user-alarm interval.
    bool on_demand = false;
    // An HTTPS upload whose server certificate is validated: "ca_path" from
    // the certificate store before the first Create.
    bool validate_cert = false;
    UniqueInstance inst;
    HostRecord *record = nullptr;
    std::optional<Reaction> reaction;
};

constexpr int kSlots = 3;

class Host {
  public:
    // Forgets every slot and record; the instances must be freed already.
    void begin_input();
    Slot &slot(int i) { return slots_[static_cast<size_t>(i)]; }
    int slot_count() const { return count_; }
    void set_slot_count(int n) { count_ = n; }

    // plugin_create for the slot's configuration, unless the slot holds an
    // instance; a failure breaks the run.
    void create(int i);
    // Issues the action on slot i, as the host would, from anywhere
    // (inside a report too). Nothing happens on an empty slot. START's
    // table holds the start timestamp when one is given.
    void issue(int i, Action action, const std::string &timestamp = "");

    // The checks that hold at every sequence point: nothing left of a freed
    // instance in the main context, nothing running for a destroyed one.
    void check_sequence_point() const;
    // Once everything is answered: every command that was begun has ended.
    void check_quiet() const;
    // The host's view, once everything is answered and before the final
    // DESTROYs: every command it issued has been reported at least once,
    // unless a later command of the host ended it, or the instance still
    // has it in hand (a START waiting for a buffer, say).
    void check_all_reported() const;
    // Whether an instance is broken with its retry timer armed.
    bool any_broken_retry() const;
    // An empty slot, or its instance destroyed, without a buffer, a retry
    // or a command under way.
    bool destroyed_at_rest(int i) const;
    // The object path of the slot's buffer; empty without one.
    std::string buffer_path(int i) const;

    std::vector<std::unique_ptr<HostRecord>> &records() { return records_; }

  private:
    static void on_report(gpointer data, CommandId cmd, GError *error);

    Slot slots_[kSlots];
    int count_ = 1;
    std::vector<std::unique_ptr<HostRecord>> records_;
};

Host &host();

} // namespace qv::fuzz::lifecycle
