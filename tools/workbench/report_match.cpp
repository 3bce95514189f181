/*
 * Compares a report with a step's expectation and words the difference. effective() fills in the
 * command before mismatch() compares, and an empty result from mismatch() means a match.
 */
#include "tools/workbench/report_match.h"

namespace qv::workbench {

Expectation effective(const Step &step)
{
    Expectation e = step.expect.value_or(Expectation{});
    // A step with no host command of its own, such as report, leaves the command unset, which
    // accepts a report of any command.
    if (!e.command)
        e.command = host_command(step.kind);
    return e;
}

std::string describe(const ReportLine &r)
{
    if (r.ok)
        return r.command + " ok";
    std::string out = r.command + " error " + r.domain + " " + std::to_string(r.code);
    if (!r.error_name.empty())
        out += " " + r.error_name;
    return out + ": " + shown(r.message);
}

std::string mismatch(const Expectation &e, const ReportLine &r)
{
    // Code, name and text count only for an expected error, and those left out match anything: an
    // empty text is found at position 0 of any message.
    const bool matches =
        (!e.command || r.command == command_name(*e.command)) && e.ok == r.ok &&
        (e.ok || ((!e.code || *e.code == r.code) &&
                  (e.error_name.empty() || e.error_name == r.error_name) &&
                  r.message.find(e.text) != std::string::npos));
    if (matches)
        return {};
    return "expected " + shown(describe(e)) + ", got " + describe(r);
}

} // namespace qv::workbench
