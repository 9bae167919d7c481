// The gate dispatchers of QStateCPU against a dense reference: the gate's own matrix,
// Kronecker-embedded over the whole register with its controls, applied to random
// states. Also the bit orders each kernel reads, the thread-count independence of the
// results, exactness of the fixed gates, and what the dispatchers refuse.

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <omp.h>

#include <Eigen/Dense>
#include <gtest/gtest.h>

#include "../src/Core/QuantumMachine/CPUQVM/GateKernels.h"
#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"

namespace {

using namespace Hexlume;
using Vector = Eigen::VectorXcd;

constexpr double kTolerance = 1e-12;
constexpr double kPi = 3.14159265358979323846;

// ---- Reference ----------------------------------------------------------------

/// The state after `u` acts on `gate_qubits` (index bit j of u on gate_qubits[j])
/// wherever every control is 1: P^T (I (x) C(u)) P psi, where P reorders the qubits
/// as gate qubits, controls, then the rest, and C(u) is the identity on the gate and
/// control bits with u in the block where all controls are 1. The identity factor is
/// applied through vec(C X) = (I (x) C) vec(X): the reordered state, cut into columns
/// of 2^(k+c) amplitudes, is multiplied by C(u).
Vector reference_apply(const Vector &psi, const QMatrixXcd &u, const Qubits &gate_qubits, const Qubits &controls)
{
    // Register size from the amplitude count, exact because the count is a power of two: 128
    // amplitudes give n = 7.
    const auto n = static_cast<std::uint64_t>(std::log2(static_cast<double>(psi.size())));
    // The reordered index holds the gate qubits first, then the controls, then every other qubit
    // in ascending order. For example, n = 3 with gate {2} and controls {0} gives order {2, 0, 1}.
    // The qubits in gate_qubits and controls must be distinct, or the map below is not a
    // permutation.
    Qubits order = gate_qubits;
    order.insert(order.end(), controls.begin(), controls.end());
    for (std::uint64_t q = 0; q < n; ++q)
        if (std::find(order.begin(), order.end(), q) == order.end())
            order.push_back(q);
    // Sends bit order[m] of x to bit m of the result. With order {2, 0, 1}, x = 4 (only qubit 2
    // set) maps to 1.
    auto moved = [&](Eigen::Index x) {
        Eigen::Index y = 0;
        for (std::size_t m = 0; m < order.size(); ++m)
            y |= ((x >> order[m]) & 1) << m;
        return y;
    };
    Vector permuted(psi.size());
    // Scatter into the reordered layout; the gather at the end uses the same map in the other
    // direction, so the two steps undo each other.
    for (Eigen::Index x = 0; x < psi.size(); ++x)
        permuted[moved(x)] = psi[x];

    // d is 2^k for k gate qubits, and dc is d times 2^c for c controls. Because the controls sit
    // just above the gate bits, the rows where they are all 1 are the last d rows. For k = 1 and c
    // = 2, dc = 8 and u fills rows and columns 6 and 7.
    const Eigen::Index d = u.rows(), dc = d << controls.size();
    QMatrixXcd cu = QMatrixXcd::Identity(dc, dc);
    cu.bottomRightCorner(d, d) = u;
    // Views the reordered buffer in place as dc-by-(size/dc) columns, so that each column is one
    // setting of the remaining qubits.
    Eigen::Map<QMatrixXcd> columns(permuted.data(), dc, psi.size() / dc);
    // eval builds the product in a temporary before it is written back into the same buffer it
    // reads from.
    columns = (cu * columns).eval();

    Vector out(psi.size());
    // Undo the reordering: the amplitude stored at reordered index moved(x) returns to index x.
    for (Eigen::Index x = 0; x < psi.size(); ++x)
        out[x] = permuted[moved(x)];
    return out;
}

// Gaussian real and imaginary parts for 2^qubits amplitudes, normalised to unit length. The result
// is reproducible for a given rng state.
Vector random_state(std::uint64_t qubits, std::mt19937_64 &rng)
{
    std::normal_distribution<double> gauss;
    Vector v(Eigen::Index{1} << qubits);
    for (auto &a : v)
        a = {gauss(rng), gauss(rng)};
    return v.normalized();
}

// The Q factor of a Householder QR of a complex Gaussian matrix, which is unitary. Each call
// consumes 2*d*d draws from rng.
QMatrixXcd random_unitary(Eigen::Index d, std::mt19937_64 &rng)
{
    std::normal_distribution<double> gauss;
    QMatrixXcd g(d, d);
    for (Eigen::Index i = 0; i < d * d; ++i)
        g.data()[i] = {gauss(rng), gauss(rng)};
    return Eigen::HouseholderQR<QMatrixXcd>(g).householderQ();
}

// Flattens row by row into the FlatMatrix form that the dispatchers are given. A 2x2 matrix
// becomes m00, m01, m10, m11, so entry (r, c) lands at r*cols + c.
FlatMatrix row_major(const QMatrixXcd &m)
{
    FlatMatrix flat;
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            flat.push_back(m(r, c));
    return flat;
}

/// The library's matrix for a type on `targets` qubits, with random angles; MS and
/// ORACLE, which carry no formula of their own, get a random unitary.
QMatrixXcd gate_matrix(int type, int targets, std::mt19937_64 &rng)
{
    // These two types take a random unitary of size 2^targets instead of get_unitary_matrix.
    if (type == MS_GATE || type == ORACLE_GATE)
        return random_unitary(Eigen::Index{1} << targets, rng);
    std::uniform_real_distribution<double> angle(-2 * kPi, 2 * kPi);
    // One uniform angle in [-2pi, 2pi) per parameter the type declares. A type with no parameters
    // gets an empty list and so its fixed matrix.
    std::vector<double> angles(gate_parameter_count(type));
    for (double &a : angles)
        a = angle(rng);
    return get_unitary_matrix(type, angles);
}

// Builds a CPU state of log2(size) qubits from the given amplitudes. The marker and refusal tests
// later compare amplitudes against init_amplitudes.
QStateCPU<double> state_of(const Vector &psi)
{
    QStateCPU<double> s;
    s.set_init_state(static_cast<std::uint64_t>(std::log2(static_cast<double>(psi.size()))),
                     std::vector<std::complex<double>>(psi.data(), psi.data() + psi.size()));
    return s;
}

Vector vector_of(const QStateCPU<double> &s)
{
    // Maps the amplitude storage and returns it as an owning Eigen vector, so later changes to s
    // do not reach the result.
    return Eigen::Map<const Vector>(s.amplitudes.data(), static_cast<Eigen::Index>(s.amplitudes.size()));
}

::testing::AssertionResult states_near(const Vector &actual, const Vector &expected)
{
    // Largest absolute difference over all amplitudes. Any single amplitude off by more than
    // kTolerance fails the comparison, and the failure message reports the amount.
    const double deviation = (actual - expected).cwiseAbs().maxCoeff();
    if (deviation <= kTolerance)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "largest deviation " << deviation;
}

bool bitwise_equal(const std::vector<std::complex<double>> &a, const std::vector<std::complex<double>> &b)
{
    // Byte comparison, stricter than operator==: a result must match to the last bit, and 0.0 and
    // -0.0 count as different.
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]) == 0;
}

/// Sets the OpenMP maximum for one scope (the tests' own setting; the library never
/// changes it).
class ThreadScope {
public:
    // Saves the current OpenMP maximum before changing it, and the destructor puts it back, so
    // each scope leaves the setting as it found it.
    explicit ThreadScope(int threads) : saved_(omp_get_max_threads()) { omp_set_num_threads(threads); }
    ~ThreadScope() { omp_set_num_threads(saved_); }

private:
    int saved_;
};

/// The AVX2 forms allowed or not for one scope (allowed is the default).
class VectorKernelScope {
public:
    // The destructor sets true, the default, rather than a saved value.
    explicit VectorKernelScope(bool on) { set_gate_vector_kernels_enabled(on); }
    ~VectorKernelScope() { set_gate_vector_kernels_enabled(true); }
};

// The seven two-target types whose kernels read the matrix index with the first qubit on the high
// bit.
bool is_specialised_two_target(int type)
{
    switch (type) {
    case CNOT_GATE: case CZ_GATE: case CU_GATE: case CP_GATE: case ISWAP_GATE: case SQISWAP_GATE: case SWAP_GATE:
        return true;
    default:
        return false;
    }
}

/// The qubit on each index bit of a two-target matrix: the specialised kernels read
/// 2*bit(first) + bit(second), the general one bit(first) + 2*bit(second).
Qubits two_target_bit_order(int type, std::uint64_t first, std::uint64_t second)
{
    // For CNOT on (0, 1) this returns {1, 0}: index bit 0 on qubit 1 and bit 1 on qubit 0, so
    // qubit 0, the first, is the control. A general-kernel type on the same pair returns {0, 1}.
    return is_specialised_two_target(type) ? Qubits{second, first} : Qubits{first, second};
}

// ---- One target -----------------------------------------------------------------

const std::vector<int> kOneTargetTypes = {0, 1, 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 14, 15, 16, 17, 18, 19, 20, 21, 36};

// Parameters are the gate type and whether the AVX2 kernels are allowed.
class OneTargetGate : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(OneTargetGate, MatchesDenseReferenceWithControlsAndDagger)
{
    // Each instantiation runs with the vector kernels set as its second parameter, and the scope
    // restores the default when the test ends.
    const auto [type, vector_kernels] = GetParam();
    const VectorKernelScope simd(vector_kernels);
    // The seed depends on the type, so each instantiation draws its own reproducible matrices and
    // states.
    std::mt19937_64 rng(100 + static_cast<unsigned>(type));
    struct Case {
        std::uint64_t qubits, target;
        Qubits controls;
    };
    // The cases cover a one-qubit register, targets at the lowest and highest qubit, a control
    // below or above the target, unsorted controls {2, 0}, a repeated control {3, 3}, and
    // ten-qubit registers.
    const std::vector<Case> cases = {
        {1, 0, {}},     {7, 0, {}},     {7, 1, {}},        {7, 4, {}},    {7, 6, {}},
        {7, 0, {1}},    {7, 0, {5}},    {7, 3, {0}},       {7, 3, {6}},   {7, 6, {2, 0}},
        {7, 2, {0, 5}}, {7, 1, {3, 3}}, {10, 9, {0, 4}},   {10, 0, {9}},  {10, 5, {}},
    };
    for (const Case &c : cases)
        for (bool dagger : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "qubits " << c.qubits << " target " << c.target << " controls "
                                              << ::testing::PrintToString(c.controls) << " dagger " << dagger);
            // A fresh matrix and state are drawn for every case and every dagger setting, so the
            // dagger pass tests a different matrix from the plain pass.
            const QMatrixXcd u = gate_matrix(type, 1, rng);
            const Vector psi = random_state(c.qubits, rng);
            QStateCPU<double> s = state_of(psi);
            // Without controls the uncontrolled dispatcher is used; otherwise the controlled one.
            if (c.controls.empty())
                s.apply_single_gate(c.target, row_major(u), dagger, type);
            else
                s.apply_controlled_single_gate(c.target, c.controls, row_major(u), dagger, type);
            // std::unique drops only adjacent repeats, so {3, 3} becomes {3}. The reference needs
            // distinct qubits, and the test expects the dispatcher to treat a repeated control as
            // a single one.
            Qubits distinct_controls = c.controls;
            distinct_controls.erase(std::unique(distinct_controls.begin(), distinct_controls.end()),
                                    distinct_controls.end());
            // With dagger set, the expected state comes from the adjoint of u.
            EXPECT_TRUE(states_near(vector_of(s),
                                    reference_apply(psi, dagger ? QMatrixXcd(u.adjoint()) : u, {c.target},
                                                    distinct_controls)));
        }
}

// Test names are the gate's name with an avx2 or baseline suffix; at() throws for a type that has
// no name.
INSTANTIATE_TEST_SUITE_P(Types, OneTargetGate,
                         ::testing::Combine(::testing::ValuesIn(kOneTargetTypes), ::testing::Bool()),
                         [](const auto &info) {
                             return gate_type_to_name.at(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_avx2" : "_baseline");
                         });

// Each marker type is applied with an empty matrix, both plain and controlled with dagger set. The
// state must stay identical to the bit, so these types can read neither the matrix nor the
// amplitudes in a way that changes them.
TEST(GateMarkers, LeaveTheStateUntouchedBitForBit)
{
    std::mt19937_64 rng(7);
    const Vector psi = random_state(5, rng);
    for (int type : {I_GATE, BARRIER_GATE, ECHO_GATE}) {
        QStateCPU<double> s = state_of(psi);
        s.apply_single_gate(2, {}, false, type);
        s.apply_controlled_single_gate(2, {0, 4}, {}, true, type);
        EXPECT_TRUE(bitwise_equal(s.amplitudes, s.init_amplitudes)) << type;
    }
}

// ---- Two targets ----------------------------------------------------------------

class TwoTargetGate : public ::testing::TestWithParam<std::tuple<int, bool>> {};

TEST_P(TwoTargetGate, MatchesDenseReferenceInItsOwnBitOrder)
{
    const auto [type, vector_kernels] = GetParam();
    const VectorKernelScope simd(vector_kernels);
    // Per-type seed, in a separate range from the one-target test's seeds.
    std::mt19937_64 rng(200 + static_cast<unsigned>(type));
    struct Case {
        std::uint64_t qubits, first, second;
        Qubits controls;
    };
    // The cases cover both orders of the same pair, distant pairs, unsorted controls {6, 1}, a
    // repeated control {3, 3}, and ten-qubit registers.
    const std::vector<Case> cases = {
        {2, 0, 1, {}},    {2, 1, 0, {}},       {7, 0, 1, {}},    {7, 1, 0, {}},       {7, 2, 6, {}},
        {7, 6, 3, {}},    {7, 0, 1, {4}},      {7, 5, 2, {0}},   {7, 3, 4, {6, 1}},   {7, 6, 0, {3, 3}},
        {10, 9, 8, {0}},  {10, 0, 9, {4, 5}},  {10, 4, 1, {}},
    };
    for (const Case &c : cases)
        for (bool dagger : {false, true}) {
            SCOPED_TRACE(::testing::Message() << "qubits " << c.qubits << " first " << c.first << " second "
                                              << c.second << " controls " << ::testing::PrintToString(c.controls)
                                              << " dagger " << dagger);
            // A 4x4 matrix: the library matrix with random angles, or a random unitary for MS and
            // ORACLE.
            const QMatrixXcd u = gate_matrix(type, 2, rng);
            const Vector psi = random_state(c.qubits, rng);
            QStateCPU<double> s = state_of(psi);
            if (c.controls.empty())
                s.apply_double_gate(c.first, c.second, row_major(u), dagger, type);
            else
                s.apply_controlled_double_gate(c.first, c.second, c.controls, row_major(u), dagger, type);
            Qubits distinct_controls = c.controls;
            distinct_controls.erase(std::unique(distinct_controls.begin(), distinct_controls.end()),
                                    distinct_controls.end());
            // The reference places the matrix bits in the order that the chosen kernel reads them,
            // so specialised and general types are each checked against their own convention.
            EXPECT_TRUE(states_near(vector_of(s), reference_apply(psi, dagger ? QMatrixXcd(u.adjoint()) : u,
                                                                  two_target_bit_order(type, c.first, c.second),
                                                                  distinct_controls)));
        }
}

// The range is half-open, so it covers types 22 through 36, each with and without the vector
// kernels.
INSTANTIATE_TEST_SUITE_P(Types, TwoTargetGate, ::testing::Combine(::testing::Range(22, 37), ::testing::Bool()),
                         [](const auto &info) {
                             return gate_type_to_name.at(std::get<0>(info.param)) +
                                    (std::get<1>(info.param) ? "_avx2" : "_baseline");
                         });

TEST(TwoTargetGate, BitOrdersOfTheSpecialisedAndTheGeneralKernel)
{
    // Unit vector with a 1 at the given index of a register of 2^qubits amplitudes.
    auto basis = [](std::uint64_t qubits, std::uint64_t index) {
        Vector v = Vector::Zero(Eigen::Index{1} << qubits);
        v[static_cast<Eigen::Index>(index)] = 1;
        return v;
    };
    // CNOT has no angles, so its fixed matrix is used.
    const FlatMatrix cnot = row_major(get_unitary_matrix(CNOT_GATE, {}));
    // CNOT(0, 1): qubit 0 controls qubit 1.
    QStateCPU<double> s = state_of(basis(2, 1));
    // Index 1 has only qubit 0 set. Qubit 0 controls, so qubit 1 flips and the result is index 3.
    s.apply_double_gate(0, 1, cnot, false, CNOT_GATE);
    EXPECT_TRUE(states_near(vector_of(s), basis(2, 3)));
    // Index 2 has only qubit 1 set. The control, qubit 0, is 0, so the state is unchanged.
    s = state_of(basis(2, 2));
    s.apply_double_gate(0, 1, cnot, false, CNOT_GATE);
    EXPECT_TRUE(states_near(vector_of(s), basis(2, 2)));

    // The same CU matrix: the specialised kernel takes `first` as control, the general
    // kernel (reached through ORACLE) puts `first` on the low bit, so `second` controls.
    std::mt19937_64 rng(3);
    // Three qubits, so qubit 2 stays outside both gates and the column structure of the reference
    // is exercised.
    const Vector psi = random_state(3, rng);
    // Four fixed angles give a CU that is not symmetric in its two qubits, so the two bit orders
    // can lead to different results.
    const QMatrixXcd cu = get_unitary_matrix(CU_GATE, {0.3, 1.1, -0.4, 2.0});
    QStateCPU<double> special = state_of(psi), general = state_of(psi);
    special.apply_double_gate(1, 0, row_major(cu), false, CU_GATE);
    general.apply_double_gate(1, 0, row_major(cu), false, ORACLE_GATE);
    // The specialised call on (1, 0) puts qubit 1 on the high bit, that is, index bit 0 on qubit 0
    // and bit 1 on qubit 1.
    EXPECT_TRUE(states_near(vector_of(special), reference_apply(psi, cu, {0, 1}, {})));
    EXPECT_TRUE(states_near(vector_of(general), reference_apply(psi, cu, {1, 0}, {})));
    // Checks that the two results really differ, so the two expectations above cannot both pass by
    // chance.
    EXPECT_FALSE(states_near(vector_of(special), vector_of(general)));

    // RZX(theta) on (0, 1): Z on qubit 0, X on qubit 1.
    const double theta = 0.9;
    // Pauli Z and X written out by hand, independent of the library.
    QMatrixXcd z(2, 2), x(2, 2);
    z << 1, 0, 0, -1;
    x << 0, 1, 1, 0;
    QMatrixXcd zx(4, 4); // x (x) z: x on the high bit (qubit 1), z on the low bit (qubit 0)
    // Kronecker product with x on the high index bit: zx(r, c) = x(r/2, c/2) * z(r%2, c%2). For
    // example, zx(2, 0) = x(1, 0) * z(0, 0) = 1.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            zx(r, c) = x(r / 2, c / 2) * z(r % 2, c % 2);
    // Because (ZX)^2 = I, the exponential exp(-i theta/2 ZX) equals cos(theta/2) I - i
    // sin(theta/2) ZX.
    const QMatrixXcd rzx =
        std::cos(theta / 2) * QMatrixXcd::Identity(4, 4) - std::complex<double>(0, std::sin(theta / 2)) * zx;
    s = state_of(psi);
    // RZX is not among the specialised types, so this checks that the library matrix, read by the
    // general kernel, puts qubit 0 on the low bit.
    s.apply_double_gate(0, 1, row_major(get_unitary_matrix(RZX_GATE, {theta})), false, RZX_GATE);
    EXPECT_TRUE(states_near(vector_of(s), reference_apply(psi, rzx, {0, 1}, {})));

    // The SWAP matrix through the general kernel does not care about the order.
    QStateCPU<double> ab = state_of(psi), ba = state_of(psi);
    const FlatMatrix swap = row_major(get_unitary_matrix(SWAP_GATE, {}));
    // SWAP is symmetric under exchanging its two qubits, so both orders of the same pair must give
    // the same state.
    ab.apply_double_gate(0, 2, swap, false, ORACLE_GATE);
    ba.apply_double_gate(2, 0, swap, false, ORACLE_GATE);
    EXPECT_TRUE(states_near(vector_of(ab), vector_of(ba)));
}

// ---- Three or more targets -------------------------------------------------------

TEST(MultiTargetGate, MatchesDenseReferenceInTheListedOrder)
{
    // One rng drives the shuffles, matrices and states, so each run is reproducible.
    std::mt19937_64 rng(300);
    const std::uint64_t qubits = 9;
    // From one to six targets with up to two controls, on nine qubits; at most eight qubits are
    // used, so at least one stays outside the gate.
    for (std::size_t k = 1; k <= 6; ++k)
        for (std::size_t control_count : {0, 1, 2})
            for (bool dagger : {false, true}) {
                Qubits pool(qubits);
                for (std::uint64_t q = 0; q < qubits; ++q)
                    pool[q] = q;
                // The shuffle gives targets and controls that are distinct and in no particular
                // order.
                std::shuffle(pool.begin(), pool.end(), rng);
                const Qubits targets(pool.begin(), pool.begin() + static_cast<std::ptrdiff_t>(k));
                const Qubits controls(pool.begin() + static_cast<std::ptrdiff_t>(k),
                                      pool.begin() + static_cast<std::ptrdiff_t>(k + control_count));
                SCOPED_TRACE(::testing::Message() << "targets " << ::testing::PrintToString(targets)
                                                  << " controls " << ::testing::PrintToString(controls)
                                                  << " dagger " << dagger);
                // Random unitary of dimension 2^k for k targets.
                const QMatrixXcd u = random_unitary(Eigen::Index{1} << k, rng);
                const Vector psi = random_state(qubits, rng);
                QStateCPU<double> s = state_of(psi);
                // The multi-target dispatcher takes no type. The reference puts targets[j] on
                // index bit j of u, which is the listed order.
                s.apply_controlled_multi_gate(targets, controls, row_major(u), dagger);
                EXPECT_TRUE(states_near(vector_of(s),
                                        reference_apply(psi, dagger ? QMatrixXcd(u.adjoint()) : u, targets, controls)));
            }
}

TEST(MultiTargetGate, ToffoliMatrixListedAsTargetThenControlsFlipsTheTarget)
{
    // TOFFOLI's own matrix has its controls on index bits 2 and 1 and its target on bit
    // 0, so the list (t, c1, c0) makes it flip t wherever c1 and c0 are 1, whatever
    // the order of the three qubits.
    std::mt19937_64 rng(37);
    // TOFFOLI's fixed matrix, taken from the library with no angles.
    const FlatMatrix toffoli = row_major(get_unitary_matrix(TOFFOLI_GATE, {}));
    // Starts sorted so that next_permutation visits all six orders of the three qubits.
    Qubits qubits = {1, 3, 4};
    do {
        // Run once with no extra control and once with qubit 0 as an extra control; qubit 0 is not
        // among the three gate qubits.
        for (const Qubits &extra : {Qubits{}, Qubits{0}}) {
            const std::uint64_t t = qubits[0], c1 = qubits[1], c0 = qubits[2];
            SCOPED_TRACE(::testing::Message() << "t " << t << " c1 " << c1 << " c0 " << c0 << " extra control "
                                              << ::testing::PrintToString(extra));
            const Vector psi = random_state(5, rng);
            QStateCPU<double> s = state_of(psi);
            s.apply_controlled_multi_gate({t, c1, c0}, extra, toffoli, false);
            Vector expected = psi;
            for (Eigen::Index i = 0; i < psi.size(); ++i) {
                // Bit 0 of i is qubit 0, the extra control.
                const bool fires = ((i >> c1) & 1) && ((i >> c0) & 1) && (extra.empty() || (i & 1));
                // t differs from every control, so i and i ^ (1 << t) both fire and their
                // amplitudes trade places. With t = 1, c1 = 3 and c0 = 4, index 24 moves to 26 and
                // 26 moves to 24.
                if (fires)
                    expected[i ^ (Eigen::Index{1} << t)] = psi[i];
            }
            EXPECT_TRUE(states_near(vector_of(s), expected));
        }
    } while (std::next_permutation(qubits.begin(), qubits.end()));
}

// ---- Threads ------------------------------------------------------------------------

struct ThreadCase {
    // Label shown in the failure trace.
    std::string name;
    std::uint64_t qubits; // chosen so the loop has more than 512 groups
    // Applies the gate to a CPU state through one of the dispatchers.
    std::function<void(QStateCPU<double> &)> apply;
    // Expected state computed with the dense reference from the same matrix.
    std::function<Vector(const Vector &)> reference;
};

// The seed is fixed, so every call builds the same matrices; the thread test calls this once for
// each kernel setting and gets identical cases.
std::vector<ThreadCase> thread_cases()
{
    std::vector<ThreadCase> cases;
    std::mt19937_64 rng(400);
    // u and its applied form are captured by value, so each case keeps its own matrix after the
    // rng moves on.
    auto one = [&](int type, std::uint64_t target, Qubits controls, bool dagger) {
        const QMatrixXcd u = gate_matrix(type, 1, rng);
        const QMatrixXcd applied = dagger ? QMatrixXcd(u.adjoint()) : u;
        // Twelve-qubit register for every one-target case.
        cases.push_back({gate_type_to_name.at(type) + " on " + std::to_string(target) + " controls " +
                             ::testing::PrintToString(controls) + (dagger ? " dagger" : ""),
                         12,
                         [=](QStateCPU<double> &s) {
                             // Goes through the controlled dispatcher even when the control list
                             // is empty.
                             s.apply_controlled_single_gate(target, controls, row_major(u), dagger, type);
                         },
                         [=](const Vector &psi) { return reference_apply(psi, applied, {target}, controls); }});
    };
    // Two-target cases always run without dagger.
    auto two = [&](int type, std::uint64_t first, std::uint64_t second, Qubits controls) {
        const QMatrixXcd u = gate_matrix(type, 2, rng);
        cases.push_back({gate_type_to_name.at(type) + " on " + std::to_string(first) + "," + std::to_string(second) +
                             " controls " + ::testing::PrintToString(controls),
                         12,
                         [=](QStateCPU<double> &s) {
                             s.apply_controlled_double_gate(first, second, controls, row_major(u), false, type);
                         },
                         [=](const Vector &psi) {
                             return reference_apply(psi, u, two_target_bit_order(type, first, second), controls);
                         }});
    };
    // Multi-target cases run with dagger set, so the reference uses the adjoint. The register is
    // ten qubits wider than the target count.
    auto multi = [&](Qubits targets, Qubits controls) {
        const QMatrixXcd u = random_unitary(Eigen::Index{1} << targets.size(), rng);
        cases.push_back({std::to_string(targets.size()) + " targets " + ::testing::PrintToString(targets) +
                             " controls " + ::testing::PrintToString(controls),
                         targets.size() + 10,
                         [=](QStateCPU<double> &s) {
                             s.apply_controlled_multi_gate(targets, controls, row_major(u), true);
                         },
                         [=](const Vector &psi) {
                             return reference_apply(psi, QMatrixXcd(u.adjoint()), targets, controls);
                         }});
    };
    // Combinations whose target is also a control are skipped, such as target 0 with controls {0,
    // 11}.
    for (int type : {PAULI_X_GATE, PAULI_Y_GATE, PAULI_Z_GATE, HADAMARD_GATE, T_GATE, RZ_GATE, U3_GATE})
        for (std::uint64_t target : {0, 1, 7})
            for (const Qubits &controls : {Qubits{}, Qubits{2}, Qubits{0, 11}})
                if (std::find(controls.begin(), controls.end(), target) == controls.end())
                    one(type, target, controls, false);
    // S is added separately, once plain and once with dagger and a control.
    one(S_GATE, 0, {}, false);
    one(S_GATE, 3, {1}, true);
    // Each pair is tried in both a rising and a falling order. RXX is not among the specialised
    // types, so it goes through the general two-target kernel.
    for (int type : {CNOT_GATE, CZ_GATE, CU_GATE, CP_GATE, SWAP_GATE, ISWAP_GATE, SQISWAP_GATE, RXX_GATE})
        for (const auto &[first, second] : {std::pair<std::uint64_t, std::uint64_t>{0, 1}, {9, 2}})
            for (const Qubits &controls : {Qubits{}, Qubits{5}})
                two(type, first, second, controls);
    // Three to six targets in scrambled order; the last case gives two targets through the
    // multi-target dispatcher.
    multi({4, 0, 2}, {});
    multi({1, 6, 3, 0}, {9});
    multi({3, 4, 0, 8, 1}, {});
    multi({5, 0, 2, 7, 1, 3}, {4});
    multi({2, 0}, {6});
    return cases;
}

TEST(GateThreads, ResultsDoNotDependOnTheThreadCount)
{
    // A separate rng for the input states, so the case matrices stay the same whatever this rng
    // draws.
    std::mt19937_64 rng(500);
    // Every case runs under both the vector and the baseline kernels.
    for (bool vector_kernels : {true, false}) {
        const VectorKernelScope simd(vector_kernels);
        for (const ThreadCase &c : thread_cases()) {
            SCOPED_TRACE(c.name + (vector_kernels ? " (avx2)" : " (baseline)"));
            const Vector psi = random_state(c.qubits, rng);
            std::vector<std::vector<std::complex<double>>> results;
            // 6 threads: shares that do not divide the groups evenly.
            for (int threads : {1, 2, 6, 8}) {
                // The thread limit applies only to this pass and is restored when the pass ends.
                const ThreadScope scope(threads);
                QStateCPU<double> s = state_of(psi);
                c.apply(s);
                // Keeps a copy of the amplitudes for the comparisons below.
                results.push_back(s.amplitudes);
            }
            // Only the one-thread result is checked against the reference, within tolerance.
            EXPECT_TRUE(states_near(Eigen::Map<const Vector>(results[0].data(), psi.size()), c.reference(psi)));
            // Every other thread count must match the one-thread result bit for bit. Any change in
            // the order of floating-point operations between thread counts would break this.
            for (std::size_t i = 1; i < results.size(); ++i)
                EXPECT_TRUE(bitwise_equal(results[0], results[i])) << i;
        }
    }
}

TEST(GateThreads, ThreadCountRuleOfTheLoops)
{
    // The limit stays at 8 until the end of the test unless an inner scope overrides it.
    const ThreadScope eight(8);
    // The expectations show the rule: 512 groups or fewer run on one thread, and more run on the
    // OpenMP maximum.
    EXPECT_EQ(kernel_thread_count(0), 1u);
    EXPECT_EQ(kernel_thread_count(512), 1u); // a 10-qubit one-target gate
    EXPECT_EQ(kernel_thread_count(513), 8u);
    EXPECT_EQ(kernel_thread_count(1024), 8u); // 11 qubits
    {
        const ThreadScope three(3);
        // Above the threshold the count follows the current maximum, here 3.
        EXPECT_EQ(kernel_thread_count(1 << 20), 3u);
    }
    const ThreadScope one(1);
    // With the maximum at 1, even a large loop gets one thread. Scopes are destroyed in reverse
    // order, so the setting goes back to 8 and then to its value before the test.
    EXPECT_EQ(kernel_thread_count(1 << 20), 1u);
    EXPECT_EQ(omp_get_max_threads(), 1); // and the process-wide setting is the caller's
}

// ---- Exactness --------------------------------------------------------------------

TEST(GateExactness, FixedGatesRoundNothingAndHadamardUsesTheNearestConstant)
{
    // Six-qubit random state, reused for every check below.
    std::mt19937_64 rng(600);
    const Vector psi = random_state(6, rng);
    const std::vector<std::complex<double>> original(psi.data(), psi.data() + psi.size());
    // Applies a gate with dagger false and then true, and compares the result bitwise with the
    // input. Lambdas that ignore the flag apply the same gate twice.
    auto twice = [&](auto apply) {
        QStateCPU<double> s = state_of(psi);
        apply(s, false);
        apply(s, true);
        return bitwise_equal(s.amplitudes, original);
    };
    // An empty matrix: these fixed gates must not need one.
    const FlatMatrix none;
    for (std::uint64_t target : {0, 3, 5}) {
        SCOPED_TRACE(target);
        // S then its adjoint must restore every bit.
        EXPECT_TRUE(twice([&](QStateCPU<double> &s, bool d) { s.apply_single_gate(target, none, d, S_GATE); }));
        EXPECT_TRUE(twice([&](QStateCPU<double> &s, bool d) {
            // The control is qubit 1 when the target is 0, and qubit 0 otherwise, so it never
            // equals the target.
            s.apply_controlled_single_gate(target, {target == 0 ? 1u : 0u}, none, d, S_GATE);
        }));
        // X and Z are their own inverses, so applying either twice must give back the exact bits.
        for (int type : {PAULI_X_GATE, PAULI_Z_GATE})
            EXPECT_TRUE(twice([&](QStateCPU<double> &s, bool) { s.apply_single_gate(target, none, false, type); }));
        // The second qubit is target + 1 modulo 6, so target 5 pairs with qubit 0 and the pair is
        // in falling order.
        for (int type : {CNOT_GATE, CZ_GATE, SWAP_GATE})
            EXPECT_TRUE(twice([&](QStateCPU<double> &s, bool) {
                s.apply_double_gate(target, (target + 1) % 6, none, false, type);
            }));
    }
    // Y twice is -1; four times is exact again.
    QStateCPU<double> s = state_of(psi);
    // Four applications on qubit 2 with no matrix supplied.
    for (int i = 0; i < 4; ++i)
        s.apply_single_gate(2, none, false, PAULI_Y_GATE);
    EXPECT_TRUE(bitwise_equal(s.amplitudes, original));

    // H on |0>: both amplitudes are exactly 0.7071067811865476 (0x3FE6A09E667F3BCD).
    QStateCPU<double> zero;
    // Empty amplitude list; the expectations that follow require the state to be |0>.
    zero.set_init_state(1, {});
    zero.apply_single_gate(0, none, false, HADAMARD_GATE);
    // Exact equality, not within tolerance.
    EXPECT_EQ(zero.amplitudes[0], std::complex<double>(0.7071067811865476, 0));
    EXPECT_EQ(zero.amplitudes[1], std::complex<double>(0.7071067811865476, 0));
    // Copies the double's bytes into an integer to check its exact bit pattern.
    std::uint64_t bits;
    const double k = zero.amplitudes[0].real();
    std::memcpy(&bits, &k, sizeof bits);
    EXPECT_EQ(bits, 0x3FE6A09E667F3BCDu);

    // H twice and ISWAP then its inverse restore to rounding.
    QStateCPU<double> h = state_of(psi), iswap = state_of(psi);
    // H twice is checked only within tolerance, not bitwise.
    h.apply_single_gate(4, none, false, HADAMARD_GATE);
    h.apply_single_gate(4, none, false, HADAMARD_GATE);
    EXPECT_TRUE(states_near(vector_of(h), psi));
    const FlatMatrix m = row_major(get_unitary_matrix(ISWAP_GATE, {}));
    // ISWAP and then ISWAP with dagger on the same pair, restored within tolerance.
    iswap.apply_double_gate(1, 4, m, false, ISWAP_GATE);
    iswap.apply_double_gate(1, 4, m, true, ISWAP_GATE);
    EXPECT_TRUE(states_near(vector_of(iswap), psi));
}

// ---- Refusals -----------------------------------------------------------------------

TEST(GateRefusals, UnknownTypesQubitsAndMatricesThrowBeforeTouchingTheState)
{
    // Three-qubit state, so qubit 5 and qubit 2^40 are both out of range.
    std::mt19937_64 rng(700);
    const Vector psi = random_state(3, rng);
    // Matrices of 4, 16 and 64 entries, for one, two and three targets.
    const FlatMatrix m2 = row_major(get_unitary_matrix(RX_GATE, {0.4}));
    const FlatMatrix m4 = row_major(get_unitary_matrix(CNOT_GATE, {}));
    const FlatMatrix m8 = row_major(get_unitary_matrix(TOFFOLI_GATE, {}));
    struct Refusal {
        std::string what;
        std::function<void(QStateCPU<double> &)> call;
        std::string message;
    };
    // Expected texts are matched exactly against what().
    const std::string repeated = "Repeated qubit positions found.";
    const std::string range5 = "qubit 5 is out of range for a state of 3 qubits.";
    // Covers types the dispatcher rejects, out-of-range targets, controls and second qubits,
    // repeated qubits, and matrices of the wrong size. The matrix-size messages give 4^k as the
    // required length for k qubits.
    const std::vector<Refusal> refusals = {
        {"one-target type 12", [&](auto &s) { s.apply_single_gate(0, m2, false, 12); }, "Error: gate type: 12"},
        {"one-target type 22", [&](auto &s) { s.apply_single_gate(0, m2, false, 22); }, "Error: gate type: 22"},
        {"controlled type -1", [&](auto &s) { s.apply_controlled_single_gate(0, {1}, m2, false, -1); },
         "Error: gate type: -1"},
        {"two-target type 21", [&](auto &s) { s.apply_double_gate(0, 1, m4, false, 21); }, "Error: gate type: 21"},
        {"two-target type 37", [&](auto &s) { s.apply_controlled_double_gate(0, 1, {2}, m4, false, 37); },
         "Error: gate type: 37"},
        {"target out of range", [&](auto &s) { s.apply_single_gate(5, m2, false, RX_GATE); }, range5},
        {"marker out of range", [&](auto &s) { s.apply_single_gate(5, {}, false, BARRIER_GATE); }, range5},
        {"control out of range", [&](auto &s) { s.apply_controlled_single_gate(0, {1, 5}, m2, false, X_HALF_PI); },
         range5},
        {"second out of range", [&](auto &s) { s.apply_double_gate(0, 5, m4, false, CNOT_GATE); }, range5},
        {"huge qubit",
         [&](auto &s) { s.apply_double_gate(std::uint64_t{1} << 40, 0, m4, false, CZ_GATE); },
         "qubit 1099511627776 is out of range for a state of 3 qubits."},
        {"multi target out of range", [&](auto &s) { s.apply_controlled_multi_gate({0, 1, 5}, {}, m8, false); },
         range5},
        {"multi control out of range", [&](auto &s) { s.apply_controlled_multi_gate({0, 1, 2}, {5}, m8, false); },
         range5},
        {"CNOT(1, 1)", [&](auto &s) { s.apply_double_gate(1, 1, m4, false, CNOT_GATE); }, repeated},
        {"general kernel on (2, 2)", [&](auto &s) { s.apply_double_gate(2, 2, m4, false, RZZ_GATE); }, repeated},
        {"target also control", [&](auto &s) { s.apply_controlled_single_gate(1, {0, 1}, m2, false, RX_GATE); },
         repeated},
        {"second also control", [&](auto &s) { s.apply_controlled_double_gate(0, 1, {1}, m4, false, SWAP_GATE); },
         repeated},
        {"multi repeated target", [&](auto &s) { s.apply_controlled_multi_gate({0, 2, 0}, {}, m8, false); },
         repeated},
        {"multi target also control", [&](auto &s) { s.apply_controlled_multi_gate({0, 1, 2}, {2}, m8, false); },
         repeated},
        {"short one-target matrix", [&](auto &s) { s.apply_single_gate(0, {1, 0, 0}, false, RZ_GATE); },
         "QStateCPU: a gate on 1 qubits needs a matrix of 4^1 entries, not 3."},
        {"one-target matrix for two targets", [&](auto &s) { s.apply_double_gate(0, 1, m2, false, CU_GATE); },
         "QStateCPU: a gate on 2 qubits needs a matrix of 4^2 entries, not 4."},
        {"multi matrix too small", [&](auto &s) { s.apply_controlled_multi_gate({0, 1, 2}, {}, m4, false); },
         "QStateCPU: a gate on 3 qubits needs a matrix of 4^3 entries, not 16."},
    };
    for (const Refusal &r : refusals) {
        SCOPED_TRACE(r.what);
        // Each refusal starts from a fresh copy of the same state.
        QStateCPU<double> s = state_of(psi);
        try {
            // Only std::runtime_error is caught, so any other exception type escapes and fails the
            // test.
            r.call(s);
            // Reached only if the call returned normally.
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error &e) {
            EXPECT_EQ(std::string(e.what()), r.message);
        }
        // Whatever was thrown, the amplitudes must still equal init_amplitudes bit for bit.
        EXPECT_TRUE(bitwise_equal(s.amplitudes, s.init_amplitudes));
    }

    // The fixed gates read no matrix, so none is needed.
    QStateCPU<double> s = state_of(psi);
    // CNOT and Hadamard run with an empty matrix without throwing.
    EXPECT_NO_THROW(s.apply_double_gate(0, 2, {}, false, CNOT_GATE));
    EXPECT_NO_THROW(s.apply_single_gate(1, {}, true, HADAMARD_GATE));

    // A state that was never sized cannot take a gate.
    QStateCPU<double> unsized;
    unsized.qubits_num = 3;
    EXPECT_THROW(unsized.apply_single_gate(0, {}, false, PAULI_X_GATE), std::runtime_error);
}

} // namespace
