#include "Utils/UniformlyControlledGates.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include <omp.h>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"

namespace Hexlume {

namespace {

// Below these sizes a parallel region costs more than the loop it would share.
constexpr std::int32_t kParallelTransformSize = 64;
constexpr std::int32_t kParallelTableSize = 4096;

bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

int bit_position(std::uint32_t single_bit)
{
    int position = 0;
    while (single_bit > 1) {
        single_bit >>= 1;
        ++position;
    }
    return position;
}

// Every check runs before a parallel region, so none can throw from inside one.
void check_angle_count(const char *operation, const Qubits &controls, const std::vector<double> &angles)
{
    if (controls.size() > 30 || angles.size() != (std::size_t{1} << controls.size()))
        throw std::runtime_error(std::string(operation) + ": expected 2^k angles for k controls.");
}

QCircuit uniformly_controlled_rotation(QGate (*rotation)(qsize_t, double), const Qubits &controls, qsize_t target,
                                       const std::vector<double> &angles)
{
    QCircuit circuit;
    if (controls.empty()) {
        if (std::abs(angles[0]) > 1e-10)
            circuit.append_gate(rotation(target, angles[0]));
        return circuit;
    }
    const std::vector<double> transformed = uc_angle_transform(angles);
    const std::vector<std::int32_t> gray = gray_code_table(static_cast<std::int32_t>(controls.size()));
    const std::vector<std::int32_t> control_index = control_index_table(gray);
    for (std::size_t i = 0; i < gray.size(); ++i) {
        if (std::abs(transformed[i]) > 1e-10)
            circuit.append_gate(rotation(target, transformed[i]));
        circuit.append_gate(cnot_gate(controls[static_cast<std::size_t>(control_index[i])], target));
    }
    return circuit;
}

} // namespace

std::vector<double> uc_angle_transform(std::vector<double> angles)
{
    if (!is_power_of_two(angles.size()) || angles.size() > (std::size_t{1} << 30))
        throw std::runtime_error("uc_angle_transform: the angle list size must be a power of 2.");
    const auto n = static_cast<std::int32_t>(angles.size());
    const int k = bit_position(static_cast<std::uint32_t>(n));
    const double scale = static_cast<double>(1 << k);
    std::vector<double> transformed(angles.size(), 0.0);
#pragma omp parallel for num_threads(omp_get_max_threads()) schedule(static) if (n >= kParallelTransformSize)
    for (std::int32_t j = 0; j < n; ++j) {
        const std::uint32_t gray = static_cast<std::uint32_t>(j ^ (j >> 1));
        double sum = 0;
        for (std::int32_t i = 0; i < n; ++i) {
            const int parity = __builtin_popcount(static_cast<std::uint32_t>(i) & gray) & 1;
            sum += parity ? -angles[static_cast<std::size_t>(i)] : angles[static_cast<std::size_t>(i)];
        }
        transformed[static_cast<std::size_t>(j)] = sum / scale;
    }
    return transformed;
}

std::vector<std::int32_t> gray_code_table(std::int32_t k)
{
    if (k < 0 || k > 30)
        throw std::runtime_error("gray_code_table: k must lie in [0, 30].");
    const std::int32_t n = std::int32_t{1} << k;
    std::vector<std::int32_t> table(static_cast<std::size_t>(n));
#pragma omp parallel for num_threads(omp_get_max_threads()) schedule(static) if (n >= kParallelTableSize)
    for (std::int32_t i = 0; i < n; ++i)
        table[static_cast<std::size_t>(i)] = i ^ (i >> 1);
    return table;
}

std::vector<std::int32_t> control_index_table(const std::vector<std::int32_t> &gray_codes)
{
    const auto n = static_cast<std::int32_t>(gray_codes.size());
    std::vector<std::int32_t> table(gray_codes.size(), 0);
    if (n < 2)
        return table;
#pragma omp parallel for num_threads(omp_get_max_threads()) schedule(static) if (n >= kParallelTableSize)
    for (std::int32_t i = 0; i < n; ++i) {
        const std::int32_t next = gray_codes[static_cast<std::size_t>((i + 1) % n)];
        const std::int32_t change = next ^ gray_codes[static_cast<std::size_t>(i)];
        table[static_cast<std::size_t>(i)] = bit_position(static_cast<std::uint32_t>(change));
    }
    return table;
}

QCircuit ucry_decomposition(Qubits controls, qsize_t target, std::vector<double> angles)
{
    check_angle_count("ucry_decomposition", controls, angles);
    return uniformly_controlled_rotation(&ry_gate, controls, target, angles);
}

QCircuit ucrz_decomposition(Qubits controls, qsize_t target, std::vector<double> angles)
{
    check_angle_count("ucrz_decomposition", controls, angles);
    return uniformly_controlled_rotation(&rz_gate, controls, target, angles);
}

} // namespace Hexlume
