/*
 * Checks the two-qubit KAK (Weyl) decomposition and the helpers it rests on. These are the real
 * orthogonal diagonalisation of the symmetric magic-basis matrix M2, the splitting of product
 * gates into two one-qubit factors, the chamber step that places coordinates with pi/4 >= a >= b
 * >= |c|, and the specialisations that move coordinates onto named families. Most checks decompose
 * a target, rebuild it with rebuild() and compare entrywise with largest_deviation. Where two
 * decompositions must make the same random draws, PinnedDiagonalizationSeed pins the
 * diagonalisation seed and is reseeded before each.
 */
#include <cmath>
#include <functional>
#include <optional>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "Support/PinnedDiagonalizationSeed.h"
#include "Support/TestSupport.h"
#include "Utils/KakDecomposition.h"
#include "Utils/SimultaneousDiagonalization.h"
#include "Utils/WeylTestSupport.h"

namespace Hexlume {
namespace {

using namespace weyl_test;

// Largest entrywise modulus of a - b. It is zero only when every entry agrees, and both matrices
// must have the same shape.
double largest_deviation(const QMatrixXcd &a, const QMatrixXcd &b) { return (a - b).cwiseAbs().maxCoeff(); }

// Runs only the chamber step on a default-constructed record, so the result can be compared with
// what the two-argument constructor does afterwards.
KakDecomposition chamber_only(const QMatrixXcd &target)
{
    KakDecomposition k;
    k.weyl_chamber_decompose(target);
    return k;
}

TEST(SimultaneousDiagonalization, DiagonalisesDegenerateAndGenericSymmetricUnitaries)
{
    std::mt19937_64 rng(1302);
    // These four gates give an M2 with repeated eigenvalues, where the eigenbasis is not unique
    // and a real orthogonal one still has to be picked.
    const QMatrixXcd degenerate[] = {identity(4), cz_matrix(), cnot_matrix(), swap_matrix()};
    std::vector<QMatrix4cd> inputs;
    for (const auto &u : degenerate) {
        const QMatrix4cd up = magic_basis_change(u, true);
        // U'^T U' is symmetric; this is the M2 whose eigenbasis the chamber step needs.
        inputs.push_back(up.transpose() * up);
    }
    for (int i = 0; i < 20; ++i) {
        const QMatrix4cd up = magic_basis_change(TestSupport::haar_unitary(4, rng), true);
        inputs.push_back(up.transpose() * up);
    }
    for (const auto &m2 : inputs) {
        const SimultaneousDiagonalization d = simultaneous_diagonalize(m2);
        ASSERT_TRUE(d.success);
        // P must be exactly real (imaginary parts equal to 0.0, not merely small), orthogonal, and
        // must rebuild M2 as P diag(D) P^T.
        EXPECT_EQ(d.P.imag().cwiseAbs().maxCoeff(), 0.0);
        EXPECT_LT(largest_deviation(d.P.transpose() * d.P, identity(4)), 1e-13);
        EXPECT_LT(largest_deviation(d.P * d.D.asDiagonal() * d.P.transpose(), m2), 1e-13);
    }
}

TEST(SimultaneousDiagonalization, WithoutACommonRealBasisTheWeylDecompositionStops)
{
    // Symmetric, but its real and imaginary parts do not commute.
    QMatrix4cd m2 = QMatrix4cd::Zero();
    // The upper 2x2 block [[1, i], [i, -1]] has real part diag(1, -1) and imaginary part [[0, 1],
    // [1, 0]], which do not commute.
    m2(0, 0) = 1;
    m2(1, 1) = -1;
    m2(0, 1) = m2(1, 0) = kI;
    m2(2, 2) = m2(3, 3) = 1;
    EXPECT_FALSE(simultaneous_diagonalize(m2).success);

    // A target with such an M2 stops the Weyl decomposition instead of letting an
    // unchecked candidate through.
    std::mt19937_64 rng(1303);
    std::normal_distribution<double> gauss;
    // A complex Gaussian matrix is almost surely not unitary, so its M2 need not have a common
    // real eigenbasis. The constructor must throw with this message instead of returning a record.
    QMatrixXcd not_unitary(4, 4);
    for (Eigen::Index i = 0; i < 16; ++i)
        not_unitary(i) = {gauss(rng), gauss(rng)};
    TestSupport::expect_failure<std::runtime_error>([&] { KakDecomposition k(not_unitary, 1e-15); },
                                                    "Eigen decomposition failed!");
}

TEST(ProductGateFactoring, SplitsProductsFromEitherBlockWithUnitDeterminants)
{
    std::mt19937_64 rng(1304);
    const QMatrixXcd r = TestSupport::haar_unitary(2, rng);
    const QMatrixXcd l = TestSupport::haar_unitary(2, rng);
    // A generic product, an identity high factor, a Pauli high factor, and a product carrying a
    // global phase e^{0.8i}.
    const QMatrixXcd cases[] = {kron(l, r), kron(identity(2), r), kron(pauli_x(), r), 
                                std::polar(1.0, 0.8) * kron(pauli_y(), l)};
    for (const auto &u : cases) {
        const ProductGateFactors f = decompose_two_qubit_product_gate(u);
        // The factors rebuild u as e^{i phase} (L (x) R). Both have determinant 1, so the phase
        // carries whatever is left over.
        EXPECT_LT(largest_deviation(std::polar(1.0, f.phase) * kron(f.L, f.R), u), 1e-14);
        EXPECT_NEAR(std::abs(f.L.determinant() - 1.0), 0.0, 1e-14);
        EXPECT_NEAR(std::abs(f.R.determinant() - 1.0), 0.0, 1e-14);
    }
}

TEST(ProductGateFactoring, RefusesEntanglingGatesWithTheirMessages)
{
    // Each message names the check that failed. CNOT fails the detL test and SWAP the detR test.
    TestSupport::expect_failure<std::runtime_error>(
        [] { decompose_two_qubit_product_gate(cnot_matrix()); },
        "decompose_two_qubit_product_gate: unable to decompose: detL < 0.9");
    TestSupport::expect_failure<std::runtime_error>(
        [] { decompose_two_qubit_product_gate(swap_matrix()); },
        "decompose_two_qubit_product_gate: unable to decompose: detR < 0.1");
    // A block-diagonal entangler passes both determinant tests and fails the overlap.
    const QMatrixXcd cphase = QMatrixXcd(Eigen::Vector4cd(1, 1, 1, kI).asDiagonal());
    TestSupport::expect_failure<std::runtime_error>(
        [&] { decompose_two_qubit_product_gate(cphase); },
        "decompose_two_qubit_product_gate: decomposition failed: deviation too large");
}

TEST(KakDecomposition, ChamberIdentityAndInvariantsHoldForHaarRandomTargets)
{
    std::mt19937_64 rng(1305);
    double worst = 0;
    double worst_invariant = 0;
    for (int trial = 0; trial < 1000; ++trial) {
        const QMatrixXcd u = TestSupport::haar_unitary(4, rng);
        const KakDecomposition k = chamber_only(u);
        // Tracks the worst rebuild error over all trials, so one bound covers the run.
        worst = std::max(worst, largest_deviation(rebuild(k), u));
        // The chamber inequalities, with 1e-15 of slack on pi/4 for rounding.
        ASSERT_LE(k.a, kPi / 4 + 1e-15);
        ASSERT_GE(k.a, k.b);
        ASSERT_GE(k.b, std::abs(k.c));
        // Makhlin invariants do not change under local unitaries, so the target and Ud(a, b, c)
        // must share them.
        const auto expected = makhlin_invariants(u);
        const auto actual = makhlin_invariants(canonical_gate(k.a, k.b, k.c));
        worst_invariant = std::max({worst_invariant, std::abs(expected[0] - actual[0]),
                                    std::abs(expected[1] - actual[1])});
    }
    // The diagonalisation accepts P diag(D) P^T within 1e-13 of M2 in relative
    // Frobenius norm (2e-13 absolute, as |M2|_F = 2); the worst entry over 1000
    // targets lands near 1e-13 and is bounded by that acceptance.
    EXPECT_LT(worst, 2e-13);
    EXPECT_LT(worst_invariant, 1e-11);
}

TEST(KakDecomposition, CoordinatesOfNamedGates)
{
    // The two square roots of SWAP are mirror images: the one that multiplies the
    // antisymmetric state by -i sits at (pi/8, pi/8, pi/8), its adjoint at c = -pi/8.
    QMatrixXcd sqrt_swap = identity(4);
    sqrt_swap(1, 1) = sqrt_swap(2, 2) = qcomplex_t(0.5, -0.5);
    sqrt_swap(1, 2) = sqrt_swap(2, 1) = qcomplex_t(0.5, 0.5);
    struct Case {
        const char *name;
        QMatrixXcd u;
        double a, b, c;
    };
    const Case cases[] = {
        {"I", identity(4), 0, 0, 0},
        {"CZ", cz_matrix(), kPi / 4, 0, 0},
        {"CNOT", cnot_matrix(), kPi / 4, 0, 0},
        {"iSWAP", iswap_matrix(), kPi / 4, kPi / 4, 0},
        {"SWAP", swap_matrix(), kPi / 4, kPi / 4, kPi / 4},
        {"sqrtSWAP", sqrt_swap, kPi / 8, kPi / 8, kPi / 8},
        {"sqrtSWAP adjoint", sqrt_swap.adjoint(), kPi / 8, kPi / 8, -kPi / 8},
    };
    for (const auto &c : cases) {
        // Five repeats per gate check that the coordinates come out the same on every call.
        for (int repeat = 0; repeat < 5; ++repeat) {
            const KakDecomposition k = chamber_only(c.u);
            EXPECT_NEAR(k.a, c.a, 1e-13) << c.name;
            EXPECT_NEAR(k.b, c.b, 1e-13) << c.name;
            EXPECT_NEAR(k.c, c.c, 1e-13) << c.name;
            EXPECT_LT(largest_deviation(rebuild(k), c.u), 1e-13) << c.name;
            // The full constructor, with its specialisations, must also rebuild the gate.
            const KakDecomposition full(c.u, 1e-15);
            EXPECT_LT(largest_deviation(rebuild(full), c.u), 1e-13) << c.name;
        }
    }
}

TEST(KakDecomposition, CoordinatesIgnoreLocalUnitariesAndGlobalPhase)
{
    std::mt19937_64 rng(1306);
    const QMatrixXcd core = canonical_gate(0.6, 0.3, 0.1);
    const KakDecomposition reference = chamber_only(core);
    // Each trial its own diagonalisation seed, the same on every run.
    TestSupport::PinnedDiagonalizationSeed pin(0);
    for (std::uint32_t trial = 0; trial < 50; ++trial) {
        // A phase e^{2i trial} and random local unitaries on both sides leave the coordinates of
        // core unchanged.
        const QMatrixXcd u = std::polar(1.0, 2.0 * trial) * random_local(rng) * core * random_local(rng);
        pin.reseed(trial);
        const KakDecomposition k(u, 1e-15);
        EXPECT_NEAR(k.a, reference.a, 1e-12);
        EXPECT_NEAR(k.b, reference.b, 1e-12);
        EXPECT_NEAR(k.c, reference.c, 1e-12);
        // The diagonalisation accepts M2 to 2e-13 (Frobenius); the rebuild inherits
        // an error of that size (at most 1.7e-13 over 100000 seeds), so 1e-12
        // leaves a margin of about 6.
        EXPECT_LT(largest_deviation(rebuild(k), u), 1e-12);
    }
    // The canonical gate maps back to its own parameters.
    EXPECT_NEAR(reference.a, 0.6, 1e-13);
    EXPECT_NEAR(reference.b, 0.3, 1e-13);
    EXPECT_NEAR(reference.c, 0.1, 1e-13);
}

TEST(KakDecomposition, RecordHoldsTheMagicBasisAndItsInverse)
{
    QMatrix4cd expected;
    // The unnormalised magic basis. Its rows are orthogonal with squared norm 2, so expected *
    // expected^dagger = 2I and the inverse is half the adjoint.
    expected << 1, kI, 0, 0,
                0, 0, kI, 1,
                0, 0, kI, -1,
                1, -kI, 0, 0;
    std::mt19937_64 rng(1308);
    const QMatrix4cd m = TestSupport::haar_unitary(4, rng);
    const KakDecomposition empty;
    const KakDecomposition decomposed(QMatrixXcd(m), 1e-15);
    // Both the default-constructed and the decomposed record hold the same basis, so the
    // constructor does not alter it.
    for (const KakDecomposition *k : {&empty, &decomposed}) {
        EXPECT_EQ(k->magic_basis, expected);
        EXPECT_EQ(k->magic_basis_inverse, QMatrix4cd(0.5 * expected.adjoint()));
        // Entries 0, +-1, +-i and +-1/2: the products are exact.
        EXPECT_EQ(QMatrix4cd(k->magic_basis * k->magic_basis_inverse), QMatrix4cd::Identity());
        // magic_basis_change(m, true) means inverse * m * basis; false means basis * m * inverse.
        EXPECT_EQ(magic_basis_change(m, true), QMatrix4cd(k->magic_basis_inverse * m * k->magic_basis));
        EXPECT_EQ(magic_basis_change(m, false), QMatrix4cd(k->magic_basis * m * k->magic_basis_inverse));
    }
}

TEST(WeylSpecializations, ClosenessThresholdAndProjection)
{
    KakDecomposition k;
    k.a = 0.5;
    k.b = 0.3;
    k.c = 0.1;
    // Returns 1.0 when the coordinates are close and 0.0 otherwise.
    EXPECT_EQ(weyl_params_close(k, 0.5, 0.3, 0.1), 1.0);
    for (int coordinate = 0; coordinate < 3; ++coordinate) {
        double pass[3] = {0.5, 0.3, 0.1};
        double fail[3] = {0.5, 0.3, 0.1};
        // A shift of +3.5e-5 in any one coordinate still counts as close, while -3.6e-5 does not.
        pass[coordinate] += 3.5e-5;
        fail[coordinate] -= 3.6e-5;
        EXPECT_EQ(weyl_params_close(k, pass[0], pass[1], pass[2]), 1.0) << coordinate;
        EXPECT_EQ(weyl_params_close(k, fail[0], fail[1], fail[2]), 0.0) << coordinate;
    }
    // For (0.3, 0.3, 0.3) and (0.3, 0.2, 0.1) the result equals the mean of the three. For (0.5,
    // 0.4, 0.1) it is about 0.3325, not the mean 1/3.
    EXPECT_DOUBLE_EQ(partial_swap_projection(0.3, 0.3, 0.3), 0.3);
    EXPECT_DOUBLE_EQ(partial_swap_projection(0.3, 0.2, 0.1), 0.2);
    EXPECT_NEAR(partial_swap_projection(0.5, 0.4, 0.1), 0.33246562139917696, 1e-16);
}

// One Weyl family: its name, canonical coordinates on it, and a predicate on the decomposed
// record.
struct FamilyCase {
    const char *name;
    double a, b, c;
    // The shape the specialisation leaves the coordinates in.
    std::function<bool(const KakDecomposition &)> on_family;
};

TEST(WeylSpecializations, FamilyMembersAreReproducedExactlyAndNearMembersClosely)
{
    const double q = kPi / 4;
    const FamilyCase cases[] = {
        {"identity", 0, 0, 0, [](const KakDecomposition &k) { return k.a == 0 && k.b == 0 && k.c == 0; }},
        {"swap", q, q, q, [q](const KakDecomposition &k) { return k.a == q && k.b == q && k.c == q; }},
        {"partial swap", 0.3, 0.3, 0.3, [](const KakDecomposition &k) { return k.a == k.b && k.b == k.c; }},
        {"partial swap flip", 0.3, 0.3, -0.3,
         [](const KakDecomposition &k) { return k.a == k.b && k.c == -k.b && k.c < 0; }},
        {"controlled", 0.4, 0, 0, [](const KakDecomposition &k) { return k.b == 0 && k.c == 0; }},
        {"mirror controlled", q, q, 0.2, [q](const KakDecomposition &k) { return k.a == q && k.b == q; }},
        {"aab", 0.5, 0.5, 0.2, [](const KakDecomposition &k) { return k.a == k.b && k.c != k.b; }},
        {"abb", 0.6, 0.3, 0.3, [](const KakDecomposition &k) { return k.b == k.c && k.a != k.b; }},
        {"ab minus b", 0.6, 0.3, -0.3, [](const KakDecomposition &k) { return k.c == -k.b && k.a != k.b; }},
    };
    std::mt19937_64 rng(1307);
    double worst_exact = 0;
    for (const auto &family : cases) {
        for (int trial = 0; trial < 10; ++trial) {
            const QMatrixXcd left = random_local(rng);
            const QMatrixXcd right = random_local(rng);
            // A family member dressed with random local unitaries and a global phase e^{0.37 i
            // trial}.
            const QMatrixXcd exact = std::polar(1.0, 0.37 * trial) * left * canonical_gate(family.a, family.b, family.c) * right;
            // The same draws for both, so the chamber step ends at the same point.
            const auto seed = static_cast<std::uint32_t>(rng());
            TestSupport::PinnedDiagonalizationSeed pin(seed);
            const KakDecomposition chamber = chamber_only(exact);
            pin.reseed(seed);
            const KakDecomposition k(exact, 1e-15);
            EXPECT_TRUE(family.on_family(k)) << family.name << " (" << k.a << ", " << k.b << ", " << k.c << ")";
            // Already on the family: the coordinates do not move (the mirrored SWAP
            // counts from its mirror point), so no phase is corrected.
            const double da = k.flipped ? (kPi / 2 - chamber.a) - k.a : chamber.a - k.a;
            const double dc = k.flipped ? -chamber.c - k.c : chamber.c - k.c;
            EXPECT_LT(std::abs(da), 1e-14) << family.name;
            EXPECT_LT(std::abs(chamber.b - k.b), 1e-14) << family.name;
            EXPECT_LT(std::abs(dc), 1e-14) << family.name;
            worst_exact = std::max(worst_exact, largest_deviation(rebuild(k), exact));

            // Shifting a and b by 1e-6 puts the gate near the family but not on it. The
            // constructor must still land on the family, and the rebuild error stays within 3e-6.
            const double off = 1e-6;
            const QMatrixXcd near = left * canonical_gate(family.a - off, family.b - off, family.c) * right;
            const KakDecomposition kn(near, 1e-15);
            EXPECT_TRUE(family.on_family(kn)) << family.name << " near";
            const double deviation = largest_deviation(rebuild(kn), near);
            EXPECT_LT(deviation, 3 * off) << family.name << " near";
        }
    }
    // Rounding of the rebuilt product, a few units of 1e-15.
    EXPECT_LT(worst_exact, 2e-14);
}

TEST(WeylSpecializations, SwapBranchFollowsTheSignOfC)
{
    KakDecomposition plain;
    plain.a = plain.b = plain.c = kPi / 4;
    plain.K1l = plain.K1r = plain.K2l = plain.K2r = identity(2);
    plain.global_phase = 0;
    // With c = +pi/4 the record is left unflipped and the phase unchanged.
    plain.specialize_swap();
    EXPECT_FALSE(plain.flipped);
    EXPECT_EQ(plain.global_phase, 0.0);

    KakDecomposition mirrored = plain;
    mirrored.c = -kPi / 4;
    // With c = -pi/4 the record is flipped, c becomes +pi/4 and the global phase rises by pi/2,
    // here from 0 to pi/2.
    mirrored.specialize_swap();
    EXPECT_TRUE(mirrored.flipped);
    EXPECT_DOUBLE_EQ(mirrored.global_phase, kPi / 2);
    EXPECT_EQ(mirrored.c, kPi / 4);
    // The mirrored record still equals Ud(pi/4, pi/4, -pi/4).
    EXPECT_LT(largest_deviation(rebuild(mirrored), canonical_gate(kPi / 4, kPi / 4, -kPi / 4)), 1e-15);
}

} // namespace
} // namespace Hexlume
