// Small states run serially in the library; the suite lowers the threshold back
// to 512 iterations so that its states of 10 to 13 qubits take the parallel
// paths, whose results must equal the serial ones bit for bit.

#include <gtest/gtest.h>

#include "Core/Utilities/ThreadBudget.h"

namespace {

class ParallelSmallStates : public ::testing::Environment {
public:
    void SetUp() override { Hexlume::testing_hooks::set_serial_loop_length(512); }
    void TearDown() override { Hexlume::testing_hooks::set_serial_loop_length(0); }
};

[[maybe_unused]] ::testing::Environment *const kParallelSmallStates =
    ::testing::AddGlobalTestEnvironment(new ParallelSmallStates);

} // namespace
