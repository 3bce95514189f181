// Control client of the buffer service simulator, for the tests, the
// workbench and the benchmark.
//
// A Simulator starts quorvale-buffer-sim (the binary named by QV_SIM_BINARY)
// on the test's private bus (DBUS_SYSTEM_BUS_ADDRESS), waits until it owns
// "com.vexa.Streamer", and stops it again when it goes out of scope. Between
// the two, the test scripts how the simulated service answers, makes it
// emit or lose things, and reads back every call it received.
//
//   qv::sim::Simulator sim;                                  // started, serving
//   sim.script("PlayAt", qv::sim::Answer::retry(2));         // Retry twice, then as usual
//   ... the code under test calls Create and PlayAt ...
//   auto plays = sim.wait_for_calls("PlayAt", 3);            // iterates the main context
//   EXPECT_EQ(plays[2].outcome, "replied");
//   sim.lose_buffer(sim.buffers().at(0).path);               // its bus name leaves the bus
//
// The simulated service, unscripted:
// - "Validate" and "Create" refuse a table they cannot serve with a remote
//   error: com.vexa.Streamer.BufferFactory.Error.UnknownType (the buffer type
//   contains none of "SFTP", "FTP", "SMTP", "HTTP", "Storage"; case-sensitive),
//   .MissingUploadUrl (no or an empty "upload_url"; for "Storage": neither a
//   "storage_id" nor an "upload_url"), .BadUploadUrl (malformed, of the wrong
//   scheme, or without a host), .BadStorageId (not a plain name, or the
//   simulator has no storage root). Network types need sftp://, ftp://,
//   smtp:// or smtps://, http:// or https://; "Storage" delivers into
//   <storage root>/<storage_id>/ (made on demand) or into the directory of a
//   file:// "upload_url" (which must exist).
// - "Create" answers (bus name, object path) of a new buffer; the buffer has
//   a bus connection of its own (or shares one, see Options).
// - "PlayAt" opens a clip (a clip already open stays as it is); "Reset" ends
//   it and delivers it, or answers com.vexa.Streamer.Buffer.Error.Cancelled
//   when no clip is open; "Halt" ends and delivers an open clip; "Abort"
//   discards it; "Destroy" answers, then removes the buffer (and closes its
//   connection once no buffer is left on it).
// - A delivery into a directory writes clip-<buffer number>-<start us>.txt
//   there (buffer type, start time, ending, start parameters masked); a
//   network delivery is only recorded. A failed delivery is announced with
//   the buffer's "Error" signal, its message saying what failed.
// - Secrets are masked as "***" in records, files and log lines: values of
//   keys containing "password", "passphrase", "secret" or "key" (any case),
//   and the user-info of every URL.
// - It logs one line per call to stderr (not with Options::quiet).
//
// Every method below that talks to the simulator makes a synchronous GDBus
// call on a connection of the client's own (not the process's libdbus
// connection) and throws qv::sim::Error when the call fails, so a test
// stops at the call that went wrong. Nothing here touches dbus-glib.
#pragma once

#include <gio/gio.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/protocol.h"
#include "sim/variants.h"

namespace qv::sim {

class Error : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// One call that the simulated service received.
struct CallRecord {
    guint seq = 0;         // 1, 2, ...: the order in which the simulator received the calls
    std::string sender;    // the caller's unique bus name
    std::string path;      // the object called: the factory or a buffer
    std::string member;    // "Create", "Validate", "PlayAt", "Reset", "Halt", "Abort", "Destroy"
    std::string signature; // of the arguments, as D-Bus gives it: "sa{ss}", "ta{ss}", ""
    Variant args;          // the argument tuple, masked
    // "replied", "error <D-Bus error name>", "held" (until released),
    // "delayed", or "dropped" (its connection closed before the answer).
    std::string outcome;
    // Taken from args:
    std::string buffer_type; // Create and Validate: the buffer type
    guint64 start_us = 0;    // PlayAt: the start time in microseconds since the epoch
    Table table;             // Create, Validate: the client parameters; PlayAt: the start
                             // parameters (masked)
};

// A live buffer.
struct BufferInfo {
    guint number = 0;     // 1, 2, ... in the order of creation
    std::string bus_name; // the unique name of its connection
    std::string path;     // its object path
    std::string type;     // the buffer type it was created with
    std::string state;    // "idle" or "recording" (a clip is open)
    std::string creator;  // the "name" client parameter of its Create, or ""
};

// A clip that a buffer delivered, or failed to.
struct Delivery {
    guint buffer = 0;
    std::string path;     // the buffer's object path
    std::string ending;   // "Reset" or "Halt"
    guint64 start_us = 0; // the clip's start time
    std::string target;   // the upload URL (masked), or the storage directory
    std::string file;     // the clip file written; empty for a network target and on failure
    std::string error;    // why the delivery failed; empty when it did not
    std::string creator;  // the "name" client parameter of the buffer's Create, or ""
};

// How the simulator answers a method. A default Answer answers at once and
// as unscripted. The parts combine: Answer::error(...).after(20).times(2)
// answers the next two calls with that error, each 20 ms after the call.
// A call that is held and delayed waits for its release, then for the delay.
class Answer {
  public:
    Answer() = default;
    // Answer only when Simulator::release() is called for it.
    static Answer held() { return Answer().hold(); }
    // Answer ms after the call.
    static Answer delayed(guint ms) { return Answer().after(ms); }
    // Answer with a D-Bus error (a remote error for the client).
    static Answer error(const std::string &name, const std::string &message = "scripted error");
    // com.vexa.Streamer.Buffer.Error.Retry, the next `times` calls; the calls
    // after those are answered as if this script were not there.
    static Answer retry(guint times);
    // Reply with body (a tuple; a floating reference is sunk) whatever the
    // method's signature, without doing the method's work: also the way to
    // send a reply of the wrong signature. Create then makes no buffer.
    static Answer reply(GVariant *body);
    // Create answers these strings, valid or not, and makes no buffer.
    static Answer create_reply(const std::string &bus_name, const std::string &object_path);
    // No answer: the simulator kills itself (SIGKILL) as the call comes in,
    // so the call is in flight when the process dies. See wait_for_crash().
    static Answer crash();
    // No answer: the connection that received the call closes as it comes
    // in. A buffer's connection closes as with lose_buffer(); for Create and
    // Validate the simulator leaves the bus and exits with status 0.
    static Answer lose();

    Answer &after(guint ms);
    Answer &hold();
    // The script answers the next n calls, then is used up; default: every call.
    Answer &times(guint n);
    // (crash() and lose() take effect as the call comes in: hold and
    // delay do not apply to them.)

    // The a{sv} that Control.Script takes (a floating reference).
    GVariant *to_variant() const;

  private:
    guint delay_ms_ = 0;
    bool hold_ = false;
    std::string error_;
    std::string message_;
    Variant reply_;
    guint count_ = 0;
    bool crash_ = false;
    bool lose_ = false;
};

struct Options {
    // Buffers served on one bus connection. 1 (the default): each buffer has
    // a connection of its own, so losing or destroying one loses its name
    // owner. More: for runs with more buffers than the bus allows
    // connections per user (256 on the system bus); losing a buffer then
    // loses every buffer on its connection.
    guint buffers_per_connection = 1;
    // Storage id X delivers into storage_root/X/. Empty: a "storage_id" is refused.
    std::string storage_root;
    // No log lines from the simulator.
    bool quiet = false;
    // The hostile mode (--hostile): the first Create calls are answered
    // with what a client must refuse (names and paths that are not valid,
    // very long ones, a name nobody owns, bodies of the wrong types; see
    // sim/hostile.h) before a genuine buffer is made, and every answer of a
    // buffer is followed by a spoofed "Error" (to the caller and to
    // everyone) and by a flood of signals of the wrong types from the
    // buffer's own connection. Scripts come before the hostile answers.
    bool hostile = false;
    // The simulator's log goes into this file (made anew); empty: to the
    // test's stderr.
    std::string log_file;
    // Empty: $QV_SIM_BINARY, and $DBUS_SYSTEM_BUS_ADDRESS.
    std::string binary;
    std::string address;
    // How long to wait for the simulator to own its name.
    int start_timeout_ms = 10000;
    // A process group of its own, so that the terminal's signals stay the
    // caller's (the workbench's).
    bool own_process_group = false;
    // How long a control call may take (behind thousands of calls queued
    // on the factory's connection, a benchmark's take long).
    int control_timeout_ms = 5000;
};

class Simulator {
  public:
    // Starts the simulator and waits until it owns "com.vexa.Streamer".
    // Throws Error when it cannot be started or exits first.
    explicit Simulator(Options options = {});
    // Stops it (see stop()) and tells the unclean-exit check when it did not
    // exit cleanly, with status 0.
    ~Simulator();
    // What an unclean exit is told to, for every Simulator of the process:
    // the tests fail the running test; by default, a warning is logged.
    static void set_unclean_exit_check(void (*check)(const std::string &what));
    Simulator(const Simulator &) = delete;
    Simulator &operator=(const Simulator &) = delete;

    // The object path of buffer number n: "/com/vexa/Streamer/Buffer/<n>".
    // Lets a test script a buffer before it exists (the first is 1).
    static std::string buffer_path(guint number);

    // ---- The process
    // Whether the process runs (it has not been stopped and has not exited).
    bool running();
    int pid() const { return pid_; }
    // The unique bus name of the connection that owns "com.vexa.Streamer";
    // the control interface lives there too.
    const std::string &unique_name() const { return unique_name_; }
    // SIGKILL: the process dies as in a crash. Returns once it is reaped and
    // its connections have left the bus. The destructor takes the death as
    // intended.
    void kill();
    // After an Answer::crash(): waits until the process has died and its
    // connections have left the bus, and returns its status (-9 when it
    // crashed as scripted). The destructor takes a death by SIGKILL as
    // intended.
    int wait_for_crash(int timeout_ms = 5000);
    // SIGTERM, then waits (at most 5 s, then SIGKILL) for the process to
    // exit and for its connections to leave the bus. Returns the exit
    // status, or -N when it was killed by signal N. Later calls return the
    // same value without doing anything.
    int stop();

    // ---- Scripts (Control.Script, Control.ResetScripts, Control.Release)
    // Scripts method ("Create", "Validate", "PlayAt", "Reset", "Halt",
    // "Abort" or "Destroy") for every object, or, with buffer_path, for that
    // buffer only. A call takes the first script added that is not used up,
    // a buffer's own before the general ones; without one it is answered as
    // unscripted.
    void script(const std::string &method, const Answer &answer,
                const std::string &buffer_path = "");
    // The same with the a{sv} of an answer (sim/protocol.h's keys; a
    // floating reference is sunk).
    void script(const std::string &method, GVariant *answer, const std::string &buffer_path = "");
    // Forgets every script (held calls stay held).
    void reset_scripts();
    // Releases the held call with that seq (see CallRecord), or every held
    // call for 0. Returns how many were released. Throws when seq is not held.
    guint release(guint seq = 0);

    // ---- Signals and losses
    // The buffer emits "Error" (message) from its own connection, to everyone.
    void emit_error(const std::string &buffer_path, const std::string &message);
    // A connection that does not own the buffer emits its "Error": to
    // everyone, or only to destination (a unique name). Returns the spoofer's
    // unique name. The buffer need not exist.
    std::string spoof_error(const std::string &buffer_path, const std::string &message,
                            const std::string &destination = "");
    // Sends count signals `member` with body (a tuple; a floating reference
    // is sunk) on the buffer interface at buffer_path: from the buffer's own
    // connection, or, when spoofed, from a connection that owns no buffer;
    // to everyone, or only to destination. Returns once all are on the bus.
    void flood(const std::string &buffer_path, const std::string &member, GVariant *body,
               guint count, bool spoofed = false, const std::string &destination = "");
    // Closes the buffer's connection: its unique name leaves the bus, and
    // every buffer on that connection is gone. Returns that unique name.
    std::string lose_buffer(const std::string &buffer_path);
    // The simulator releases "com.vexa.Streamer", closes every connection
    // and exits with status 0; returns once it has exited and left the bus.
    void leave_bus();

    // Each signal and loss has reached the bus when its call returns.

    // ---- Reading back
    // The calls received, or those of one member, in order: the last 10000
    // calls the simulator received (older ones are only counted).
    std::vector<CallRecord> calls(const std::string &member = "") const;
    // How many calls of member the simulator received, or of every member
    // for "".
    guint64 call_count(const std::string &member = "") const;
    std::vector<BufferInfo> buffers() const;
    // The last 10000 deliveries, in order.
    std::vector<Delivery> deliveries() const;
    // The bus's own count of the match rules of the connection with this
    // unique name (org.freedesktop.DBus.Debug.Stats), asked on the client's
    // connection; -1 when the bus does not tell.
    int bus_match_rules(const std::string &unique_name) const;

    // ---- Waiting: these iterate the default main context meanwhile
    // Waits until the simulator has received n calls of member, and returns
    // all calls of member. Throws Error when they have not come in time.
    std::vector<CallRecord> wait_for_calls(const std::string &member, size_t n,
                                           int timeout_ms = 5000);
    // Runs the default main context until cond() holds (checked at least
    // every 2 ms) or timeout_ms have passed; returns cond()'s last value.
    static bool poll_until(const std::function<bool()> &cond, int timeout_ms = 5000);

  private:
    void launch(const Options &options);
    void wait_for_owner(int timeout_ms);
    int reap(int timeout_ms);
    void wait_until_gone();
    GVariant *control(const char *method, GVariant *args, const char *reply_type) const;

    GDBusConnection *connection_ = nullptr;
    int pid_ = 0;
    bool reaped_ = false;
    bool killed_on_purpose_ = false;
    int status_ = 0;
    int control_timeout_ms_ = 5000;
    std::string unique_name_;
};

} // namespace qv::sim
