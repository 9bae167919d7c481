/*
 * Embeds a matrix acting on target qubits into the full matrix over targets plus controls, so that
 * it applies only where every control qubit is 1. The qubit layout is written as a character
 * pattern. enumerate_bit_strings and fill_bit_strings expand it to the basis states that have all
 * controls set. Those states choose the rows and columns that receive the entries of u.
 */
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"

#include <algorithm>
#include <fmt/format.h>
#include <stdexcept>

#include "Core/Utilities/ErrorLine.h"

namespace Hexlume {

namespace GateUnitaryMatrixUtils {

QMatrixXcd get_multi_controlled_unitary(const QMatrixXcd &u, const Qubits &controls,
                                        const Qubits &targets)
{
    const std::size_t n = controls.size() + targets.size();
    // The dimension is a 32-bit count; a dense matrix that large could not be held anyway.
    if (n >= 32)
        throw std::runtime_error(fmt::format(
            "get_multi_controlled_unitary: {} qubits is too many for a dense matrix.", n));
    if (u.rows() != u.cols())
        throw_logged({"src/Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils", 71,
                      "Hexlume::GateUnitaryMatrixUtils::get_multi_controlled_unitary"},
                     "matrix U not square");
    if (static_cast<std::uint64_t>(u.rows()) != (std::uint64_t{1} << targets.size()))
        throw std::runtime_error(fmt::format(
            "get_multi_controlled_unitary: a {}x{} matrix does not act on {} target qubits.", u.rows(),
            u.cols(), targets.size()));

    // dim is 2^n, for example 8 for one control and two targets. The identity leaves every state
    // with some control at 0 unchanged.
    const auto dim = static_cast<Eigen::Index>(std::uint32_t{1} << n);
    QMatrixXcd result = QMatrixXcd::Identity(dim, dim);

    Qubits all = controls;
    all.insert(all.end(), targets.begin(), targets.end());
    std::sort(all.begin(), all.end());
    // Example: controls {0} and targets {1} give sorted {0, 1} and pattern "10", reversed to "01".
    // Its strings "01" and "11" become rows 1 and 3, the states with qubit 0 set.
    std::string pattern;
    for (qsize_t q : all)
        pattern += std::find(targets.begin(), targets.end(), q) != targets.end() ? '0' : '1';
    std::reverse(pattern.begin(), pattern.end()); // the smallest qubit is the last character

    std::vector<std::uint64_t> rows;
    for (const auto &bits : enumerate_bit_strings(pattern)) {
        std::uint64_t value = 0; // first character most significant
        for (char c : bits)
            value = (value << 1) | static_cast<std::uint64_t>(c == '1');
        rows.push_back(value);
    }
    // Sorting maps u's index i to the i-th smallest selected state.
    std::sort(rows.begin(), rows.end());

    for (Eigen::Index i = 0; i < u.rows(); ++i)
        for (Eigen::Index j = 0; j < u.cols(); ++j)
            result(static_cast<Eigen::Index>(rows[i]), static_cast<Eigen::Index>(rows[j])) = u(i, j);
    return result;
}

} // namespace GateUnitaryMatrixUtils

// Each '0' in the pattern is a free bit and every other character is kept. k free bits give 2^k
// strings, and with none the pattern itself is the only result.
std::vector<std::string> enumerate_bit_strings(const std::string &pattern)
{
    std::vector<std::size_t> positions;
    for (std::size_t i = 0; i < pattern.size(); ++i)
        if (pattern[i] == '0')
            positions.push_back(i);
    std::vector<std::string> output;
    std::string bits = pattern;
    fill_bit_strings(bits, positions, 0, output);
    return output;
}

// Recurses one free position per depth, '0' before '1', so the first free position varies slowest.
// Every free position is rewritten before each push, so bits needs no reset.
void fill_bit_strings(std::string &bits, const std::vector<std::size_t> &positions, std::size_t depth,
                      std::vector<std::string> &output)
{
    if (depth == positions.size()) {
        output.push_back(bits);
        return;
    }
    for (char value : {'0', '1'}) {
        bits[positions[depth]] = value;
        fill_bit_strings(bits, positions, depth + 1, output);
    }
}

} // namespace Hexlume
