// Whether a report is what a step expected.
#pragma once

#include <optional>
#include <string>

#include "tools/workbench/output.h"
#include "tools/workbench/script.h"

namespace qv::workbench {

// The expectation as a step states it, with its command filled in: the
// step's own host command when it names none.
Expectation effective(const Step &step);

// Empty when the report meets the expectation, else why not, such as
// "expected START ok, got START error action-engine-error-quark 4: ...".
std::string mismatch(const Expectation &expected, const ReportLine &report);

// "START ok" or "START error DOMAIN CODE [NAME]: MESSAGE", masked.
std::string describe(const ReportLine &report);

} // namespace qv::workbench
