// Script steps: the host commands, waits, and the faults a tester causes,
// each with an optional expected outcome.
//
//   start now-2 => ok
//   unplug => START error 4 Storage is not writeable
//   report 3s => STOP error com.vexa.Streamer.Buffer.Error.Failed
//
// The same text is a step of an action file's script and a line typed at
// the prompt.
#pragma once

#include <glib.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qv::workbench {

// The host's commands, numbered as the plugin's callback numbers them.
enum class Command { Validate = 0, Init = 1, Start = 2, Stop = 3, Abort = 4, Destroy = 5 };

// "VALIDATE", "INIT", ...
const char *command_name(Command command);
std::optional<Command> command_from_name(std::string_view name); // any case

enum class StepKind {
    // host commands
    Validate,
    Init,
    Start,
    Stop,
    Abort,
    Destroy,
    // waiting
    Wait,
    Report,
    // faults of the action's storage
    Unplug,
    Eject,
    Unwritable,
    Replug,
    // faults of the action's buffer
    Crash,
    Error,
    Retry,
    Delay,
};

// The host command a step issues, if it is one.
std::optional<Command> host_command(StepKind kind);
bool is_storage_fault(StepKind kind);
bool is_buffer_fault(StepKind kind);

// What a report must be.
struct Expectation {
    // The report's command; unset: the step's own command, or any for a
    // step that is not a host command.
    std::optional<Command> command;
    bool ok = true;
    // For an error: its code, or the D-Bus name of a remote error; neither
    // means any.
    std::optional<int> code;
    std::string error_name;
    // Text the error's message must contain; empty means any.
    std::string text;

    bool operator==(const Expectation &) const = default;
};

// "START ok", "START error 4 'text'", "any report ok".
std::string describe(const Expectation &expectation);

struct Step {
    StepKind kind = StepKind::Wait;
    std::string text;      // as written, trimmed
    std::string argument;  // start: the time; error: the message; delay: the method
    gint64 number = -1;    // wait, report, delay: milliseconds (-1: default); retry: count
    std::optional<Expectation> expect;

    bool operator==(const Step &) const = default;
};

// A step that cannot be read; what() says why, without a location.
class StepError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// Throws StepError.
Step parse_step(std::string_view text);

// "300ms", "1.5s", "2" (a bare number is seconds) as milliseconds, at most
// an hour. Throws StepError naming what the duration is for.
gint64 parse_duration(std::string_view word, const char *what);

// A start step's time: "now", "now-N", "now+N" (seconds, fractions
// allowed) as an ISO 8601 UTC time; any other text unchanged.
std::string start_timestamp(const std::string &argument);
// The offset from now of a start step's "now", "now-N" or "now+N" in
// seconds; nothing for any other text.
std::optional<double> start_offset(const std::string &argument);

// The step words ("validate", ..., "delay") and the methods a delay step
// takes, for completion at the prompt.
std::vector<std::string> step_words();
const std::vector<std::string> &delayable_methods();

// The one-line usage of every step word, for help and error messages.
const std::vector<std::pair<std::string, std::string>> &step_usage();

} // namespace qv::workbench
