/*
 * Keeps what arrives through the host callback for a test to look at later: callback appends a
 * copy of each report in order of arrival, and for_command picks out one command's.
 */
#include "tests/support/report_capture.h"

#include <dbus/dbus-glib.h>

namespace qv::test {

void ReportCapture::callback(gpointer data, CommandId command, GError *error)
{
    auto *self = static_cast<ReportCapture *>(data);
    Report r{command, error != nullptr, 0, 0, {}, {}};
    if (error) {
        r.domain = error->domain;
        r.code = error->code;
        r.message = error->message ? error->message : "";
        // dbus_g_error_get_name requires this domain and code. Its result belongs to the error, so
        // it is copied before g_error_free.
        if (error->domain == DBUS_GERROR && error->code == DBUS_GERROR_REMOTE_EXCEPTION)
            r.remote_name = dbus_g_error_get_name(error);
        g_error_free(error);
    }
    self->reports_.push_back(r);
}

std::vector<Report> ReportCapture::for_command(CommandId command) const
{
    std::vector<Report> out;
    for (const auto &r : reports_)
        if (r.command == command)
            out.push_back(r);
    return out;
}

} // namespace qv::test
