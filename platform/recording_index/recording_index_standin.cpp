// The recording index functions of the device, as the stand-in gives them.
#include "platform/recording_index/recording_index_state.h"

using namespace qv::standin::recording_index;
using namespace qv::standin::recording_index::detail;

namespace {

gint32 answer(Op op, const char *storage_id)
{
    State &s = state();
    gint32 result = 0;
    // A NULL id must not reach find, which would build a std::string from it. It gets 0, like an
    // unknown id, and is still logged.
    if (storage_id) {
        auto it = s.storages.find(storage_id);
        if (it != s.storages.end())
            result = op == Op::IsReady ? it->second.ready : it->second.writable;
    }
    s.calls.push_back({op, storage_id ? storage_id : "(null)", result});
    return result;
}

template <typename R, typename F> R guarded(const char *function, R fallback, F &&body)
{
    return qv::standin::guarded("recording index", function, std::move(fallback),
                                std::forward<F>(body));
}

} // namespace

#pragma GCC visibility push(default)
extern "C" {

gint32 recording_index_open(void)
{
    // __func__ is taken outside the lambda; inside it would name the lambda's own operator.
    return guarded<gint32>(__func__, 0, [] {
        State &s = state();
        const gint32 result = s.open_results.next();
        ++s.open_count;
        // Any nonzero result opens the index and a later failure does not close it. With one
        // scripted 0 and default 1, the first call returns 0 and leaves it closed; the second
        // returns 1 and opens it, with open_count at 2.
        if (result != 0)
            s.open = true;
        s.calls.push_back({Op::Open, {}, result});
        return result;
    });
}

gint32 recording_index_is_ready(const char *storage_id)
{
    return guarded<gint32>(__func__, 0, [&] { return answer(Op::IsReady, storage_id); });
}

gint32 recording_index_is_writable(const char *storage_id)
{
    return guarded<gint32>(__func__, 0, [&] { return answer(Op::IsWritable, storage_id); });
}

} // extern "C"
#pragma GCC visibility pop
