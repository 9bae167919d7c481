/*
 * Checks that the build links and that the Hadamard factory's gate is named "H".
 */
#include <gtest/gtest.h>
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
TEST(Smoke, Builds) { EXPECT_EQ(Hexlume::h_gate(0).name(), "H"); }
