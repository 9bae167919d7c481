// Where a call's threads run is the user's and the OpenMP runtime's choice: a
// call on several threads leaves the mask of its caller and of every thread of
// its team as it found them, whether the caller had the whole mask or a part
// of it, and its value does not depend on the team.
#include <gtest/gtest.h>
#include <omp.h>
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace {

using namespace Hexlume;

std::vector<int> thread_mask()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &set))
            cpus.push_back(cpu);
    return cpus;
}

void set_thread_mask(const std::vector<int> &cpus)
{
    cpu_set_t set;
    CPU_ZERO(&set);
    for (int cpu : cpus)
        CPU_SET(cpu, &set);
    ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof set, &set), 0);
}

/// The mask of every thread of a team of `threads` of the calling thread, by thread number.
std::vector<std::vector<int>> team_masks(unsigned threads)
{
    std::vector<std::vector<int>> masks(threads);
#pragma omp parallel num_threads(threads)
    masks[static_cast<std::size_t>(omp_get_thread_num())] = thread_mask();
    return masks;
}

// 16 qubits: 2^16 amplitudes, a call that takes a team of up to four.
constexpr std::uint64_t kQubits = 16;

PauliOperator ising()
{
    PauliOperator op;
    for (std::uint64_t q = 0; q < kQubits; ++q) {
        op.add_term("Z" + std::to_string(q) + " Z" + std::to_string((q + 1) % kQubits), 0.5);
        op.add_term("X" + std::to_string(q), -0.3);
    }
    return op;
}

QCircuit fixed_circuit()
{
    QCircuit c;
    for (std::uint64_t q = 0; q < kQubits; ++q)
        c << h_gate(q) << ry_gate(q, 0.07 * static_cast<double>(q + 1));
    for (std::uint64_t q = 0; q + 1 < kQubits; ++q)
        c << cnot_gate(q, q + 1) << rz_gate(q + 1, 0.3);
    return c;
}

/// The energy and gradients of a layer of RY on every qubit and a CNOT ladder.
std::vector<double> gradient_call(const Hamiltonian &h)
{
    VariationalQuantumCircuit circuit;
    circuit.set_Param({kQubits});
    for (std::uint64_t q = 0; q < kQubits; ++q)
        circuit << make_variational_ry(q, circuit.Param({q}));
    for (std::uint64_t q = 0; q + 1 < kQubits; ++q)
        circuit << cnot_gate(q, q + 1);
    std::vector<double> angles(kQubits);
    for (std::uint64_t q = 0; q < kQubits; ++q)
        angles[q] = 0.1 + 0.05 * static_cast<double>(q);
    const auto result = circuit.get_gradients_and_expectation(angles.data(), angles.size(), h);
    std::vector<double> values = result.gradients();
    values.push_back(result.expectation_val());
    return values;
}

TEST(CallThreadMasks, ACallLeavesEveryMaskAsItFoundItAndItsValueAlone)
{
    const std::vector<int> whole = thread_mask();
    const unsigned team = static_cast<unsigned>(std::clamp(omp_get_max_threads(), 2, 4));
    const PauliOperator op = ising();
    const Hamiltonian h(op);
    const QCircuit fixed = fixed_circuit();
    const double one = expval_pauli_operator_on_prog(QProg(fixed), op, 1, NoiseModel(), 1, "CPU");
    std::vector<double> serial;
    {
        const int saved = omp_get_max_threads();
        omp_set_num_threads(1);
        serial = gradient_call(h);
        omp_set_num_threads(saved);
    }

    // Each caller is a thread of its own, with its own team.
    struct Case {
        const char *name;
        std::vector<int> mask;
    };
    const Case cases[] = {
        {"whole mask", whole},
        {"two processors", {whole.front(), whole.back()}},
        {"one processor", {whole.back()}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::thread caller([&] {
            set_thread_mask(c.mask);
            const std::vector<int> mine = thread_mask();
            const auto team_before = team_masks(team);
            EXPECT_EQ(expval_pauli_operator_on_prog(QProg(fixed), op, 1, NoiseModel(), team, "CPU"), one);
            EXPECT_EQ(thread_mask(), mine);
            EXPECT_EQ(team_masks(team), team_before);
            EXPECT_EQ(gradient_call(h), serial);
            EXPECT_EQ(thread_mask(), mine);
            EXPECT_EQ(team_masks(team), team_before);
        });
        caller.join();
    }
    EXPECT_EQ(thread_mask(), whole);
}

} // namespace
