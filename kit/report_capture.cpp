/*
 * Copies each completion report into a plain record, so that it can be examined after its GError
 * is gone.
 */
#include "kit/report_capture.h"

#include <dbus/dbus-glib.h>

namespace qv::kit {

Report report_of(CommandId command, const GError *error)
{
    Report r{command, error != nullptr, 0, 0, {}, {}};
    if (error) {
        r.domain = error->domain;
        r.code = error->code;
        r.message = error->message ? error->message : "";
        // dbus_g_error_get_name accepts only remote exceptions, hence the test of domain and code;
        // other errors leave remote_name empty.
        if (error->domain == DBUS_GERROR && error->code == DBUS_GERROR_REMOTE_EXCEPTION)
            r.remote_name = dbus_g_error_get_name(const_cast<GError *>(error));
    }
    return r;
}

void ReportCapture::callback(gpointer data, CommandId command, GError *error)
{
    // The copy must come before g_error_free, which releases the message.
    static_cast<ReportCapture *>(data)->reports_.push_back(report_of(command, error));
    if (error)
        g_error_free(error);
}

std::vector<Report> ReportCapture::for_command(CommandId command) const
{
    std::vector<Report> out;
    for (const auto &r : reports_)
        if (r.command == command)
            out.push_back(r);
    return out;
}

} // namespace qv::kit
