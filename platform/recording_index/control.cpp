// The control API of the recording index stand-in.
#include "platform/recording_index/recording_index_state.h"

namespace qv::standin::recording_index {

namespace detail {

State &state()
{
    static State s;
    return s;
}

} // namespace detail

using detail::state;

const char *op_name(Op op)
{
    static const char *const names[] = {"recording_index_open", "recording_index_is_ready", "recording_index_is_writable"};
    return name_of(names, op);
}

QV_STANDIN_CALL_LOG_API()

void script_open(gint32 result)
{
    state().open_results.push(result);
}

void set_open_default(gint32 result)
{
    state().open_results.set_default(result);
}

void script_open_failures(int failures)
{
    // Failures are queued behind results scripted earlier. With an empty queue and failures 2, two
    // opens return 0 and the third takes the default, 1 unless it was changed. Zero or a negative
    // number queues nothing.
    for (int i = 0; i < failures; ++i)
        script_open(0);
}

bool is_open()
{
    return state().open;
}

int open_count()
{
    return state().open_count;
}

void set_ready(const std::string &storage_id, bool ready)
{
    // Indexing creates a missing entry with both answers false, so a storage that was only made
    // ready still reports not writable.
    state().storages[storage_id].ready = ready;
}

void set_writable(const std::string &storage_id, bool writable)
{
    state().storages[storage_id].writable = writable;
}

void set_usable(const std::string &storage_id, bool usable)
{
    set_ready(storage_id, usable);
    set_writable(storage_id, usable);
}

void reset()
{
    // Saved first, because assigning a fresh State would set the flag back to false.
    const bool open = state().open;
    state() = detail::State{};
    state().open = open;
}

} // namespace qv::standin::recording_index
