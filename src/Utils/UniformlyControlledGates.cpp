/*
 * Builds circuits for uniformly controlled gates, where each setting of k control qubits selects
 * its own one-qubit operation on a target. Y and Z rotations go through the angle transform and
 * the two Gray-code tables, giving one rotation and one CNOT per step. General 2x2 blocks go
 * through uc_demultiplex, which rewrites them into a chain of one-qubit gates plus a leftover
 * diagonal. diagonal_decomposition turns that diagonal into nested Z-rotation multiplexers. List
 * sizes are capped at 2^30 so counts and shifts fit in 32-bit integers, and the step loops call
 * cancellation_point between steps.
 */
#include "Utils/UniformlyControlledGates.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Eigenvalues>
#include <Eigen/LU>
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/ErrorLine.h"
#include "Core/Utilities/ThreadBudget.h"
#include "Utils/SynthesisPrecision.h"

namespace Hexlume {

namespace {

constexpr const char *kSource = "src/Utils/UniformlyControlledGates";
constexpr double kPi = 3.14159265358979323846;

// Below these sizes a parallel region costs more than the loop it would share.
constexpr std::int32_t kParallelTransformSize = 64;
constexpr std::int32_t kParallelTableSize = 4096;

// Clearing the lowest set bit with n & (n - 1) leaves zero only when a single bit is set. n == 0
// is ruled out first, so an empty list never counts as a power of 2.
bool is_power_of_two(std::size_t n) { return n != 0 && (n & (n - 1)) == 0; }

// Counts right shifts down to 1, which gives the index of the highest set bit: 8 gives 3. Both 0
// and 1 give 0, so callers check for a power of 2 first.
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
    // The control count is tested first, which keeps the shift small and matches the 2^30 cap of
    // the angle transform. With 2 controls, exactly 4 angles pass.
    if (controls.size() > 30 || angles.size() != (std::size_t{1} << controls.size()))
        throw std::runtime_error(std::string(operation) + ": expected 2^k angles for k controls.");
}

// Emits the multiplexed rotation as 2^k steps. Each step is an optional rotation of the target by
// one transformed angle, followed by a CNOT from the control whose Gray-code bit flips next. The
// last CNOT closes the Gray cycle back to 0, so for k = 2 the controls used are 0, 1, 0, 1. The
// caller must already have checked that there are 2^k angles.
QCircuit uniformly_controlled_rotation(QGate (*rotation)(qsize_t, double), const Qubits &controls, qsize_t target,
                                       const std::vector<double> &angles)
{
    QCircuit circuit;
    // A rotation whose magnitude is within this tolerance is dropped. The CNOTs are always kept,
    // so every step's control flip still happens.
    const double negligible = synthesis_tolerance(1e-10);
    // With no controls the gate is a plain rotation by the single angle, and the Gray-code path is
    // skipped.
    if (controls.empty()) {
        if (std::abs(angles[0]) > negligible)
            circuit.append_gate(rotation(target, angles[0]));
        return circuit;
    }
    const std::vector<double> transformed = uc_angle_transform(angles);
    const std::vector<std::int32_t> gray = gray_code_table(static_cast<std::int32_t>(controls.size()));
    const std::vector<std::int32_t> control_index = control_index_table(gray);
    for (std::size_t i = 0; i < gray.size(); ++i) {
        cancellation_point(kGateStepWork);
        if (std::abs(transformed[i]) > negligible)
            circuit.append_gate(rotation(target, transformed[i]));
        circuit.append_gate(cnot_gate(controls[static_cast<std::size_t>(control_index[i])], target));
    }
    return circuit;
}

} // namespace

// Maps the 2^k multiplexed angles to the rotation angles of the Gray-code circuit. Entry j is the
// sum over i of (-1)^popcount(i & g) * angles[i], divided by 2^k, where g is the Gray code of j.
// For {a0, a1}, j = 0 gives (a0 + a1)/2 and j = 1 (g = 1) gives (a0 - a1)/2. The work is n^2
// additions, so it is shared by output index and each share writes only its own entries.
std::vector<double> uc_angle_transform(std::vector<double> angles)
{
    // The cap keeps n and 1 << k inside int32. An empty or non-power-of-2 list throws before any
    // work starts.
    if (!is_power_of_two(angles.size()) || angles.size() > (std::size_t{1} << 30))
        throw std::runtime_error("uc_angle_transform: the angle list size must be a power of 2.");
    const auto n = static_cast<std::int32_t>(angles.size());
    const int k = bit_position(static_cast<std::uint32_t>(n));
    const double scale = static_cast<double>(1 << k);
    std::vector<double> transformed(angles.size(), 0.0);
    run_shares(n >= kParallelTransformSize ? thread_budget() : 1u, angles.size(),
               [&](std::uint64_t first, std::uint64_t last, unsigned) {
                   for (std::uint64_t j = first; j < last; ++j) {
                       const auto gray = static_cast<std::uint32_t>(j ^ (j >> 1));
                       double sum = 0;
                       for (std::int32_t i = 0; i < n; ++i) {
                           // The low bit of the popcount is the parity of the bits that i and g
                           // share, and that parity picks the sign.
                           const int parity = __builtin_popcount(static_cast<std::uint32_t>(i) & gray) & 1;
                           sum += parity ? -angles[static_cast<std::size_t>(i)] : angles[static_cast<std::size_t>(i)];
                       }
                       transformed[j] = sum / scale;
                   }
               });
    return transformed;
}

// Returns the reflected Gray code i ^ (i >> 1) of 0 .. 2^k - 1. For k = 2 that is 0, 1, 3, 2, so
// neighbours differ in one bit. k = 0 gives {0}.
std::vector<std::int32_t> gray_code_table(std::int32_t k)
{
    if (k < 0 || k > 30)
        throw std::runtime_error("gray_code_table: k must lie in [0, 30].");
    const std::int32_t n = std::int32_t{1} << k;
    std::vector<std::int32_t> table(static_cast<std::size_t>(n));
    run_shares(n >= kParallelTableSize ? thread_budget() : 1u, table.size(),
               [&](std::uint64_t first, std::uint64_t last, unsigned) {
                   for (std::uint64_t i = first; i < last; ++i)
                       table[i] = static_cast<std::int32_t>(i ^ (i >> 1));
               });
    return table;
}

// For each code, gives the index of the bit that changes on the way to the next code, wrapping
// from the last entry to the first. For 0, 1, 3, 2 the result is 0, 1, 0, 1. bit_position reports
// only the highest changed bit, so the input is read as a Gray sequence.
std::vector<std::int32_t> control_index_table(const std::vector<std::int32_t> &gray_codes)
{
    const auto n = static_cast<std::int32_t>(gray_codes.size());
    std::vector<std::int32_t> table(gray_codes.size(), 0);
    // Zero or one code has no neighbour to compare with, so the table stays all zeros.
    if (n < 2)
        return table;
    run_shares(n >= kParallelTableSize ? thread_budget() : 1u, table.size(),
               [&](std::uint64_t first, std::uint64_t last, unsigned) {
                   for (std::uint64_t i = first; i < last; ++i) {
                       // The modulo makes the last code compare with the first, so the circuit's
                       // final CNOT brings the Gray state back to 0.
                       const std::int32_t next = gray_codes[(i + 1) % table.size()];
                       const std::int32_t change = next ^ gray_codes[i];
                       table[i] = bit_position(static_cast<std::uint32_t>(change));
                   }
               });
    return table;
}

// Checks angles against controls before any parallel work, then builds the multiplexer from Y
// rotations. ucrz_decomposition below does the same with Z rotations.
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

// s is 1/sqrt(2) written as a literal, and only the bottom-right entry is negative.
QMatrix2cd hadamard_matrix()
{
    constexpr double s = 0.7071067811865476;
    QMatrix2cd h;
    h << s, s, s, -s;
    return h;
}

// Returns diag(e^{ix/2}, e^{-ix/2}). For x = pi/2 the entries are e^{i pi/4} and e^{-i pi/4},
// which uc_demultiplex and uc_decomposition use.
QMatrix2cd rz_phase_matrix(double x)
{
    QMatrix2cd m = QMatrix2cd::Zero();
    m(0, 0) = std::exp(qcomplex_t(0, x / 2));
    m(1, 1) = std::exp(qcomplex_t(0, -x / 2));
    return m;
}

// Returns the binary digits of a, most significant first and without leading zeros. For 6 the loop
// collects 0, 1, 1 low bit first, and the reverse gives "110". Zero gives "0", and negative input
// throws.
std::string int_to_binary_string(std::int32_t a)
{
    if (a < 0)
        throw std::runtime_error("int_to_binary_string: the number must not be negative.");
    if (a == 0)
        return "0";
    std::string digits;
    for (; a > 0; a /= 2)
        digits.push_back(static_cast<char>('0' + a % 2));
    std::reverse(digits.begin(), digits.end());
    return digits;
}

// Splits 2^k blocks of 2x2 into gates and a diagonal. gates starts as a copy of blocks, and each
// of k rounds pairs the two halves of every group. Each pair (a, b) becomes root*e^H*r^H*b and e.
// The leftover phases go into the next group of the same round or, for a round's last group, into
// diagonal. diagonal has 2^(k+1) entries starting at 1; with zero or one block it stays {1, 1} and
// gates equals blocks.
void uc_demultiplex(const std::vector<QMatrixXcd> &blocks, std::vector<QMatrixXcd> &gates,
                    std::vector<qcomplex_t> &diagonal)
{
    // The steps below read every block as a 2x2 matrix and pair them by index bits.
    if (blocks.size() > (std::size_t{1} << 30) || (!blocks.empty() && !is_power_of_two(blocks.size())) ||
        std::any_of(blocks.begin(), blocks.end(), [](const QMatrixXcd &b) { return b.rows() != 2 || b.cols() != 2; }))
        throw std::runtime_error("uc_demultiplex: expected 2^k blocks of size 2x2.");
    gates = blocks;
    const int k = blocks.empty() ? 0 : bit_position(static_cast<std::uint32_t>(blocks.size()));
    diagonal.assign(std::size_t{1} << (k + 1), qcomplex_t(1, 0));
    if (k < 1)
        return;
    const QMatrix2cd phase = rz_phase_matrix(kPi / 2);
    const qcomplex_t up = phase(0, 0);   // e^{i pi/4}
    const qcomplex_t down = phase(1, 1); // e^{-i pi/4}
    const qcomplex_t i_unit(0, 1);

    // Round step has 2^step groups of len = 2^(k - step) blocks. For k = 2, round 0 pairs blocks 0
    // with 2 and 1 with 3, and round 1 pairs 0 with 1 and 2 with 3.
    for (int step = 0; step < k; ++step) {
        const std::size_t num = std::size_t{1} << step;
        const std::size_t len = std::size_t{1} << (k - step);
        const std::size_t half = len / 2;
        for (std::size_t u = 0; u < num; ++u) {
            cancellation_point(kGateStepWork * half);
            const std::size_t shift = u * len;
            for (std::size_t j = 0; j < half; ++j) {
                const QMatrix2cd a = gates[shift + j];
                const QMatrix2cd b = gates[shift + half + j];
                const QMatrix2cd x = a * b.adjoint();
                // The determinant of x = a b^H comes from an LU factorisation. Its principal
                // square root scales x(0,0), and its phase sets beta for the diagonal r.
                const qcomplex_t det = Eigen::PartialPivLU<QMatrix2cd>(x).determinant();
                const qcomplex_t x11 = x(0, 0) / std::sqrt(det);
                const double phi = std::arg(det);
                const double beta = kPi / 2 - phi * 0.5;
                const double arg_x11 = std::arg(x11);
                const qcomplex_t r1 = std::exp(i_unit * (0.5 * (beta - arg_x11)));
                const qcomplex_t r2 = std::exp(i_unit * (0.5 * (beta + arg_x11 + kPi)));
                QMatrix2cd r = QMatrix2cd::Zero();
                r(0, 0) = r1;
                r(1, 1) = r2;

                // R X R has the eigenvalues i and -i; i comes first.
                Eigen::ComplexEigenSolver<QMatrix2cd> solver(r * x * r, true);
                Eigen::Vector2cd lambda = solver.eigenvalues();
                QMatrix2cd e = solver.eigenvectors();
                // The eigenvalue order out of the solver is not fixed. When the first eigenvalue
                // is within 1e-9 of -i, the eigenvalues and their eigenvector columns are swapped
                // together.
                if (std::hypot(lambda(0).real(), lambda(0).imag() + 1) < 1e-9) {
                    std::swap(lambda(0), lambda(1));
                    e.col(0).swap(e.col(1));
                }
                QMatrix2cd root = QMatrix2cd::Zero();
                root(0, 0) = std::sqrt(lambda(0));
                root(1, 1) = std::sqrt(lambda(1));
                // The pair is overwritten in place, so later rounds pair the rewritten blocks.
                gates[shift + j] = root * e.adjoint() * r.adjoint() * b;
                gates[shift + half + j] = e;

                // In any group but the last of this round, r^H * e^{i pi/4} and r * e^{-i pi/4}
                // are folded into the blocks at the same offsets of the next group. The last group
                // has no next group, so its factors go into diagonal for every group of the round.
                if (u + 1 < num) {
                    gates[shift + len + j] = gates[shift + len + j] * r.adjoint() * up;
                    gates[shift + len + half + j] = gates[shift + len + half + j] * r * down;
                } else {
                    for (std::size_t u2 = 0; u2 < num; ++u2) {
                        // Entries m and m + 1 differ in the lowest bit, and len + m lies len
                        // entries further on. For the largest j and u2, the index len + m + 1
                        // reaches 2^(k+1) - 1, the last entry.
                        const std::size_t m = 2 * (j + u2 * len);
                        diagonal[m] *= std::conj(r1) * up;
                        diagonal[m + 1] *= std::conj(r2) * up;
                        diagonal[len + m] *= r1 * down;
                        diagonal[len + m + 1] *= r2 * down;
                    }
                }
            }
        }
    }
}

// Synthesises a uniformly controlled 2x2 unitary as 2^k one-qubit gates on target joined by 2^k -
// 1 CNOTs. Unless up_to_diagonal is set, it then appends the circuit for the diagonal that
// uc_demultiplex left over. controls must hold exactly k qubits for 2^k blocks.
QCircuit uc_decomposition(Qubits controls, qsize_t target, const std::vector<QMatrixXcd> &blocks,
                          bool up_to_diagonal)
{
    QCircuit circuit;
    // log2 of 0 has no integer value: an empty list is no power of 2 either.
    if (!is_power_of_two(blocks.size()) || blocks.size() > (std::size_t{1} << 30))
        throw std::runtime_error("need power of 2");
    const int k = bit_position(static_cast<std::uint32_t>(blocks.size()));
    if (controls.size() != static_cast<std::size_t>(k))
        throw std::runtime_error("not correspond  ctrl qubits size");
    // Every block must be a 2x2 unitary within 1e-6. The check runs before any gate is built, so a
    // bad block throws before any gate is added.
    for (const auto &block : blocks)
        if (block.rows() != 2 || block.cols() != 2 || !block.isUnitary(1e-6))
            throw_logged({kSource, 227, "Hexlume::uc_decomposition"}, "uc_circuit not valid matrix!");

    // With no controls, the single block becomes one gate on the target.
    if (k == 0) {
        circuit.append_gate(u4_gate_from_matrix(target, blocks[0]));
        return circuit;
    }
    std::vector<QMatrixXcd> gates;
    std::vector<qcomplex_t> diagonal;
    uc_demultiplex(blocks, gates, diagonal);

    // The first gate is wrapped as h*g, the last as g*p*h and the ones in between as h*g*p*h, with
    // p = diag(e^{i pi/4}, e^{-i pi/4}).
    const QMatrix2cd h = hadamard_matrix();
    const QMatrix2cd p = rz_phase_matrix(kPi / 2);
    const std::size_t last = gates.size() - 1;
    for (std::size_t i = 0; i <= last; ++i) {
        cancellation_point(kGateStepWork);
        const QMatrix2cd g = gates[i];
        QMatrix2cd step;
        if (i == 0)
            step = h * g;
        else if (i == last)
            step = g * p * h;
        else
            step = h * g * p * h;
        circuit.append_gate(u4_gate_from_matrix(target, step));
        if (i == last)
            break;
        // The control whose bit flips between step i and i + 1 of the Gray code.
        const auto flipped = static_cast<std::size_t>(__builtin_ctzll(static_cast<unsigned long long>(i + 1)));
        circuit.append_gate(cnot_gate(controls[flipped], target));
    }
    if (!up_to_diagonal) {
        // The target leads the qubit list, so it takes the lowest index bit of the 2^(k+1)
        // diagonal entries, the bit that diagonal_decomposition handles first.
        Qubits qubits{target};
        qubits.insert(qubits.end(), controls.begin(), controls.end());
        circuit.append_circuit(diagonal_decomposition(qubits, diagonal));
    }
    return circuit;
}

// Writes a diagonal of unit-modulus entries as nested Z-rotation multiplexers. Each round pairs
// adjacent phases and rotates qubits[level] by their differences, controlled by the qubits after
// it. It then keeps the averages for the next round. Entries 2i and 2i+1 differ in the lowest
// index bit, which belongs to qubits[0]. For {e^{ia}, e^{ib}} the result is one Z rotation by b -
// a on qubits[0], and (a + b)/2 is left over.
QCircuit diagonal_decomposition(Qubits qubits, std::vector<qcomplex_t> diagonal)
{
    QCircuit circuit;
    // An empty diagonal is no power of 2 (log2 of 0 has no integer value).
    if (!is_power_of_two(diagonal.size()) || diagonal.size() > (std::size_t{1} << 30))
        throw std::runtime_error("diag size must be 2^k");
    const int k = bit_position(static_cast<std::uint32_t>(diagonal.size()));
    // Qubits beyond the first k are accepted and left untouched.
    if (qubits.size() < static_cast<std::size_t>(k))
        throw std::runtime_error("diagonal_decomposition: a diagonal of 2^k entries needs at least k qubits.");
    std::vector<double> phases(diagonal.size());
    for (std::size_t i = 0; i < diagonal.size(); ++i) {
        const qcomplex_t d = diagonal[i];
        // Written as "passes when within", so a NaN entry fails the test.
        if (!(std::abs(std::hypot(d.real(), d.imag()) - 1) <= 1e-10))
            throw_logged({kSource, 169, "Hexlume::diagonal_decomposition"}, "val error");
        // atan2 gives each phase in (-pi, pi]. Only differences and averages of the phases are
        // used afterwards.
        phases[i] = std::atan2(d.imag(), d.real());
    }
    // n halves from 2^k down to 2, so there are k rounds. A one-entry diagonal has no rounds and
    // gives an empty circuit.
    for (std::size_t n = phases.size(); n >= 2; n /= 2) {
        cancellation_point(kGateStepWork * n);
        std::vector<double> differences;
        differences.reserve(n / 2);
        for (std::size_t i = 0; i < n; i += 2) {
            differences.push_back(phases[i + 1] - phases[i]);
            phases[i / 2] = (phases[i] + phases[i + 1]) * 0.5;
        }
        // level counts finished rounds: n = 2^k gives 0, and n = 2 gives k - 1, whose control list
        // is empty.
        const std::size_t level = static_cast<std::size_t>(k - bit_position(static_cast<std::uint32_t>(n)));
        const Qubits controls(qubits.begin() + static_cast<std::ptrdiff_t>(level) + 1,
                              qubits.begin() + k);
        // differences has n/2 = 2^(k - level - 1) entries, one per setting of the k - level - 1
        // controls, which is the count that ucrz_decomposition checks.
        circuit.append_circuit(ucrz_decomposition(controls, qubits[level], differences));
    }
    // What is left in phases[0] is a global phase.
    return circuit;
}

} // namespace Hexlume
