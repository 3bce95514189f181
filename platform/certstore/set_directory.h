// The store on disk: a set is a subdirectory of the root holding kSetFile.
#pragma once

#include <optional>
#include <string>

#include "platform/certstore/certstore_control.h"

namespace qv::standin::certstore::detail {

// Makes the set's directory; false (with a warning) when it cannot.
bool make_set_directory(const std::string &root, const std::string &name);
// Writes the set's description into its directory.
bool write_set_file(const std::string &root, const SetInfo &set);
// The set stored under root, if its description is there.
std::optional<SetInfo> read_set_file(const std::string &root, const std::string &name);

} // namespace qv::standin::certstore::detail
