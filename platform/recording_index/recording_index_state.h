// The recording index stand-in's process-wide state.
#pragma once

#include <map>

#include "platform/common/scripted.h"
#include "platform/recording_index/recording_index_control.h"

namespace qv::standin::recording_index::detail {

struct StorageAnswers {
    bool ready = false;
    bool writable = false;
};

struct State {
    std::vector<Call> calls;
    Scripted<gint32> open_results{1};
    int open_count = 0;
    std::map<std::string, StorageAnswers> storages;
    bool open = false; // kept across reset()
};

State &state();

} // namespace qv::standin::recording_index::detail
