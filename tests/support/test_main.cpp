// Entry point of every test executable: the run folder is made before
// anything asks for the temporary directory, and the private bus comes up
// before anything can look a bus up.
#include <gtest/gtest.h>

#include "tests/support/private_bus.h"
#include "tests/support/run_dir.h"

int main(int argc, char **argv)
{
    qv::test::enter_run_dir();
    qv::test::PrivateBus::ensure(qv::test::bus_limits_from_environment());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
