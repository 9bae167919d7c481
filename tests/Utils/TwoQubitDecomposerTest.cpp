#include <array>
#include <cmath>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "Core/QuantumCircuit/CircuitTestUtils.h"
#include "Support/PinnedDiagonalizationSeed.h"
#include "Support/TestSupport.h"
#include "Utils/SynthesisPrecision.h"
#include "Utils/TwoQubitDecomposer.h"
#include "Utils/WeylTestSupport.h"

namespace Hexlume {
namespace {

using namespace weyl_test;
using circuit_test::unitary_of;

double largest_deviation(const QMatrixXcd &a, const QMatrixXcd &b) { return (a - b).cwiseAbs().maxCoeff(); }

int count_cz(const QCircuit &circuit)
{
    int count = 0;
    for (const auto &gate : circuit.gate_operations(false)) {
        EXPECT_TRUE(gate.gate_type() == CZ_GATE || gate.gate_type() == U4_GATE) << gate.name();
        count += gate.gate_type() == CZ_GATE;
    }
    return count;
}

std::array<double, 4> fidelities(const QMatrixXcd &target)
{
    const KakDecomposition k(target, 1e-15);
    const auto traces = basis_trace_terms(get_two_qubit_decomposer(), k);
    std::array<double, 4> f{};
    for (int i = 0; i < 4; ++i)
        f[i] = (std::norm(traces[i]) + 4) / 20;
    return f;
}

TEST(TwoQubitDecomposer, FidelityTableChoosesTheNumberOfCz)
{
    std::mt19937_64 rng(1311);
    const QMatrixXcd local = random_local(rng);
    struct Case {
        const char *name;
        QMatrixXcd u;
        std::array<double, 4> f;
        int n;
    };
    const Case cases[] = {
        {"I", identity(4), {1, 0.6, 1, 1}, 0},
        {"CZ", cz_matrix(), {0.6, 1, 1, 1}, 1},
        {"CNOT", cnot_matrix(), {0.6, 1, 1, 1}, 1},
        {"iSWAP", iswap_matrix(), {0.4, 0.6, 1, 1}, 2},
        {"SWAP", swap_matrix(), {0.4, 0.4, 0.6, 1}, 3},
        {"(0.6, 0.3, 0.1)", local * canonical_gate(0.6, 0.3, 0.1), {0.6926, 0.8983, 0.9920, 1}, 3},
        {"(0.6, 0.3, 0)", canonical_gate(0.6, 0.3, 0) * local, {-1, -1, 1, 1}, 2},
    };
    for (const auto &c : cases) {
        const auto f = fidelities(c.u);
        for (int i = 0; i < 4; ++i) {
            if (c.f[i] >= 0) {
                EXPECT_NEAR(f[i], c.f[i], 5e-5) << c.name << " f" << i;
            }
        }
        EXPECT_EQ(f[3], 1.0) << c.name;
        for (int repeat = 0; repeat < 3; ++repeat) {
            const QCircuit circuit = get_two_qubit_decomposer().decompose(c.u, {0, 1});
            EXPECT_EQ(count_cz(circuit), c.n) << c.name;
            EXPECT_LT(largest_deviation(unitary_of(circuit, 2), c.u), 1e-12) << c.name;
        }
    }
    // Nothing to emit for the identity itself.
    EXPECT_TRUE(get_two_qubit_decomposer().decompose(identity(4), {0, 1}).gate_operations().empty());
}

TEST(TwoQubitDecomposer, CzCountMatchesTheShendeBullockMarkovCount)
{
    std::mt19937_64 rng(1312);
    std::vector<QMatrixXcd> targets;
    for (int i = 0; i < 200; ++i)
        targets.push_back(TestSupport::haar_unitary(4, rng));
    for (int i = 0; i < 10; ++i) {
        std::uniform_real_distribution<double> angle(0.05, 0.7);
        const double a = angle(rng);
        const double b = angle(rng);
        targets.push_back(random_local(rng));
        targets.push_back(random_local(rng) * cz_matrix() * random_local(rng));
        targets.push_back(random_local(rng) * canonical_gate(a, 0, 0) * random_local(rng));
        targets.push_back(random_local(rng) * canonical_gate(std::max(a, b), std::min(a, b), 0) * random_local(rng));
        targets.push_back(random_local(rng) * iswap_matrix() * random_local(rng));
        targets.push_back(random_local(rng) * swap_matrix() * random_local(rng));
    }
    int seen[4] = {0, 0, 0, 0};
    for (const auto &u : targets) {
        const int expected = sbm_cnot_count(u);
        ++seen[expected];
        for (int repeat = 0; repeat < 2; ++repeat) {
            const QCircuit circuit = get_two_qubit_decomposer().decompose(u, {0, 1});
            const int cz = count_cz(circuit);
            EXPECT_EQ(cz, expected);
            EXPECT_LE(cz, 3);
            EXPECT_LT(largest_deviation(unitary_of(circuit, 2), u), 1e-12);
        }
    }
    for (int n = 0; n < 4; ++n)
        EXPECT_GT(seen[n], 0) << n;
}

TEST(TwoQubitDecomposer, HaarRandomTargetsAreExactIncludingGlobalPhase)
{
    std::mt19937_64 rng(1313);
    double worst = 0;
    for (int trial = 0; trial < 300; ++trial) {
        const QMatrixXcd u = TestSupport::haar_unitary(4, rng);
        const QCircuit first = get_two_qubit_decomposer().decompose(u, {0, 1});
        const QCircuit second = get_two_qubit_decomposer().decompose(u, {0, 1});
        worst = std::max({worst, largest_deviation(unitary_of(first, 2), u),
                          largest_deviation(unitary_of(second, 2), u)});
    }
    EXPECT_LT(worst, 1e-12);
}

TEST(TwoQubitDecomposer, NearFamilyTargetsStayWithinTheSpecialisationTolerance)
{
    std::mt19937_64 rng(1314);
    auto cp = [](double theta) { return QMatrixXcd(Eigen::Vector4cd(1, 1, 1, std::polar(1.0, theta)).asDiagonal()); };
    auto rzz = [](double theta) {
        return QMatrixXcd(Eigen::Vector4cd(std::polar(1.0, -theta / 2), std::polar(1.0, theta / 2),
                                           std::polar(1.0, theta / 2), std::polar(1.0, -theta / 2))
                              .asDiagonal());
    };
    for (int trial = 0; trial < 5; ++trial) {
        const std::vector<QMatrixXcd> targets = {
            cp(6e-5), cp(-3e-5), rzz(6.9e-5), rzz(1e-7),
            random_local(rng) * canonical_gate(0.5, 0.3, 2e-5) * random_local(rng),
            random_local(rng) * canonical_gate(kPi / 4 - 2e-5, 1e-5, 0) * random_local(rng),
            random_local(rng) * canonical_gate(0.4, 0.4 - 3e-5, 0.1) * random_local(rng),
        };
        for (const auto &u : targets) {
            const QMatrixXcd v = unitary_of(get_two_qubit_decomposer().decompose(u, {0, 1}), 2);
            EXPECT_LT(largest_deviation(v, u), 5e-5);
            EXPECT_GE(TestSupport::average_gate_fidelity(v, u), 1 - 1e-9);
        }
    }
    // An exact member of one family within the chip's tolerance of another that is
    // tried first: (a, a, 0) with a = 2.9e-5 is 4.6e-10 of fidelity from the partial
    // swap (2a/3, 2a/3, 2a/3). A chip moves it there (2.3e-5 off in some entry); an
    // exact synthesis keeps it to rounding.
    const double a = 2.9376584575580011e-05;
    for (int trial = 0; trial < 5; ++trial) {
        const QMatrixXcd u = random_local(rng) * canonical_gate(a, a, 0) * random_local(rng);
        for (const bool exact : {false, true}) {
            const SynthesisPrecisionScope precision(exact ? SynthesisPrecision::exact : SynthesisPrecision::chip);
            const QMatrixXcd v = unitary_of(get_two_qubit_decomposer().decompose(u, {0, 1}), 2);
            EXPECT_LT(largest_deviation(v, u), exact ? 1e-12 : 5e-5) << (exact ? "exact" : "chip");
            EXPECT_GE(TestSupport::average_gate_fidelity(v, u), 1 - 1e-9) << (exact ? "exact" : "chip");
        }
    }
}

/// u exp(i eps H) with H a random Hermitian matrix of spectral norm 1.
QMatrixXcd perturbed(const QMatrixXcd &u, double eps, std::mt19937_64 &rng)
{
    if (eps == 0)
        return u;
    std::normal_distribution<double> gauss;
    QMatrixXcd h(4, 4);
    for (Eigen::Index i = 0; i < 16; ++i)
        h(i) = {gauss(rng), gauss(rng)};
    h = (h + h.adjoint()).eval();
    Eigen::SelfAdjointEigenSolver<QMatrixXcd> solver(h);
    const Eigen::VectorXd lambda = solver.eigenvalues() / solver.eigenvalues().cwiseAbs().maxCoeff();
    Eigen::VectorXcd phases(4);
    for (Eigen::Index i = 0; i < 4; ++i)
        phases(i) = std::polar(1.0, eps * lambda(i));
    return u * solver.eigenvectors() * phases.asDiagonal() * solver.eigenvectors().adjoint();
}

/// pi/4 >= a >= b >= |c|, each comparison within `slack`.
::testing::AssertionResult in_chamber(const KakDecomposition &k, double slack)
{
    if (k.a <= kPi / 4 + slack && k.a + slack >= k.b && k.b + slack >= std::abs(k.c))
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "(" << k.a << ", " << k.b << ", " << k.c << ")";
}

TEST(TwoQubitDecomposer, SpecialClassesKeepTheChamberAndTheGlobalPhaseForEverySeed)
{
    // Classes with repeated or vanishing coordinates leave two eigenvalues of the
    // diagonalisation at -1 (for some global phases), where arg jumps between pi
    // and -pi by rounding; which side a call takes depends on the diagonalisation's
    // draws. Every seed must give a chamber point and the target's own phase.
    QMatrixXcd sqrt_swap = identity(4);
    sqrt_swap(1, 1) = sqrt_swap(2, 2) = qcomplex_t(0.5, -0.5);
    sqrt_swap(1, 2) = sqrt_swap(2, 1) = qcomplex_t(0.5, 0.5);
    std::uniform_real_distribution<double> angle(0.0, kPi / 4);
    using Core = std::function<QMatrixXcd(std::mt19937_64 &)>;
    const std::pair<const char *, Core> classes[] = {
        {"I", [](std::mt19937_64 &) { return identity(4); }},
        {"CZ", [](std::mt19937_64 &) { return cz_matrix(); }},
        {"CNOT", [](std::mt19937_64 &) { return cnot_matrix(); }},
        {"iSWAP", [](std::mt19937_64 &) { return iswap_matrix(); }},
        {"SWAP", [](std::mt19937_64 &) { return swap_matrix(); }},
        {"sqrt SWAP", [&](std::mt19937_64 &) { return sqrt_swap; }},
        {"exp(ia(XX+YY))", [&](std::mt19937_64 &r) { const double a = angle(r); return canonical_gate(a, a, 0); }},
        {"exp(ia XX)", [&](std::mt19937_64 &r) { return canonical_gate(angle(r), 0, 0); }},
        {"(a, a, a)", [&](std::mt19937_64 &r) { const double a = angle(r); return canonical_gate(a, a, a); }},
        {"(a, a, -a)", [&](std::mt19937_64 &r) { const double a = angle(r); return canonical_gate(a, a, -a); }},
        {"(a, b, 0)",
         [&](std::mt19937_64 &r) {
             const double a = angle(r);
             const double b = angle(r);
             return canonical_gate(std::max(a, b), std::min(a, b), 0);
         }},
    };
    // Exact members: rounding only (the decomposer's own bound above), as long as no
    // family that the specialisation tries first lies within the chip's tolerance
    // (a move of 3.5e-5 in the coordinates): none of these draws comes that close to
    // 0, pi/4 or another angle. One that did, such as (a, a, 0) with a = 2.9e-5
    // (within reach of the partial swap), would be moved by design; see
    // NearFamilyTargetsStayWithinTheSpecialisationTolerance. Perturbed by
    // eps: the specialisation may move the coordinates as long as the average gate
    // fidelity stays >= 1 - 1e-9, i.e. |tr(Ud'^H Ud)| >= 4 sqrt(1 - 1.25e-9), and the
    // phase correction aligns the two, so |circuit - target|_F^2 = 8 - 2|tr| <= 5e-9:
    // at most 7.1e-5 in any entry. A lost sign costs at least 2 in some entry.
    constexpr double kExact = 1e-12;
    constexpr double kSpecialisation = 7.1e-5;
    // Coordinates come out of the chamber rows exactly up to a few roundings of
    // multiples of pi/2 (an ulp of 2 pi is 8.9e-16).
    constexpr double kChamberSlack = 1e-14;
    constexpr std::uint32_t kSeeds = 500;
    std::mt19937_64 rng(1319);
    TestSupport::PinnedDiagonalizationSeed pin(0);
    const double levels[4] = {0, 1e-12, 1e-9, 1e-7};
    for (const auto &[name, core] : classes) {
        for (std::uint32_t seed = 0; seed < kSeeds; ++seed) {
            // Drawn one by one, right to left: in a single expression the order of
            // the draws is unspecified, and clang and g++ would test different members.
            const QMatrixXcd right = random_local(rng);
            const QMatrixXcd centre = core(rng);
            const QMatrixXcd left = random_local(rng);
            const double phase = angle(rng) * 8;
            const QMatrixXcd member = std::polar(1.0, phase) * left * centre * right;
            for (int level = 0; level < 4; ++level) {
                const QMatrixXcd u = perturbed(member, levels[level], rng);
                pin.reseed(seed);
                KakDecomposition chamber;
                chamber.weyl_chamber_decompose(u);
                pin.reseed(seed);
                const KakDecomposition k(u, 1e-15);
                pin.reseed(seed);
                const QCircuit circuit = get_two_qubit_decomposer().decompose(u, {0, 1});
                ASSERT_TRUE(in_chamber(chamber, kChamberSlack)) << name << " seed " << seed << " eps " << levels[level];
                ASSERT_TRUE(in_chamber(k, kChamberSlack)) << name << " seed " << seed << " eps " << levels[level];
                ASSERT_LT(largest_deviation(rebuild(chamber), u), kExact) << name << " seed " << seed;
                const double deviation = largest_deviation(unitary_of(circuit, 2), u);
                ASSERT_LT(deviation, level == 0 ? kExact : kSpecialisation)
                    << name << " seed " << seed << " eps " << levels[level];
                // Sharper: u is within eps of a family member in every entry, and the
                // projection onto the family moves about as far back (at most 0.82 eps
                // seen over all classes and seeds).
                ASSERT_LT(deviation, 10 * levels[level] + kExact) << name << " seed " << seed << " eps " << levels[level];
            }
        }
    }
}

TEST(TwoQubitDecomposer, PhasesOfDroppedFactorsAreKept)
{
    std::mt19937_64 rng(1315);
    const QMatrixXcd one_qubit = TestSupport::haar_unitary(2, rng);
    const QMatrixXcd targets[] = {
        std::polar(1.0, 0.3) * identity(4),
        std::polar(1.0, -2.1) * cz_matrix(),
        std::polar(1.0, 1.2) * kron(identity(2), one_qubit),
        std::polar(1.0, 0.5) * kron(one_qubit, identity(2)),
        std::polar(1.0, 2.9) * swap_matrix(),
        std::polar(1.0, -0.4) * iswap_matrix(),
    };
    for (const auto &u : targets)
        for (int repeat = 0; repeat < 3; ++repeat) {
            const QCircuit circuit = get_two_qubit_decomposer().decompose(u, {0, 1});
            EXPECT_LT(largest_deviation(unitary_of(circuit, 2), u), 1e-12);
        }
    // e^{0.3i} I becomes one phase-carrying gate on q1.
    const auto gates = get_two_qubit_decomposer().decompose(std::polar(1.0, 0.3) * identity(4), {0, 1})
                           .gate_operations();
    ASSERT_EQ(gates.size(), 1u);
    EXPECT_EQ(gates[0].qubits(), Qubits{1});
}

TEST(TwoQubitDecomposer, AnExactSynthesisKeepsATinyPhaseOnItsLastFactor)
{
    // e^{i phi} I: every factor is the identity, and the phase rides on the last
    // one. Under a control it becomes a relative phase, so an exact synthesis
    // keeps it down to rounding; a chip's may drop it with the factor.
    for (const double phi : {9e-13, 3e-13, -5e-13}) {
        const QMatrixXcd u = std::polar(1.0, phi) * identity(4);
        {
            const SynthesisPrecisionScope exact(SynthesisPrecision::exact);
            const QCircuit circuit = get_two_qubit_decomposer().decompose(u, {0, 1});
            EXPECT_LT(largest_deviation(unitary_of(circuit, 2), u), 1e-15) << phi;
        }
        const SynthesisPrecisionScope chip(SynthesisPrecision::chip);
        EXPECT_TRUE(get_two_qubit_decomposer().decompose(u, {0, 1}).gate_operations().empty()) << phi;
    }
}

TEST(TwoQubitDecomposer, QubitOrderPutsTheFirstQubitOnTheLowBit)
{
    std::mt19937_64 rng(1316);
    const QMatrixXcd u = TestSupport::haar_unitary(4, rng);
    const QCircuit circuit = get_two_qubit_decomposer().decompose(u, {1, 0});
    EXPECT_LT(largest_deviation(unitary_of(circuit, 2), swap_matrix() * u * swap_matrix()), 1e-12);
    const QCircuit spread = get_two_qubit_decomposer().decompose(u, {2, 0, 7});
    for (const auto &gate : spread.gate_operations())
        for (qsize_t q : gate.qubits())
            EXPECT_TRUE(q == 2 || q == 0);
    EXPECT_LT(largest_deviation(unitary_of(spread, 3),
                                circuit_test::unitary_of(get_two_qubit_decomposer().decompose(u, {2, 0}), 3)),
              1e-12);
}

TEST(TwoQubitDecomposer, NearlyUnitaryTargetsGiveTheClosestUnitary)
{
    std::mt19937_64 rng(1318);
    for (double error : {1e-13, 1e-10, 1e-8, 5e-7}) {
        QMatrixXcd u = TestSupport::haar_unitary(4, rng);
        u(1, 2) += error;
        const QMatrixXcd v = unitary_of(get_two_qubit_decomposer().decompose(u, {0, 1}), 2);
        EXPECT_TRUE(v.isUnitary(1e-13)) << error;
        EXPECT_LT(largest_deviation(v, u), 2 * error + 1e-13) << error;
    }
    // Far from unitary: no common real eigenbasis, and the decomposition stops.
    QMatrixXcd far = TestSupport::haar_unitary(4, rng);
    far(1, 2) += 0.1;
    TestSupport::expect_failure<std::runtime_error>([&] { get_two_qubit_decomposer().decompose(far, {0, 1}); },
                                                    "Eigen decomposition failed!");
}

TEST(TwoQubitDecomposer, RefusesBadShapesAndQubitLists)
{
    const TwoQubitDecomposer &d = get_two_qubit_decomposer();
    for (const QMatrixXcd &m : {QMatrixXcd(identity(3)), QMatrixXcd(QMatrixXcd::Zero(4, 2)), QMatrixXcd()})
        TestSupport::expect_failure<std::invalid_argument>([&] { d.decompose(m, {0, 1}); },
                                                           "Expected a 4x4 matrix for target.");
    for (const Qubits &qubits : {Qubits{}, Qubits{3}, Qubits{2, 2}})
        TestSupport::expect_failure<std::invalid_argument>(
            [&] { d.decompose(identity(4), qubits); },
            "TwoQubitDecomposer::decompose: two distinct qubits are needed.");
}

TEST(TwoQubitDecomposer, GlobalPhaseEqualityAndHelpers)
{
    std::mt19937_64 rng(1317);
    const QMatrixXcd u = TestSupport::haar_unitary(4, rng);
    EXPECT_TRUE(equal_up_to_global_phase(u, std::polar(1.0, 0.7) * u, 1e-12));
    EXPECT_FALSE(equal_up_to_global_phase(u, TestSupport::haar_unitary(4, rng), 1e-12));
    EXPECT_FALSE(equal_up_to_global_phase(QMatrixXcd(), QMatrixXcd(), 1e-12));
    TestSupport::expect_failure<std::invalid_argument>(
        [] { equal_up_to_global_phase(identity(2), identity(3), 1e-12); },
        "Matrices A and B must have the same dimensions.");

    const QMatrixXcd rz = rz_rotation_matrix(0.8);
    EXPECT_LT(largest_deviation(rz, dense_reference::rz(0.8)), 1e-16);
    const QGate cz = make_cz_gate(4, 1);
    EXPECT_EQ(cz.gate_type(), CZ_GATE);
    EXPECT_EQ(cz.qubits(), (Qubits{4, 1}));
    EXPECT_TRUE(cz.control_qubits().empty());
    EXPECT_TRUE(cz.parameters().empty());

    // The basis record: CZ sits at (pi/4, 0, 0) with b and c exactly 0.
    const KakDecomposition &basis = get_two_qubit_decomposer().basis;
    EXPECT_NEAR(basis.a, kPi / 4, 1e-15);
    EXPECT_EQ(basis.b, 0.0);
    EXPECT_EQ(basis.c, 0.0);
}

} // namespace
} // namespace Hexlume
