// Pieces every device stand-in is made of: scripted results, the call log's
// filter and the guard that keeps exceptions out of the C functions.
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
