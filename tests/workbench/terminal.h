// The workbench on a terminal of its own (a pseudo-terminal whose session it
// leads), driven by keys as a person types them, and the bytes it wrote to
// the terminal.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace qv::test {

class Terminal {
  public:
    struct Options {
        // Set in the workbench's environment; NO_COLOR=1 unless given
        // (an empty value unsets a variable).
        std::vector<std::pair<std::string, std::string>> env;
        std::string cwd; // empty: the test's
    };

    // Runs QV_WORKBENCH_BINARY with args; state_dir is its XDG_STATE_HOME.
    Terminal(const std::vector<std::string> &args, const std::string &state_dir,
             const Options &options = {});
    ~Terminal();
    Terminal(const Terminal &) = delete;
    Terminal &operator=(const Terminal &) = delete;

    bool started() const { return pid_ > 0; }
    void type(const std::string &keys);
    // Reads until the screen has shown piece count times, at most 20 s.
    bool wait_for(const std::string &piece, int count = 1);
    // Reads to the end and returns the exit status (-1: a signal).
    int finish();
    int occurrences(const std::string &piece) const;
    const std::string &screen() const { return screen_; }
    pid_t pid() const { return pid_; }

  private:
    bool read_some(int timeout_ms);

    pid_t pid_ = -1;
    int fd_ = -1;
    bool waited_ = false;
    std::string screen_;
};

} // namespace qv::test
