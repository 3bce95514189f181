// The workbench binary run to its end by a test: its exit status and both
// outputs.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace qv::test {

struct RunResult {
    int status = -1; // -1 when a signal ended it
    std::string out;
    std::string err;

    // The lines of standard output that contain every piece.
    std::vector<std::string> lines(const std::vector<const char *> &pieces) const;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Runs the workbench (QV_WORKBENCH_BINARY) with args, input on its standard
// input and env set in its environment.
RunResult run_workbench(std::vector<std::string> args, const std::string &input = "",
                        const Environment &env = {});

} // namespace qv::test
