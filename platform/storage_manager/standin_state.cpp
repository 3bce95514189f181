/*
 * Holds the one State object, built on first use, and the helpers that select scripts, make
 * errors, render NULL arguments and log calls; script selection and logging reach that object
 * through state().
 */
#include "platform/storage_manager/standin_state.h"

namespace qv::standin::storage_manager::detail {

State &state()
{
    static State s;
    return s;
}

RequestScript &request_script(Op op)
{
    return op == Op::ReleaseAsync ? state().release : state().setup;
}

GError *new_error(const std::string &message)
{
    return g_error_new_literal(error_domain(), 1, message.c_str());
}

std::string arg(const char *text)
{
    return text ? std::string(text) : std::string(kNullArg);
}

void log_call(Call call)
{
    state().calls.push_back(std::move(call));
}

} // namespace qv::standin::storage_manager::detail
