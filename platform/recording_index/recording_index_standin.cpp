// The recording index functions of the device, as the stand-in gives them.
#include "platform/recording_index/recording_index_state.h"

using namespace qv::standin::recording_index;
using namespace qv::standin::recording_index::detail;

namespace {

gint32 answer(Op op, const char *storage_id)
{
    State &s = state();
    gint32 result = 0;
    if (storage_id) {
        auto it = s.storages.find(storage_id);
        if (it != s.storages.end())
            result = op == Op::IsReady ? it->second.ready : it->second.writable;
    }
    s.calls.push_back({op, storage_id ? storage_id : "(null)", result});
    return result;
}

} // namespace

#pragma GCC visibility push(default)
extern "C" {

gint32 recording_index_open(void)
{
    try {
        State &s = state();
        gint32 result = s.open_default;
        if (!s.open_script.empty()) {
            result = s.open_script.front();
            s.open_script.pop_front();
        }
        ++s.open_count;
        if (result != 0)
            s.open = true;
        s.calls.push_back({Op::Open, {}, result});
        return result;
    } catch (...) {
        g_critical("recording_index_open: the recording index stand-in failed");
        return 0;
    }
}

gint32 recording_index_is_ready(const char *storage_id)
{
    try {
        return answer(Op::IsReady, storage_id);
    } catch (...) {
        g_critical("recording_index_is_ready: the recording index stand-in failed");
        return 0;
    }
}

gint32 recording_index_is_writable(const char *storage_id)
{
    try {
        return answer(Op::IsWritable, storage_id);
    } catch (...) {
        g_critical("recording_index_is_writable: the recording index stand-in failed");
        return 0;
    }
}

} // extern "C"
#pragma GCC visibility pop
