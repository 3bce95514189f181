// Capture of log lines while a test runs.
//
// Tests run with G_DEBUG=fatal-criticals. A capture records every line;
// criticals stay fatal unless the test says it expects them.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace qv::test {

struct LogLine {
    GLogLevelFlags level;
    std::string domain; // empty for no domain
    std::string message;
    bool has_domain;
};

class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    // Criticals whose message contains text are recorded instead of aborting.
    void expect_critical(const std::string &text);

    const std::vector<LogLine> &lines() const { return lines_; }
    // Lines of a level (exact) with no domain.
    std::vector<std::string> messages(GLogLevelFlags level) const;
    // Number of lines of any level whose message equals text.
    int count(const std::string &text) const;
    void clear() { lines_.clear(); }

  private:
    static void handler(const char *domain, GLogLevelFlags level, const char *message,
                        gpointer data);
    static gboolean fatal_handler(const char *domain, GLogLevelFlags level, const char *message,
                                  gpointer data);

    std::vector<LogLine> lines_;
    std::vector<std::string> expected_criticals_;
    GLogFunc previous_;
    gpointer previous_data_;
};

} // namespace qv::test
