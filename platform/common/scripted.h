// Pieces every device stand-in is made of: scripted results, the call log
// and its operations' names, and the guard that keeps exceptions out of the
// C functions.
// Header-only, so that each stand-in library keeps its own copy.
#pragma once

#include <glib.h>

#include <deque>
#include <utility>
#include <vector>

namespace qv::standin {

// Takes the front of queue into out; false (out untouched) when it is empty.
template <typename T> bool take_next(std::deque<T> &queue, T &out)
{
    if (queue.empty())
        return false;
    out = std::move(queue.front());
    queue.pop_front();
    return true;
}

// The results of one function: scripted ones, one per call, then a default.
template <typename T> class Scripted {
public:
    explicit Scripted(T fallback = T{}) : fallback_(std::move(fallback)) {}

    void push(T value) { queue_.push_back(std::move(value)); }
    void set_default(T value) { fallback_ = std::move(value); }

    T next()
    {
        T value = fallback_;
        take_next(queue_, value);
        return value;
    }

private:
    std::deque<T> queue_;
    T fallback_;
};

// The calls of log made to op, in call order.
template <typename Call, typename Op> std::vector<Call> calls_to(const std::vector<Call> &log, Op op)
{
    std::vector<Call> out;
    for (const Call &c : log)
        if (c.op == op)
            out.push_back(c);
    return out;
}

// The name of op in a table of names in the order of its enumerators; "?"
// for a value past its end.
template <typename Op, size_t N> const char *name_of(const char *const (&names)[N], Op op)
{
    const auto i = static_cast<size_t>(op);
    return i < N ? names[i] : "?";
}

// Defines the call log of a stand-in's control API in the enclosing
// namespace, on the log state().calls of Call records with an Op: calls(),
// calls(op) and clear_calls().
#define QV_STANDIN_CALL_LOG_API()                                                                  \
    std::vector<Call> calls() { return state().calls; }                                            \
    std::vector<Call> calls(Op op) { return ::qv::standin::calls_to(state().calls, op); }          \
    void clear_calls() { state().calls.clear(); }

// Runs body for a C function of a stand-in; an exception becomes a critical
// naming function and the stand-in, and the function returns fallback.
template <typename R, typename F>
R guarded(const char *standin, const char *function, R fallback, F &&body)
{
    try {
        return body();
    } catch (...) {
        g_critical("%s: the %s stand-in failed", function, standin);
        return fallback;
    }
}

} // namespace qv::standin
