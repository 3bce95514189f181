// Capture of the reports the plugin makes through the host callback: the
// host kit's.
#pragma once

#include "kit/report_capture.h"

namespace qv::test {

using qv::kit::Report;
using qv::kit::ReportCapture;

} // namespace qv::test
