// The certificate store stand-in's process-wide state.
#pragma once

#include <map>
#include <memory>

#include "platform/certstore/certstore_control.h"
#include "platform/common/scripted.h"

// A handle given out by the store; valid until certstore_close.
struct CertSet {
    std::string name;
    std::string path; // "/" + name
};

namespace qv::standin::certstore::detail {

struct State {
    std::vector<Call> calls;
    Scripted<gint32> open{0};
    int create_failures = 0;
    int write_failures = 0;

    std::map<std::string, SetInfo> sets;
    std::map<std::string, std::unique_ptr<CertSet>> handles; // of the current opening
    int open_balance = 0;

    std::optional<std::string> directory; // the store is on disk when set
    std::string root = kMemoryRoot;
};

State &state();

// A set name is one path component.
bool valid_set_name(const char *name);

} // namespace qv::standin::certstore::detail
