// Tables of cases: each case is a struct with a name field, which names the
// test instance and is what GoogleTest prints for the case.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace qv::test {

struct CaseName {
    template <typename P> std::string operator()(const ::testing::TestParamInfo<P> &p) const
    {
        return p.param.name;
    }
};

// Found by argument-dependent lookup once a test file's namespace says
// "using qv::test::PrintTo;". Without it GoogleTest prints the case's bytes,
// padding included.
template <typename Case>
    requires requires(const Case &c) { std::string(c.name); }
void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

} // namespace qv::test
