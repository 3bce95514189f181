// Names shared by the buffer service simulator and its control client: the
// buffer service's D-Bus names, the simulator's own control interface, and
// the keys of a scripted answer.
#pragma once

#include <map>
#include <string>

namespace qv::sim {

// A string-to-string table, as the D-Bus a{ss} arguments carry one.
using Table = std::map<std::string, std::string>;

// The buffer service as its clients see it.
inline constexpr char kServiceName[] = "com.vexa.Streamer";
inline constexpr char kFactoryPath[] = "/com/vexa/Streamer/BufferFactory";
inline constexpr char kFactoryInterface[] = "com.vexa.Streamer.BufferFactory";
inline constexpr char kBufferInterface[] = "com.vexa.Streamer.Buffer";
// Buffer n (1, 2, ...) lives at kBufferPathPrefix + n.
inline constexpr char kBufferPathPrefix[] = "/com/vexa/Streamer/Buffer/";
inline constexpr char kErrorSignal[] = "Error";

// Errors of the buffer service that its clients tell apart by name.
inline constexpr char kRetryError[] = "com.vexa.Streamer.Buffer.Error.Retry";
inline constexpr char kCancelledError[] = "com.vexa.Streamer.Buffer.Error.Cancelled";

// Refusals of "Validate" and "Create".
inline constexpr char kUnknownTypeError[] = "com.vexa.Streamer.BufferFactory.Error.UnknownType";
inline constexpr char kMissingUploadUrlError[] =
    "com.vexa.Streamer.BufferFactory.Error.MissingUploadUrl";
inline constexpr char kBadUploadUrlError[] = "com.vexa.Streamer.BufferFactory.Error.BadUploadUrl";
inline constexpr char kBadStorageIdError[] = "com.vexa.Streamer.BufferFactory.Error.BadStorageId";
inline constexpr char kFactoryFailedError[] = "com.vexa.Streamer.BufferFactory.Error.Failed";

// The simulator's control interface, on the connection that owns
// kServiceName, apart from the service's own objects.
inline constexpr char kControlPath[] = "/org/quorvale/Simulator";
inline constexpr char kControlInterface[] = "org.quorvale.Simulator.Control";
inline constexpr char kControlInvalidArgsError[] =
    "org.quorvale.Simulator.Control.Error.InvalidArgs";
inline constexpr char kControlUnknownBufferError[] =
    "org.quorvale.Simulator.Control.Error.UnknownBuffer";
inline constexpr char kControlNotHeldError[] = "org.quorvale.Simulator.Control.Error.NotHeld";

// Keys of a scripted answer (the a{sv} argument of Control.Script).
inline constexpr char kAnswerDelayMs[] = "delay_ms"; // u: answer this long after the call
inline constexpr char kAnswerHold[] = "hold";        // b: answer only when released
inline constexpr char kAnswerError[] = "error";      // s: answer with this D-Bus error name
inline constexpr char kAnswerMessage[] = "message";  // s: ... and this message
inline constexpr char kAnswerReply[] = "reply";      // a tuple: sent as the reply body
inline constexpr char kAnswerCount[] = "count";      // u: the script answers this many calls
inline constexpr char kAnswerCrash[] = "crash";      // b: the simulator dies (SIGKILL) instead
inline constexpr char kAnswerLose[] = "lose";        // b: the call's connection closes instead

// The value that replaces a secret in records, files and logs.
inline constexpr char kMask[] = "***";

} // namespace qv::sim
