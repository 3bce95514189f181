// Running the default main context from a test: the host kit's helpers.
#pragma once

#include "kit/main_loop.h"

namespace qv::test {

using qv::kit::drain;
using qv::kit::run_for;
using qv::kit::run_until;

} // namespace qv::test
