/*
 * Routes GLib's default log handler and its test fatal handler to one object for as long as that
 * object lives. GLib calls the log handler first and asks the fatal handler about a fatal line
 * afterwards, so an expected critical is already stored when the process is allowed to go on.
 */
#include "tests/support/log_capture.h"

namespace qv::test {

namespace {
LogCapture *active = nullptr;
}

LogCapture::LogCapture()
{
    previous_ = g_log_set_default_handler(handler, this);
    previous_data_ = nullptr;
    g_test_log_set_fatal_handler(fatal_handler, this);
    active = this;
}

LogCapture::~LogCapture()
{
    g_log_set_default_handler(previous_, previous_data_);
    g_test_log_set_fatal_handler(nullptr, nullptr);
    active = nullptr;
}

void LogCapture::expect_critical(const std::string &text)
{
    expected_criticals_.push_back(text);
}

std::vector<std::string> LogCapture::messages(GLogLevelFlags level) const
{
    std::vector<std::string> out;
    for (const auto &l : lines_)
        if (l.level == level && !l.has_domain)
            out.push_back(l.message);
    return out;
}

int LogCapture::count(const std::string &text) const
{
    int n = 0;
    for (const auto &l : lines_)
        n += l.message == text;
    return n;
}

void LogCapture::handler(const char *domain, GLogLevelFlags level, const char *message,
                         gpointer data)
{
    auto *self = static_cast<LogCapture *>(data);
    // A fatal critical arrives with G_LOG_FLAG_FATAL set as well; unmasked, it would not equal
    // G_LOG_LEVEL_CRITICAL in messages().
    const auto bare = static_cast<GLogLevelFlags>(level & G_LOG_LEVEL_MASK);
    // A null domain and "" are both stored as empty text; only has_domain tells them apart.
    self->lines_.push_back({bare, domain ? domain : "", message ? message : "", domain != nullptr});
    if (g_getenv("QV_TEST_SHOW_LOG"))
        g_printerr("[log %s] %s\n", domain ? domain : "-", message);
}

gboolean LogCapture::fatal_handler(const char *, GLogLevelFlags level, const char *message,
                                   gpointer data)
{
    auto *self = static_cast<LogCapture *>(data);
    if ((level & G_LOG_LEVEL_CRITICAL) && message) {
        // A match does not use the entry up, so one covers repeated criticals.
        for (const auto &t : self->expected_criticals_)
            if (std::string(message).find(t) != std::string::npos)
                return FALSE; // recorded, not fatal
    }
    g_printerr("fatal log line: %s\n", message ? message : "");
    return TRUE;
}

} // namespace qv::test
