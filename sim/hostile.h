// What the simulator sends in its hostile mode (--hostile): Create answers a
// client must refuse, and the signals that follow every answer of a buffer.
#pragma once

#include <glib.h>

#include <vector>

#include "sim/variants.h"

namespace qv::sim {

// Length of the very long strings of the hostile answers.
inline constexpr gsize kHostileLongString = 64 * 1024;

// Answers of the first Create calls, in order, before a genuine buffer is
// made: names and paths that are not valid, very long ones, a name nobody
// owns, and bodies of the wrong types and arity. Each is a tuple.
std::vector<Variant> hostile_create_answers();

// One signal of a flood.
struct SignalBody {
    const char *member;
    Variant body; // a tuple
};

// What a buffer's own connection sends after each answer in the hostile
// mode: "Error" with arguments of the wrong types and members the buffer
// interface does not have. The client must drop every one of them.
std::vector<SignalBody> hostile_signals();

// How many times each hostile signal is sent after an answer.
inline constexpr guint kHostileSignalRepeats = 20;

} // namespace qv::sim
