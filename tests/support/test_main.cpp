// Entry point of every test executable: the run folder is made before
// anything asks for the temporary directory, and the private bus comes up
// before anything can look a bus up.
#include <gtest/gtest.h>

#include "sim/client/sim_client.h"
#include "tests/support/private_bus.h"
#include "tests/support/run_dir.h"

namespace {

void fail_the_test(const std::string &what)
{
    ADD_FAILURE() << what;
}

} // namespace

int main(int argc, char **argv)
{
    qv::test::enter_run_dir();
    qv::test::PrivateBus::ensure(qv::test::bus_limits_from_environment());
    // A simulator that does not exit cleanly fails the running test.
    qv::sim::Simulator::set_unclean_exit_check(fail_the_test);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
