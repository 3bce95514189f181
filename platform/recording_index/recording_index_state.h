// The recording index stand-in's process-wide state.
#pragma once

#include <deque>
#include <map>

#include "platform/recording_index/recording_index_control.h"

namespace qv::standin::recording_index::detail {

struct StorageAnswers {
    bool ready = false;
    bool writable = false;
};

struct State {
    std::vector<Call> calls;
    std::deque<gint32> open_script;
    gint32 open_default = 1;
    int open_count = 0;
    std::map<std::string, StorageAnswers> storages;
    bool open = false; // kept across reset()
};

State &state();

} // namespace qv::standin::recording_index::detail
