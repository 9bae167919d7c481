// Adjoint differentiation against independent references.
//
// The reference is a dense state-vector simulation written here: every gate is
// a small matrix built from Pauli matrices (rotations as Pauli exponentials),
// applied where its controls are 1, and E = sum Re(c) <psi|P|psi> with each
// Pauli product applied letter by letter. Gradients are checked against the
// parameter-shift rule on every gate angle (two terms for a plain rotation,
// four for a controlled one), chained to the Parameter elements through the
// known derivatives of the angle expressions, and against central finite
// differences of the reference energy in the elements themselves. Circuits
// with every kind of fixed gate are checked against the processor simulator.
// Each case runs on whole states and on small blocks (many passes, gathered
// blocks), which must agree with the references alike.

#include <gtest/gtest.h>
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/DenseReference.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/LargeProgram.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Variational/AdjointDiff.h"
#include "Core/Variational/BrantleResult.h"
#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace {

using namespace Hexlume;
using namespace Hexlume::TarnParamSystem;
namespace ref = Hexlume::dense_reference;
using Complex = std::complex<double>;
using State = std::vector<Complex>;
using Dims = std::vector<std::uint64_t>;

constexpr double kPi = 3.14159265358979323846;
/// Block limits every case runs with: whole states, and blocks of three qubits.
const unsigned kBlockLimits[] = {AdjointDiffEngine::kDefaultBlockQubits, 3};

// ---- the dense reference ----

/// A gate of the reference: `u` on `targets` (bit i of its index on targets[i])
/// where every control is 1.
struct RefGate {
    // Unitary of size 2^k for k targets. Row and column index bit i stands for targets[i], so for
    // targets {3, 1} index 2 means qubit 1 set and qubit 3 clear.
    QMatrixXcd u;
    Qubits targets;
    // Qubits that must all be 1 for u to act. Amplitudes with any control at 0 are left as they
    // are, and no control may also be a target.
    Qubits controls;
};

// Applies g in place. It enumerates every setting of the bits that are neither target nor control,
// with the controls fixed at 1. At each such base it gathers the 2^k amplitudes over the target
// bits, multiplies them by u and writes them back. psi's size must be a power of two covering
// every named qubit.
void apply(State &psi, const RefGate &g)
{
    // k targets give a local space of d = 2^k amplitudes, e.g. two targets give d = 4.
    const std::size_t k = g.targets.size(), d = std::size_t{1} << k;
    std::uint64_t fixed = 0, controls = 0;
    // offsets[j] spreads the bits of local index j onto the target qubits. With targets {3, 1}, j
    // = 1 gives 8, j = 2 gives 2 and j = 3 gives 10.
    std::vector<std::uint64_t> offsets(d, 0);
    for (std::size_t j = 0; j < d; ++j)
        for (std::size_t i = 0; i < k; ++i)
            if (j >> i & 1)
                offsets[j] |= std::uint64_t{1} << g.targets[i];
    for (qsize_t t : g.targets)
        fixed |= std::uint64_t{1} << t;
    for (qsize_t c : g.controls)
        controls |= std::uint64_t{1} << c;
    std::vector<Complex> v(d);
    // Qubit bits outside targets and controls. With 8 amplitudes (mask 0b111), target 0 and
    // control 2, free_bits is 0b010.
    const std::uint64_t free_bits = (psi.size() - 1) & ~fixed & ~controls;
    // Every base: the free bits counted up through the others, controls at 1.
    for (std::uint64_t f = 0;; f = ((f | ~free_bits) + 1) & free_bits) {
        // Targets are 0 in base, so adding an offset below equals OR-ing it in.
        const std::uint64_t base = f | controls;
        // The inputs are copied out first because the writes in the next loop overwrite amplitudes
        // that later rows still read.
        for (std::size_t j = 0; j < d; ++j)
            v[j] = psi[base + offsets[j]];
        for (std::size_t r = 0; r < d; ++r) {
            Complex sum = 0.0;
            for (std::size_t j = 0; j < d; ++j)
                sum += g.u(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(j)) * v[j];
            psi[base + offsets[r]] = sum;
        }
        // The exit sits here because the step after the all-ones subset wraps back to 0 and would
        // loop forever.
        if (f == free_bits)
            break;
    }
}

// Runs the gates in order from |0...0>. Qubit q is bit q of the amplitude index, as in apply.
State simulate(const std::vector<RefGate> &gates, std::uint64_t qubits)
{
    State psi(std::size_t{1} << qubits, 0.0);
    psi[0] = 1.0;
    for (const RefGate &g : gates)
        apply(psi, g);
    return psi;
}

/// sum over terms of Re(c) <psi|P|psi>.
double energy(const State &psi, const PauliOperator &op)
{
    // For each term it applies the Pauli letters to a copy of psi one qubit at a time and adds
    // Re(coef) times Re(<psi|phi>). Imaginary parts of coefficients are dropped, and the
    // complex-coefficient test below relies on that. An empty term keeps phi = psi and adds its
    // coefficient times the norm.
    double e = 0.0;
    for (const auto &entry : op.terms()) {
        State phi = psi;
        for (const auto &[qubit, letter] : entry.second.paulis) {
            // Identity letters change nothing, so any qubit they name is never touched.
            if (letter == PAULI_I)
                continue;
            const QMatrixXcd p = letter == PAULI_X ? ref::pauli_x() : letter == PAULI_Y ? ref::pauli_y() : ref::pauli_z();
            apply(phi, {p, {qubit}, {}});
        }
        Complex overlap = 0.0;
        for (std::size_t i = 0; i < psi.size(); ++i)
            overlap += std::conj(psi[i]) * phi[i];
        e += entry.second.coef.real() * overlap.real();
    }
    return e;
}

// ---- random ansatzes ----

/// How a rotation angle is made from the Parameter elements a and b.
enum class AngleKind { variable, twice, sum, product, affine };

// An angle expression over the flat Parameter elements a and b. value and derivative must stay in
// step with each other and with angle_expression, or the reference and the engine would
// differentiate different circuits.
struct Angle {
    AngleKind kind = AngleKind::variable;
    std::size_t a = 0, b = 0;

    double value(const std::vector<double> &x) const
    {
        switch (kind) {
        // variable, twice and the affine default read only a; b matters only to sum and product.
        case AngleKind::variable: return x[a];
        case AngleKind::twice: return 2 * x[a];
        case AngleKind::sum: return x[a] + x[b];
        case AngleKind::product: return x[a] * x[b];
        default: return 0.5 * x[a] + 0.3;
        }
    }
    /// d angle / d x[element].
    double derivative(const std::vector<double> &x, std::size_t element) const
    {
        switch (kind) {
        // When a == b both branches add. sum then gives 2.0, and product gives 2 x[a], which is
        // the derivative of x[a]^2.
        case AngleKind::variable: return element == a ? 1.0 : 0.0;
        case AngleKind::twice: return element == a ? 2.0 : 0.0;
        case AngleKind::sum: return (element == a ? 1.0 : 0.0) + (element == b ? 1.0 : 0.0);
        // Product rule: for x = {…, 0.5 at a, -1.2 at b}, the derivative by a is -1.2 and by b is
        // 0.5.
        case AngleKind::product: return (element == a ? x[b] : 0.0) + (element == b ? x[a] : 0.0);
        default: return element == a ? 0.5 : 0.0;
        }
    }
};

// random_ansatz draws these kinds with pick(10), so that draw must match the number of enumerators
// here.
enum class Fixed { h, s_dagger, t, x, y, cnot, cz, swap, rx_fixed, controlled_h };

/// One gate of a random ansatz: a rotation (axis 0, 1, 2 for X, Y, Z) or a fixed gate.
struct GateRecipe {
    // When false, the gate is the fixed kind in `fixed`, and axis, rule, angle and dagger are not
    // read.
    bool rotation = false;
    // 0, 1 and 2 pick X, Y and Z, as in pauli_of and rotation_gate.
    int axis = 0;
    // Rotations use targets[0] alone. For cnot and cz, targets[0] is the control and targets[1]
    // the target.
    Qubits targets;
    Qubits controls;
    // Only rotations read this. The reference takes the adjoint matrix, and the built circuit
    // calls dagger().
    bool dagger = false;
    // Set as RX_GATE or CRX_DERIVATIVE_GATE plus axis, so axis picks X, Y or Z within each group
    // of three types.
    int rule = RX_GATE; // the variational gate's type
    Angle angle;
    Fixed fixed = Fixed::h;
};

// dims is the Parameter's shape. Its element count (6 for {2, 3}) is how many values each test
// passes in.
struct Ansatz {
    std::uint64_t qubits = 0;
    Dims dims;
    std::vector<GateRecipe> gates;
    PauliOperator hamiltonian;
};

// Axis 0 is X, 1 is Y and any other value is Z.
QMatrixXcd pauli_of(int axis) { return axis == 0 ? ref::pauli_x() : axis == 1 ? ref::pauli_y() : ref::pauli_z(); }

/// The reference gates, with `shift` added to the angle of gate `shifted`.
std::vector<RefGate> reference_gates(const Ansatz &ansatz, const std::vector<double> &x, std::size_t shifted = SIZE_MAX,
                                     double shift = 0.0)
{
    // Turns each recipe into a RefGate in the same order build_circuit appends gates. Both
    // functions must be changed together.
    std::vector<RefGate> out;
    for (std::size_t i = 0; i < ansatz.gates.size(); ++i) {
        const GateRecipe &g = ansatz.gates[i];
        if (g.rotation) {
            // The default shifted = SIZE_MAX matches no gate index, so no angle is shifted.
            const double theta = g.angle.value(x) + (i == shifted ? shift : 0.0);
            // A Pauli exponential of angle theta, exp(-i theta P/2) as the shift-rule comment
            // below reads it.
            QMatrixXcd u = ref::pauli_rotation(pauli_of(g.axis), theta);
            // The adjoint of a rotation is the rotation by -theta. It is applied under the same
            // controls.
            if (g.dagger)
                u = u.adjoint().eval();
            out.push_back({u, g.targets, g.controls});
            continue;
        }
        // The first target. For cnot and cz it acts as the control qubit.
        const qsize_t t = g.targets[0];
        // H = (X + Z)/sqrt 2. S = diag(1, i) and T = diag(1, e^{i pi/4}) follow.
        const QMatrixXcd h = (ref::pauli_x() + ref::pauli_z()) / std::sqrt(2.0);
        QMatrixXcd s = QMatrixXcd::Identity(2, 2), tg = QMatrixXcd::Identity(2, 2);
        s(1, 1) = Complex(0, 1);
        tg(1, 1) = std::polar(1.0, kPi / 4);
        switch (g.fixed) {
        case Fixed::h: out.push_back({h, {t}, {}}); break;
        // S dagger = diag(1, -i), matching s_gate(t).dagger() in build_circuit.
        case Fixed::s_dagger: out.push_back({s.adjoint(), {t}, {}}); break;
        case Fixed::t: out.push_back({tg, {t}, {}}); break;
        case Fixed::x: out.push_back({ref::pauli_x(), {t}, {}}); break;
        case Fixed::y: out.push_back({ref::pauli_y(), {t}, {}}); break;
        // CNOT as X on targets[1] where targets[0] is 1, matching cnot_gate(t, targets[1]).
        case Fixed::cnot: out.push_back({ref::pauli_x(), {g.targets[1]}, {t}}); break;
        case Fixed::cz: out.push_back({ref::pauli_z(), {g.targets[1]}, {t}}); break;
        case Fixed::swap: {
            // Swaps the amplitudes of local indices 1 and 2, i.e. the patterns 01 and 10, which
            // exchanges the two qubits.
            QMatrixXcd sw = QMatrixXcd::Zero(4, 4);
            sw(0, 0) = sw(1, 2) = sw(2, 1) = sw(3, 3) = 1.0;
            out.push_back({sw, {t, g.targets[1]}, {}});
            break;
        }
        // The fixed angle 0.7 must match rx_gate(t, 0.7) in build_circuit.
        case Fixed::rx_fixed: out.push_back({ref::rx(0.7), {t}, {}}); break;
        case Fixed::controlled_h: out.push_back({h, {t}, g.controls}); break;
        }
    }
    return out;
}

double reference_energy(const Ansatz &ansatz, const std::vector<double> &x, std::size_t shifted = SIZE_MAX,
                        double shift = 0.0)
{
    // Energy of the (optionally shifted) circuit at x. Each call simulates the full 2^qubits state
    // from scratch.
    return energy(simulate(reference_gates(ansatz, x, shifted, shift), ansatz.qubits), ansatz.hamiltonian);
}

/// dE/dx by the parameter-shift rule on every gate angle, chained through the angles' derivatives.
std::vector<double> shift_rule_gradient(const Ansatz &ansatz, const std::vector<double> &x)
{
    // Gradients accumulate over every rotation, so an element used by several gates gets the sum
    // of their contributions.
    std::vector<double> grad(x.size(), 0.0);
    // Weights of the four-term shift rule for a controlled rotation, whose generator has
    // eigenvalues 0 and +-1/2. They come to about 0.4268 and 0.0732, used with shifts of +-pi/2
    // and +-3pi/2.
    const double c1 = (std::sqrt(2.0) + 1) / (4 * std::sqrt(2.0)), c2 = (std::sqrt(2.0) - 1) / (4 * std::sqrt(2.0));
    for (std::size_t i = 0; i < ansatz.gates.size(); ++i) {
        const GateRecipe &g = ansatz.gates[i];
        if (!g.rotation)
            continue;
        // Shifts only gate i. Each controlled gate costs four reference simulations, a plain one
        // two.
        auto e = [&](double shift) { return reference_energy(ansatz, x, i, shift); };
        // exp(-i t P/2) has generator eigenvalues +-1/2; under controls 0 joins them.
        const double d_angle = g.controls.empty()
                                   ? (e(kPi / 2) - e(-kPi / 2)) / 2
                                   : c1 * (e(kPi / 2) - e(-kPi / 2)) - c2 * (e(3 * kPi / 2) - e(-3 * kPi / 2));
        // Chain rule: dE/dx[el] adds d angle/d x[el] times dE/d angle. Elements absent from the
        // angle get 0.
        for (std::size_t el = 0; el < x.size(); ++el)
            grad[el] += g.angle.derivative(x, el) * d_angle;
    }
    return grad;
}

std::vector<double> finite_difference_gradient(const Ansatz &ansatz, const std::vector<double> &x)
{
    // Central differences with step 1e-5 give errors of order h^2. That is why the comparison
    // against the shift rule uses 1e-7 rather than the engine's 1e-10.
    std::vector<double> grad(x.size());
    const double h = 1e-5;
    for (std::size_t el = 0; el < x.size(); ++el) {
        std::vector<double> up = x, down = x;
        up[el] += h;
        down[el] -= h;
        grad[el] = (reference_energy(ansatz, up) - reference_energy(ansatz, down)) / (2 * h);
    }
    return grad;
}

QGate rotation_gate(int axis, qsize_t target, double theta)
{
    // Built at angle 0.0. The angle the tests check comes from the expression attached when the
    // variational gate is made.
    return axis == 0 ? rx_gate(target, theta) : axis == 1 ? ry_gate(target, theta) : rz_gate(target, theta);
}

ParamExpression angle_expression(const VariationalQuantumCircuit &c, const Angle &angle)
{
    // A variable expression on the flat element index of the circuit's Parameter, so set_Param
    // must have run first.
    const auto element = [&c](std::size_t flat) {
        return make_variable_expression(c.parameter(), static_cast<std::uint64_t>(flat));
    };
    switch (angle.kind) {
    case AngleKind::variable: return element(angle.a);
    case AngleKind::twice: return 2.0 * element(angle.a);
    case AngleKind::sum: return element(angle.a) + element(angle.b);
    case AngleKind::product: return element(angle.a) * element(angle.b);
    // Same affine form as Angle::value's default, 0.5 x[a] + 0.3.
    default: return 0.5 * element(angle.a) + 0.3;
    }
}

VariationalQuantumCircuit build_circuit(const Ansatz &ansatz)
{
    // Mirrors reference_gates gate for gate. Dims are set before any angle expression reads
    // c.parameter().
    VariationalQuantumCircuit c;
    c.set_Param(ansatz.dims);
    for (const GateRecipe &g : ansatz.gates) {
        if (g.rotation) {
            QGate gate = rotation_gate(g.axis, g.targets[0], 0.0);
            // Controls are added before dagger, matching the reference, which takes the adjoint of
            // the rotation and keeps the same controls.
            if (!g.controls.empty())
                gate = gate.control(g.controls);
            if (g.dagger)
                gate = gate.dagger();
            // One MutableParam from the expression node, with the recipe's rule as the variational
            // gate's type.
            c << VariationalQuantumGate(gate, {MutableParam(angle_expression(c, g.angle).node())}, g.rule);
            continue;
        }
        const qsize_t t = g.targets[0];
        switch (g.fixed) {
        case Fixed::h: c << h_gate(t); break;
        case Fixed::s_dagger: c << s_gate(t).dagger(); break;
        case Fixed::t: c << t_gate(t); break;
        case Fixed::x: c << pauli_x_gate(t); break;
        case Fixed::y: c << pauli_y_gate(t); break;
        case Fixed::cnot: c << cnot_gate(t, g.targets[1]); break;
        // CZ and SWAP are made through gate_implementation with no controls or parameters, and
        // targets ordered as in the reference.
        case Fixed::cz: c << gate_implementation.implement(CZ_GATE, {t, g.targets[1]}, {}, {}); break;
        case Fixed::swap: c << gate_implementation.implement(SWAP_GATE, {t, g.targets[1]}, {}, {}); break;
        case Fixed::rx_fixed: c << rx_gate(t, 0.7); break;
        case Fixed::controlled_h: c << h_gate(t).control(g.controls); break;
        }
    }
    return c;
}

/// Distinct qubits below `n`, in random order.
Qubits pick_qubits(std::mt19937_64 &rng, std::uint64_t n, std::size_t count)
{
    // Shuffles all n qubits and keeps the first count, so the picks are distinct. count must not
    // exceed n.
    Qubits all(n);
    for (std::uint64_t q = 0; q < n; ++q)
        all[q] = q;
    std::shuffle(all.begin(), all.end(), rng);
    all.resize(count);
    return all;
}

// Deterministic for a given seed: every draw comes from one mt19937_64 stream in a fixed order, so
// reordering draws changes every ansatz.
Ansatz random_ansatz(std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    // rng() % n, so pick(3) gives 0 to 2.
    auto pick = [&rng](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    Ansatz a;
    // Seed 7, for example, gives 4 + 2 = 6 qubits.
    a.qubits = 4 + seed % 5; // 4 .. 8
    a.dims = {2, 3};
    // Matches the product of dims {2, 3}, so every angle index lands inside the Parameter.
    const std::size_t elements = 6;
    // 14 to 23 gates.
    const std::size_t gate_count = 14 + pick(10);
    for (std::size_t i = 0; i < gate_count; ++i) {
        GateRecipe g;
        // Two draws in three make a rotation.
        if (pick(3) != 0) {
            g.rotation = true;
            g.axis = static_cast<int>(pick(3));
            // pick(5) covers all five AngleKinds, in declaration order.
            g.angle.kind = static_cast<AngleKind>(pick(5));
            g.angle.a = pick(elements);
            g.angle.b = pick(elements);
            g.dagger = pick(4) == 0;
            // One rotation in five on average gets one or two controls. With at least four qubits,
            // the 1 + controls picks always fit.
            const std::size_t controls = pick(5) == 0 ? 1 + pick(2) : 0;
            // q[0] becomes the target and the rest the controls, all distinct.
            const Qubits q = pick_qubits(rng, a.qubits, 1 + controls);
            g.targets = {q[0]};
            g.controls.assign(q.begin() + 1, q.end());
            // One control: the controlled rule (46-48) or the plain one; more: the plain one.
            g.rule = (controls == 1 && pick(2) == 0 ? CRX_DERIVATIVE_GATE : RX_GATE) + g.axis;
        } else {
            // Any of the ten fixed kinds. Only controlled_h and the two-qubit kinds need a second
            // qubit.
            g.fixed = static_cast<Fixed>(pick(10));
            const bool two = g.fixed == Fixed::cnot || g.fixed == Fixed::cz || g.fixed == Fixed::swap;
            const Qubits q = pick_qubits(rng, a.qubits, g.fixed == Fixed::controlled_h || two ? 2 : 1);
            g.targets = {q[0]};
            if (two)
                g.targets.push_back(q[1]);
            if (g.fixed == Fixed::controlled_h)
                g.controls = {q[1]};
        }
        a.gates.push_back(g);
    }
    // A real Pauli sum: an identity term, then terms of one to three letters.
    std::uniform_real_distribution<double> coef(-1.0, 1.0);
    // An empty letter map is the identity term.
    a.hamiltonian.add_term(PauliTerm({}, coef(rng)));
    const std::size_t terms = 4 + pick(4);
    for (std::size_t i = 0; i < terms; ++i) {
        // Qubits come from pick_qubits, so each chosen qubit gets one letter code from 1 to 3.
        std::map<std::uint64_t, std::int32_t> letters;
        for (qsize_t q : pick_qubits(rng, a.qubits, 1 + pick(3)))
            letters[q] = static_cast<std::int32_t>(1 + pick(3));
        a.hamiltonian.add_term(PauliTerm(letters, coef(rng)));
    }
    return a;
}

std::vector<double> random_values(std::uint64_t seed, std::size_t count)
{
    // A derived seed, so the angle values come from a stream of their own rather than the one
    // random_ansatz used for the same argument.
    std::mt19937_64 rng(seed * 7919 + 1);
    std::uniform_real_distribution<double> angle(-2.0, 2.0);
    std::vector<double> x(count);
    for (double &v : x)
        v = angle(rng);
    return x;
}

void expect_near_all(const std::vector<double> &got, const std::vector<double> &want, double tolerance,
                     const std::string &what)
{
    // On a size mismatch this returns from the helper before the indexing below.
    ASSERT_EQ(got.size(), want.size()) << what;
    for (std::size_t i = 0; i < got.size(); ++i)
        EXPECT_NEAR(got[i], want[i], tolerance) << what << ", element " << i;
}

// ---- random ansatzes against the dense reference ----

TEST(AdjointDiff, RandomAnsatzesMatchTheDenseReferenceAndTheShiftRule)
{
    // Ten seeds give ansatzes of 4 to 8 qubits, with every angle kind, gate kind and control count
    // drawn from them.
    for (std::uint64_t seed = 1; seed <= 10; ++seed) {
        const Ansatz ansatz = random_ansatz(seed);
        const std::vector<double> x = random_values(seed, 6);
        const double e_ref = reference_energy(ansatz, x);
        const std::vector<double> shift = shift_rule_gradient(ansatz, x);
        const std::vector<double> fd = finite_difference_gradient(ansatz, x);
        // The two references agree with each other before they judge the engine.
        expect_near_all(fd, shift, 1e-7, "finite differences vs shift rule, seed " + std::to_string(seed));

        // Each case runs twice: once on the whole state and once in blocks of three qubits.
        for (unsigned limit : kBlockLimits) {
            const std::string what = "seed " + std::to_string(seed) + ", blocks of " + std::to_string(limit);
            // A fresh circuit per limit, so the engine's block split from one run does not carry
            // into the next.
            VariationalQuantumCircuit c = build_circuit(ansatz);
            c.engine().set_max_block_qubits(limit);
            const Hamiltonian h(ansatz.hamiltonian);
            const auto with_e = c.get_gradients_and_expectation(x.data(), x.size(), h, ADJOINT_DIFF);
            EXPECT_NEAR(with_e.expectation_val(), e_ref, 1e-10) << what;
            expect_near_all(with_e.gradients(), shift, 1e-10, what);
            const auto grads = c.get_gradients(x.data(), x.size(), h, ADJOINT_DIFF);
            // The plain gradient call must match the combined one bit for bit, not just within
            // tolerance.
            EXPECT_EQ(grads.gradients(), with_e.gradients()) << what;
            // With blocks of 3 and more than three qubits, the engine must have made more than one
            // pass.
            if (limit == 3 && ansatz.qubits > 3) {
                EXPECT_GT(c.engine().pass_count(), 1u) << what;
            }
        }
    }
}

TEST(AdjointDiff, ReferenceAgreesWithTheProcessorSimulator)
{
    // Guards the reference itself: its energies are the simulator's.
    for (std::uint64_t seed = 1; seed <= 4; ++seed) {
        const Ansatz ansatz = random_ansatz(seed);
        const std::vector<double> x = random_values(seed, 6);
        VariationalQuantumCircuit c = build_circuit(ansatz);
        // Binds x so that to_circuit writes the current angles into a plain circuit.
        c.parameter()->bind_data(x.data());
        QCircuit circuit;
        c.get_template()->to_circuit(circuit, false);
        // The reference is checked against the processor simulator, so both the shift rule and
        // finite differences are anchored to it.
        const double e = expval_pauli_operator_on_prog(QProg(circuit), ansatz.hamiltonian, 1, NoiseModel(), 1, "CPU");
        EXPECT_NEAR(reference_energy(ansatz, x), e, 1e-12) << "seed " << seed;
    }
}

// ---- every kind of fixed gate, against the processor simulator ----

double simulator_energy(VariationalQuantumCircuit &c, const std::vector<double> &x, const Hamiltonian &h)
{
    // Rebinds x on every call, so the finite differences below see each shifted value.
    c.parameter()->bind_data(x.data());
    QCircuit circuit;
    c.get_template()->to_circuit(circuit, false);
    return expval_hamiltonian_on_prog(QProg(circuit), h, 1, NoiseModel(), 1, "CPU");
}

TEST(AdjointDiff, FixedGatesOfEveryKindMatchTheSimulator)
{
    // Builds a gate by type, with no controls, from targets and optional parameters.
    const auto implement = [](int type, Qubits targets, std::vector<double> p = {}) {
        return gate_implementation.implement(type, std::move(targets), {}, std::move(p));
    };
    // u2, u4 and u8 are products of unitaries, so the matrix gates they feed stay unitary.
    QMatrixXcd u2 = ref::u3(0.3, -0.8, 1.1);
    QMatrixXcd u4 = ref::kron(ref::ry(0.4), ref::rx(-1.2)) * ref::pauli_rotation(ref::kron(ref::pauli_z(), ref::pauli_x()), 0.9);
    QMatrixXcd u8 = ref::kron(ref::rz(0.5), u4) * ref::pauli_rotation(
                        ref::kron(ref::pauli_x(), ref::kron(ref::pauli_y(), ref::pauli_z())), 1.3);
    // Fixed gates of many kinds that the dense reference does not model. This test's reference is
    // therefore the simulator's energy and its finite differences.
    const std::vector<QGate> fixed = {
        h_gate(0), pauli_y_gate(1), s_gate(2).dagger(), t_gate(3), x1_gate(4), implement(Y_HALF_PI, {0}),
        implement(Z_HALF_PI, {1}), p_gate(2, 0.4), u1_gate(3, -0.6), implement(U2_GATE, {4}, {0.2, 0.9}),
        u3_gate(0, 0.5, 0.1, -0.4).dagger(), implement(U4_GATE, {1}, {0.1, 0.2, 0.3, 0.4}), rphi_gate(2, 0.7, 0.2),
        cnot_gate(3, 1), implement(CZ_GATE, {0, 4}), implement(CP_GATE, {2, 0}, {0.8}).dagger(),
        implement(CU_GATE, {4, 2}, {0.1, -0.2, 0.6, 0.3}), implement(SWAP_GATE, {1, 3}),
        implement(ISWAP_GATE, {2, 4}).dagger(), implement(SQISWAP_GATE, {0, 3}), implement(RXX_GATE, {1, 2}, {0.5}),
        implement(RYY_GATE, {3, 0}, {-0.7}), implement(RZZ_GATE, {4, 1}, {1.1}), implement(RZX_GATE, {2, 3}, {0.6}),
        implement(TOFFOLI_GATE, {4, 0, 2}), implement(TOFFOLI_GATE, {1, 3, 0}),
        matrix_gate({3}, u2), matrix_gate({4, 1}, u4), matrix_gate({2, 0, 4}, u8).dagger(),
        h_gate(1).control({0, 3}), rx_gate(4, 0.3).control({2}).dagger(), implement(SWAP_GATE, {0, 1}).control({2}),
        implement(I_GATE, {3}), implement(BARRIER_GATE, {0, 1, 2, 3, 4})};

    // Four elements. The 34 fixed gates get a rotation after each of gates 0, 5, ..., 30, which
    // uses elements 0, 1, 2, 3, 0, 1, 2.
    VariationalQuantumCircuit c;
    c.set_Param({4});
    for (std::size_t i = 0; i < fixed.size(); ++i) {
        c << fixed[i];
        if (i % 5 == 0) {
            // Element (i/5) % 4 scaled by 1 + 0.1 i. Gate 5, for example, gives element 1 times
            // 1.5 on an RX on qubit 2.
            const auto e = c.Param({(i / 5) % 4}) * (1.0 + 0.1 * static_cast<double>(i));
            // Even multiples of ten get an RY on qubit i % 5. The other multiples of five get an
            // RX on qubit (i + 2) % 5.
            c << (i % 10 == 0 ? make_variational_ry(i % 5, e) : make_variational_rx((i + 2) % 5, e));
        }
    }
    const Hamiltonian h = Hamiltonian::from_terms({{"Z0 Z1", 0.7}, {"X2 Y4", -0.4}, {"Y1 Z3", 0.9}, {"X0", 0.3}, {"", 0.2}});
    const std::vector<double> x = {0.3, -1.1, 0.8, 2.0};
    // The energy at x before any shift, compared with the engine's expectation.
    const double e = simulator_energy(c, x, h);
    std::vector<double> fd(x.size());
    for (std::size_t el = 0; el < x.size(); ++el) {
        std::vector<double> up = x, down = x;
        up[el] += 1e-5;
        down[el] -= 1e-5;
        fd[el] = (simulator_energy(c, up, h) - simulator_energy(c, down, h)) / 2e-5;
    }
    for (unsigned limit : kBlockLimits) {
        c.engine().set_max_block_qubits(limit);
        // No method argument here, so the default method runs. It must match the simulator just as
        // ADJOINT_DIFF does elsewhere.
        const auto r = c.get_gradients_and_expectation(x.data(), x.size(), h);
        EXPECT_NEAR(r.expectation_val(), e, 1e-10) << "blocks of " << limit;
        expect_near_all(r.gradients(), fd, 1e-7, "blocks of " + std::to_string(limit));
    }
}

// ---- pinned cases ----

/// One variational gate `gate` on a fresh circuit with dims {1}; returns (E, dE/dx) at x.
std::pair<double, double> single_gate(const std::function<VariationalQuantumGate(const ParamExpression &)> &gate,
                                      const std::string &observable, double x, std::uint64_t extra_qubits = 0)
{
    // H on qubits 1 to extra_qubits puts would-be controls in |+>. The gate under test then acts
    // on qubit 0, with its Param element at x.
    VariationalQuantumCircuit c;
    c.set_Param({1});
    for (std::uint64_t q = 0; q < extra_qubits; ++q)
        c << h_gate(1 + q);
    c << gate(c.Param({0}));
    // A one-term Hamiltonian with coefficient 1 on the given observable.
    const auto r = c.get_gradients_and_expectation(&x, 1, Hamiltonian::from_terms({{observable, 1.0}}));
    return {r.expectation_val(), r.gradients()[0]};
}

VariationalQuantumGate variational(QGate gate, const ParamExpression &e, int rule)
{
    // Wraps a plain gate with one expression angle and an explicit rule type, so cases can pair
    // any gate with any rule.
    return VariationalQuantumGate(gate, {MutableParam(e.node())}, rule);
}

TEST(AdjointDiff, RotationsAreDifferentiatedAsTheGatesTheyAre)
{
    // With t = 0.83, cos t is about 0.675. The one-control case therefore expects about 0.5 + 0.5
    // * 0.675 = 0.8375.
    const double t = 0.83;
    struct Case {
        const char *name;
        std::function<VariationalQuantumGate(const ParamExpression &)> gate;
        std::string observable;
        std::uint64_t extra_qubits;
        double e, grad;
    };
    // RX(t)|0>: <Z> = cos t, <Y> = -sin t. A daggered RX is RX(-t). Under controls in
    // |+> states the rotation acts on the share 2^-k of the state where all are 1.
    const std::vector<Case> cases = {
        {"RX, Z", [](const ParamExpression &e) { return make_variational_rx(0, e); }, "Z0", 0, std::cos(t), -std::sin(t)},
        {"RX, Y", [](const ParamExpression &e) { return make_variational_rx(0, e); }, "Y0", 0, -std::sin(t), -std::cos(t)},
        {"RX dagger, Y", [](const ParamExpression &e) { return variational(rx_gate(0, 0).dagger(), e, RX_GATE); }, "Y0", 0,
         std::sin(t), std::cos(t)},
        {"RY dagger, X", [](const ParamExpression &e) { return variational(ry_gate(0, 0).dagger(), e, RY_GATE); }, "X0", 0,
         -std::sin(t), -std::cos(t)},
        {"RZ dagger after H, Y", [](const ParamExpression &e) { return variational(rz_gate(0, 0).dagger(), e, RZ_GATE); },
         "Y0", 0, 0.0, 0.0},
        {"CRX rule, one control", [](const ParamExpression &e) { return variational(rx_gate(0, 0).control({1}), e, CRX_DERIVATIVE_GATE); },
         "Z0", 1, 0.5 + 0.5 * std::cos(t), -0.5 * std::sin(t)},
        {"RX rule, two controls", [](const ParamExpression &e) { return variational(rx_gate(0, 0).control({1, 2}), e, RX_GATE); },
         "Z0", 2, 0.75 + 0.25 * std::cos(t), -0.25 * std::sin(t)},
        {"CRY rule, two controls, dagger", [](const ParamExpression &e) {
             // control({2, 1}) lists the controls out of order. The expected values are those of
             // the two-control RX case with Y and X roles.
             return variational(ry_gate(0, 0).control({2, 1}).dagger(), e, CRY_DERIVATIVE_GATE); },
         "X0", 2, -0.25 * std::sin(t), -0.25 * std::cos(t)},
        {"CRX rule without a control", [](const ParamExpression &e) { return variational(rx_gate(0, 0), e, CRX_DERIVATIVE_GATE); },
         "Z0", 0, std::cos(t), -std::sin(t)},
        {"RX rule on an RY gate", [](const ParamExpression &e) { return variational(ry_gate(0, 0), e, RX_GATE); }, "X0", 0,
         std::sin(t), std::cos(t)},
    };
    // Both the value and the gradient are pinned to 1e-12 against the closed forms in each case.
    for (const Case &k : cases) {
        const auto [e, grad] = single_gate(k.gate, k.observable, t, k.extra_qubits);
        EXPECT_NEAR(e, k.e, 1e-12) << k.name;
        EXPECT_NEAR(grad, k.grad, 1e-12) << k.name;
    }
}

TEST(AdjointDiff, ExpressionsAndSharedElementsChainIntoTheElements)
{
    // Each case's circuit uses the same two elements x and y. A case that never reads y must
    // report a gradient of exactly 0 for it.
    const double x = 0.6, y = -1.3;
    struct Case {
        const char *name;
        std::function<void(VariationalQuantumCircuit &)> build;
        double e, dx, dy;
    };
    // RX(a)|0> with Z0: E = cos a, dE/da = -sin a.
    const std::vector<Case> cases = {
        {"x", [](VariationalQuantumCircuit &c) { c << make_variational_rx(0, c.Param({0})); }, std::cos(x), -std::sin(x), 0},
        {"2x", [](VariationalQuantumCircuit &c) { c << make_variational_rx(0, 2.0 * c.Param({0})); }, std::cos(2 * x),
         -2 * std::sin(2 * x), 0},
        {"x + y", [](VariationalQuantumCircuit &c) { c << make_variational_rx(0, c.Param({0}) + c.Param({1})); },
         std::cos(x + y), -std::sin(x + y), -std::sin(x + y)},
        {"x * y", [](VariationalQuantumCircuit &c) { c << make_variational_rx(0, c.Param({0}) * c.Param({1})); },
         std::cos(x * y), -y * std::sin(x * y), -x * std::sin(x * y)},
        {"0.5x + 0.3", [](VariationalQuantumCircuit &c) { c << make_variational_rx(0, 0.5 * c.Param({0}) + 0.3); },
         std::cos(0.5 * x + 0.3), -0.5 * std::sin(0.5 * x + 0.3), 0},
        {"x in two gates", [](VariationalQuantumCircuit &c) {
             // RX(x) twice is RX(2x). The engine must add the contributions of both gates to
             // element 0.
             c << make_variational_rx(0, c.Param({0})) << make_variational_rx(0, c.Param({0}));
         }, std::cos(2 * x), -2 * std::sin(2 * x), 0},
        {"x, a fixed gate, y", [](VariationalQuantumCircuit &c) {
             // X commutes with RX and flips the sign of Z0, so the circuit acts as X RX(x + y) and
             // E = -cos(x + y).
             c << make_variational_rx(0, c.Param({0})) << pauli_x_gate(0) << make_variational_rx(0, c.Param({1}));
         }, -std::cos(x + y), std::sin(x + y), std::sin(x + y)},
        {"no variational gate", [x](VariationalQuantumCircuit &c) { c << rx_gate(0, x); }, std::cos(x), 0, 0},
    };
    const std::vector<double> values = {x, y};
    for (const Case &k : cases) {
        VariationalQuantumCircuit c;
        // Dims {2} for every case, so two values are always passed.
        c.set_Param({2});
        k.build(c);
        const auto r = c.get_gradients_and_expectation(values.data(), 2, Hamiltonian::from_terms({{"Z0", 1.0}}));
        EXPECT_NEAR(r.expectation_val(), k.e, 1e-12) << k.name;
        EXPECT_NEAR(r.at({0}), k.dx, 1e-12) << k.name;
        EXPECT_NEAR(r.at({1}), k.dy, 1e-12) << k.name;
        // The call also leaves its expectation stored in the Parameter.
        EXPECT_EQ(c.parameter()->get_expectation(), r.expectation_val()) << k.name;
    }
}

TEST(AdjointDiff, ResultsCarryTheParameterDims)
{
    const Ansatz ansatz = random_ansatz(3);
    const std::vector<double> x = random_values(3, 6);
    VariationalQuantumCircuit c = build_circuit(ansatz);
    const auto r = c.get_gradients(x.data(), x.size(), Hamiltonian(ansatz.hamiltonian));
    // Results keep the Parameter's shape rather than a flat length.
    EXPECT_EQ(r.dims(), (Dims{2, 3}));
    const std::vector<double> shift = shift_rule_gradient(ansatz, x);
    for (std::uint64_t i = 0; i < 2; ++i)
        for (std::uint64_t j = 0; j < 3; ++j)
            EXPECT_NEAR(r.at({i, j}), shift[i * 3 + j], 1e-10) << i << "," << j;
    EXPECT_EQ(r.at({1, 2}), r.gradients()[5]);
    EXPECT_NE(r.to_string(true).find("Parameter.at([1,2]):"), std::string::npos);
}

// ---- groups ----

TEST(AdjointDiff, GroupedCallsEqualStackedSingleCalls)
{
    const Ansatz ansatz = random_ansatz(5);
    const Hamiltonian h(ansatz.hamiltonian);
    // Three value sets of 6 laid end to end, 18 values in all.
    std::vector<double> sets;
    for (std::uint64_t g = 0; g < 3; ++g) {
        const std::vector<double> x = random_values(10 + g, 6);
        sets.insert(sets.end(), x.begin(), x.end());
    }
    for (unsigned limit : kBlockLimits) {
        VariationalQuantumCircuit c = build_circuit(ansatz);
        c.engine().set_max_block_qubits(limit);
        // A group count of 3 cuts the 18 values into three consecutive sets of 6.
        const auto grads = c.get_gradients(sets.data(), sets.size(), h, 3, ADJOINT_DIFF);
        const auto with_e = c.get_gradients_and_expectation(sets.data(), sets.size(), h, 3, ADJOINT_DIFF);
        ASSERT_EQ(grads.size(), 3u);
        ASSERT_EQ(with_e.size(), 3u);
        for (std::size_t g = 0; g < 3; ++g) {
            // The matching single call on slice g. Grouped results must equal it bit for bit.
            const auto single = c.get_gradients_and_expectation(sets.data() + 6 * g, 6, h);
            EXPECT_EQ(with_e.at(g).gradients(), single.gradients()) << g;
            EXPECT_EQ(with_e.at(g).expectation_val(), single.expectation_val()) << g;
            EXPECT_EQ(grads.at(g).gradients(), single.gradients()) << g;
            EXPECT_EQ(grads.at(g).dims(), (Dims{2, 3}));
        }
        // The Parameter stays bound to the last set.
        EXPECT_EQ(c.parameter()->data_at(5), sets[17]);
    }
    VariationalQuantumCircuit c = build_circuit(ansatz);
    // Zero groups with a null pointer and count 0 give an empty result rather than a refusal.
    EXPECT_EQ(c.get_gradients(nullptr, 0, h, 0, ADJOINT_DIFF).size(), 0u);
    EXPECT_EQ(c.get_gradients_and_expectation(nullptr, 0, h, 0, ADJOINT_DIFF).to_string(),
              "((gradient and expectation)):[]");
}

TEST(AdjointDiff, MembersOnTheFirstValueAloneEqualTheCountedForms)
{
    const Ansatz ansatz = random_ansatz(6);
    const Hamiltonian h(ansatz.hamiltonian);
    std::vector<double> sets;
    for (std::uint64_t g = 0; g < 2; ++g) {
        const std::vector<double> x = random_values(20 + g, 6);
        sets.insert(sets.end(), x.begin(), x.end());
    }
    VariationalQuantumCircuit c = build_circuit(ansatz);
    const double *first = sets.data();

    // Forms without a count read as many values as the Parameter holds: 6 here, 12 for two groups.
    const auto one = c.get_gradients(first, h, ADJOINT_DIFF);
    EXPECT_EQ(one.gradients(), c.get_gradients(first, 6, h).gradients());
    EXPECT_EQ(one.dims(), (Dims{2, 3}));
    EXPECT_EQ(c.compute_gradients(first, h).gradients(), one.gradients());
    const auto one_e = c.get_gradients_and_expectation(first, h);
    const auto counted_e = c.get_gradients_and_expectation(first, 6, h);
    EXPECT_EQ(one_e.gradients(), counted_e.gradients());
    EXPECT_EQ(one_e.expectation_val(), counted_e.expectation_val());
    EXPECT_EQ(c.compute_gradients_and_expectation(first, h).expectation_val(), counted_e.expectation_val());

    const auto groups = c.get_gradients(first, h, 2, ADJOINT_DIFF);
    const auto groups_e = c.get_gradients_and_expectation(first, h, 2);
    // 12 = 2 groups of 6, the count the uncounted grouped forms must infer.
    const auto counted_groups = c.compute_gradients_and_expectation(first, 12, h, 2);
    ASSERT_EQ(groups.size(), 2u);
    ASSERT_EQ(groups_e.size(), 2u);
    for (std::size_t g = 0; g < 2; ++g) {
        EXPECT_EQ(groups.at(g).gradients(), counted_groups.at(g).gradients()) << g;
        EXPECT_EQ(groups_e.at(g).gradients(), counted_groups.at(g).gradients()) << g;
        EXPECT_EQ(groups_e.at(g).expectation_val(), counted_groups.at(g).expectation_val()) << g;
    }
    EXPECT_EQ(c.compute_gradients(first, h, 2).at(1).gradients(), groups.at(1).gradients());
    EXPECT_EQ(c.get_gradients(nullptr, h, 0).size(), 0u);
    EXPECT_EQ(c.get_gradients_and_expectation(nullptr, h, 0).size(), 0u);
    // The split of each call is kept in the engine: one block per variational gate.
    EXPECT_EQ(c.engine().blocks().size(), static_cast<std::size_t>(std::count_if(
                                              ansatz.gates.begin(), ansatz.gates.end(),
                                              [](const GateRecipe &g) { return g.rotation; })));
}

TEST(AdjointDiff, EachRunReadsTheOperatorItIsGiven)
{
    // One split, runs with different operators, and one operator changed in place
    // between runs: every run uses the terms it is given.
    VariationalQuantumCircuit c;
    c.set_Param({1});
    c << make_variational_rx(0, c.Param({0})) << h_gate(1);
    AdjointDiffEngine &engine = c.engine();
    // Running before split_parameterised_blocks is refused with logic_error.
    EXPECT_THROW(engine.run_adjoint_diff(Hamiltonian(), false), std::logic_error);
    const double x = 0.7;
    // Split once. Every later run reuses this split with whatever operator it is given.
    engine.split_parameterised_blocks();
    Hamiltonian h = Hamiltonian::from_terms({{"Z0", 1.0}});
    const auto run = [&](const Hamiltonian &op) {
        // The value is rebound before each run, since run_adjoint_diff reads the bound Parameter.
        c.parameter()->bind_data(&x);
        engine.run_adjoint_diff(op, true);
        // The run writes its expectation and gradients into the Parameter. This lambda reads them
        // from there.
        return std::make_pair(c.parameter()->get_expectation(), c.parameter()->get_gradients()[0]);
    };
    const auto [e1, g1] = run(h);
    EXPECT_NEAR(e1, std::cos(x), 1e-14);
    EXPECT_NEAR(g1, -std::sin(x), 1e-14);
    // H|0> on qubit 1 has <X1> = 1, so E = 0.5 with no dependence on x.
    const auto [e2, g2] = run(Hamiltonian::from_terms({{"X1", 0.5}}));
    EXPECT_NEAR(e2, 0.5, 1e-14);
    EXPECT_NEAR(g2, 0.0, 1e-14);
    // Changes the coefficient inside h itself. The next run must see 2.0, not a value kept from
    // the first run.
    h.pauli_operator().terms().begin()->second.coef = 2.0;
    const auto [e3, g3] = run(h);
    EXPECT_NEAR(e3, 2 * std::cos(x), 1e-14);
    EXPECT_NEAR(g3, -2 * std::sin(x), 1e-14);
}

TEST(AdjointDiff, IdentityLettersMayNameQubitsBeyondTheCircuit)
{
    // A 2-qubit ansatz: {"I5": 1} is the identity term, {"Z0 I5": 1} is Z0.
    const double x = 0.83, y = -0.41;
    // Two elements: x for the RX on qubit 0 and y for the RY on qubit 1 after the CNOT.
    const std::vector<double> values = {x, y};
    const auto build = [](VariationalQuantumCircuit &c) {
        c.set_Param({2});
        c << make_variational_rx(0, c.Param({0})) << cnot_gate(0, 1) << make_variational_ry(1, c.Param({1}));
    };
    const struct {
        std::vector<std::pair<std::string, double>> idle, plain;
        double e, dx, dy; // the oracle: <Z0> = cos x, <X1> = ... (see below)
    } cases[] = {
        {{{"I5", 1.0}}, {{"", 1.0}}, 1.0, 0.0, 0.0},
        {{{"Z0 I5", 1.0}}, {{"Z0", 1.0}}, std::cos(x), -std::sin(x), 0.0},
        // Z1 after RY(y) on the CNOT's target: <Z1> = cos x cos y.
        {{{"I3 Z1 I7", 2.0}, {"I40", -0.5}}, {{"Z1", 2.0}, {"", -0.5}}, 2 * std::cos(x) * std::cos(y) - 0.5,
         -2 * std::sin(x) * std::cos(y), -2 * std::cos(x) * std::sin(y)},
    };
    for (const auto &k : cases) {
        VariationalQuantumCircuit c;
        build(c);
        const Hamiltonian idle = Hamiltonian::from_terms(k.idle), plain = Hamiltonian::from_terms(k.plain);
        const auto r = c.get_gradients_and_expectation(values.data(), 2, idle);
        EXPECT_NEAR(r.expectation_val(), k.e, 1e-12) << k.idle[0].first;
        EXPECT_NEAR(r.at({0}), k.dx, 1e-12) << k.idle[0].first;
        EXPECT_NEAR(r.at({1}), k.dy, 1e-12) << k.idle[0].first;
        const auto q = c.get_gradients_and_expectation(values.data(), 2, plain);
        EXPECT_EQ(r.gradients(), q.gradients()) << k.idle[0].first;
        EXPECT_EQ(r.expectation_val(), q.expectation_val()) << k.idle[0].first;
        // The grouped form with one group must give the same gradients as well.
        EXPECT_EQ(c.get_gradients(values.data(), idle, 1).at(0).gradients(), q.gradients());
    }
    // A letter that acts beyond the circuit stays refused, whatever I letters stand beside it.
    VariationalQuantumCircuit c;
    build(c);
    // A non-identity letter on qubit 2 is refused even with I9 beside it. The text is compared in
    // full.
    try {
        c.get_gradients(values.data(), 2, Hamiltonian::from_terms({{"I9 X2", 1.0}}));
        ADD_FAILURE() << "X2 beyond the circuit was accepted";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()), "AdjointDiffEngine: the Hamiltonian names qubit 2, but the circuit has 2 qubits.");
    }
}

TEST(AdjointDiff, AnglesBeyondAGatesCountAreIgnored)
{
    // RX given an extra expression and number differentiates as RX on its first angle alone.
    const std::vector<double> values = {0.6, 1.7};
    // Both circuits have dims {2}, so two values bind in each and element 1 is present but unused
    // by plain.
    VariationalQuantumCircuit extra, plain;
    for (VariationalQuantumCircuit *c : {&extra, &plain})
        c->set_Param({2});
    // An RX given three angles: element 0, element 1 and 0.5. Only the first counts, so element
    // 1's gradient must be exactly 0.
    extra << h_gate(1)
          << VariationalQuantumGate(rx_gate(0, 0), {MutableParam(extra.Param({0}).node()),
                                                   MutableParam(extra.Param({1}).node()), MutableParam(0.5)},
                                    RX_GATE);
    plain << h_gate(1) << make_variational_rx(0, plain.Param({0}));
    // H puts qubit 1 in |+>, so <X1> = 1 and E = cos 0.6.
    const Hamiltonian h = Hamiltonian::from_terms({{"Z0 X1", 1.0}});
    const auto a = extra.get_gradients_and_expectation(values.data(), 2, h);
    const auto b = plain.get_gradients_and_expectation(values.data(), 2, h);
    EXPECT_EQ(a.gradients(), b.gradients());
    EXPECT_EQ(a.expectation_val(), b.expectation_val());
    EXPECT_NEAR(a.at({0}), -std::sin(0.6), 1e-12);
    EXPECT_EQ(a.at({1}), 0.0);
}

// ---- refusals ----

/// Expects `call` to throw exactly `Exception` whose text starts with `prefix`.
template <class Exception>
void expect_refusal(const std::function<void()> &call, const std::string &prefix, const std::string &what)
{
    // Any std::exception is caught. typeid of the caught reference is its dynamic type, so a
    // derived exception type fails the check. Only the prefix of the message is compared.
    try {
        call();
        ADD_FAILURE() << what << ": no exception";
    } catch (const std::exception &e) {
        EXPECT_EQ(typeid(e), typeid(Exception)) << what << ": " << typeid(e).name() << " " << e.what();
        EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << what;
    }
}

TEST(AdjointDiff, RefusalsComeBeforeAnySimulation)
{
    using Build = std::function<void(VariationalQuantumCircuit &)>;
    const auto rotations_after = [](VariationalQuantumCircuit &c) {
        // Rotations after the refused gate: a sweep from the end would have
        // credited them before meeting it.
        c << h_gate(0) << make_variational_rx(0, c.Param({0})) << make_variational_ry(1, c.Param({1}));
    };
    struct Case {
        const char *name;
        Build build;
        std::string observable;
        std::function<void(const std::function<void()> &, const std::string &)> expect;
    };
    // Builds an expectation of runtime_error with the given message prefix.
    const auto runtime = [](const std::string &prefix) {
        return [prefix](const std::function<void()> &call, const std::string &what) {
            expect_refusal<std::runtime_error>(call, prefix, what);
        };
    };
    const std::vector<Case> cases = {
        {"U3", [&](VariationalQuantumCircuit &c) {
             const auto e = c.Param({0}).node();
             c << VariationalQuantumGate(u3_gate(0, 0, 0, 0), {MutableParam(e), MutableParam(e), MutableParam(e)}, U3_GATE);
             rotations_after(c);
         }, "Z0", runtime("Cannot implement gradient for GateType:U3")},
        {"RPHI", [&](VariationalQuantumCircuit &c) {
             const auto e = c.Param({0}).node();
             c << VariationalQuantumGate(rphi_gate(0, 0, 0), {MutableParam(e), MutableParam(0.2)}, RPHI_GATE);
             rotations_after(c);
         }, "Z0", runtime("Cannot implement gradient for GateType:RPHI")},
        {"a type without a name", [&](VariationalQuantumCircuit &c) {
             // Type 40 has no name here. The lookup throws out_of_range with the map's own text.
             c << variational(rx_gate(0, 0), c.Param({0}), 40);
             rotations_after(c);
         }, "Z0", [](const std::function<void()> &call, const std::string &what) {
             expect_refusal<std::out_of_range>(call, "invalid map<K, T> key", what);
         }},
        {"the RX rule on a P gate", [&](VariationalQuantumCircuit &c) {
             c << variational(p_gate(0, 0), c.Param({0}), RX_GATE);
             rotations_after(c);
         }, "Z0", runtime("AdjointDiffEngine: a variational gate of type RX holds a P gate")},
        {"a number as first angle", [&](VariationalQuantumCircuit &c) {
             rotations_after(c);
             const auto e = c.Param({1}).node();
             c << VariationalQuantumGate(u3_gate(0, 0, 0, 0), {MutableParam(0.4), MutableParam(e), MutableParam(e)},
                                         U3_GATE);
         }, "Z0", [](const std::function<void()> &call, const std::string &what) {
             expect_refusal<std::bad_variant_access>(call, "bad variant access", what);
         }},
        {"a projector", [&](VariationalQuantumCircuit &c) {
             rotations_after(c);
             c << gate_implementation.implement(P0_GATE, {1}, {}, {});
         }, "Z0", runtime("AdjointDiffEngine: the P0 gate is not unitary")},
        {"a matrix that is not unitary", [&](VariationalQuantumCircuit &c) {
             rotations_after(c);
             c << matrix_gate({1}, QMatrixXcd::Identity(2, 2) * 1.5);
         }, "Z0", runtime("AdjointDiffEngine: an ORACLE gate whose matrix is not unitary")},
        {"the Hamiltonian beyond the circuit", rotations_after, "Z0 X2",
         runtime("AdjointDiffEngine: the Hamiltonian names qubit 2, but the circuit has 2 qubits.")},
    };
    for (const Case &k : cases) {
        // Each case is run through both get_gradients and get_gradients_and_expectation.
        for (int with_expectation = 0; with_expectation < 2; ++with_expectation) {
            VariationalQuantumCircuit c;
            c.set_Param({2});
            k.build(c);
            const std::vector<double> x = {0.4, 0.9};
            const Hamiltonian h = Hamiltonian::from_terms({{k.observable, 1.0}});
            k.expect([&] {
                if (with_expectation)
                    c.get_gradients_and_expectation(x.data(), 2, h);
                else
                    c.get_gradients(x.data(), 2, h);
            }, k.name);
            // After a refusal the Parameter still holds zero gradients and expectation, so nothing
            // was written before the throw.
            EXPECT_EQ(c.parameter()->get_gradients(), (std::vector<double>{0.0, 0.0})) << k.name;
            EXPECT_EQ(c.parameter()->get_expectation(), 0.0) << k.name;
        }
    }
    // A term on an unused qubit below the circuit's count is fine: qubit 1 stays |0>.
    VariationalQuantumCircuit c;
    c.set_Param({1});
    // X on qubit 2 gives the circuit three qubits. Qubit 1 stays |0>, so <Z0 Z1 Z2> = cos x * 1 *
    // (-1).
    c << make_variational_rx(0, c.Param({0})) << pauli_x_gate(2);
    const double x = 0.7;
    const auto r = c.get_gradients_and_expectation(&x, 1, Hamiltonian::from_terms({{"Z0 Z1 Z2", 1.0}}));
    EXPECT_NEAR(r.expectation_val(), -std::cos(x), 1e-12);
    EXPECT_NEAR(r.gradients()[0], std::sin(x), 1e-12);
}

TEST(AdjointDiff, ParameterCountsAreChecked)
{
    const std::string gradients_text =
        "Brantle.get_gradients : total of params should be same with total of parameter which self used.";
    const std::string with_e_text = "Brantle.get_gradients_and_expectation : total of params should be same with "
                                    "total of parameter which self used.";
    VariationalQuantumCircuit c;
    // Three elements per set. One set needs exactly 3 values and two groups need 6.
    c.set_Param({3});
    c << make_variational_rx(0, c.Param({0}));
    const Hamiltonian h = Hamiltonian::from_terms({{"Z0", 1.0}});
    const std::vector<double> x(7, 0.1);
    // 2^63 groups of 3 elements exceed 64 bits, and that case must be refused too.
    const std::uint64_t huge = std::uint64_t{1} << 63;
    struct Case {
        const char *name;
        std::function<void()> call;
        const std::string &text;
    };
    const std::vector<Case> cases = {
        {"one set, too few", [&] { c.get_gradients(x.data(), 2, h); }, gradients_text},
        {"one set, too many", [&] { c.get_gradients(x.data(), 4, h); }, gradients_text},
        {"one set with E, too few", [&] { c.get_gradients_and_expectation(x.data(), 2, h); }, with_e_text},
        {"groups, one short", [&] { c.get_gradients(x.data(), 5, h, 2); }, gradients_text},
        {"groups, overflowing", [&] { c.get_gradients(x.data(), 0, h, huge); }, gradients_text},
        {"groups with E, one over", [&] { c.get_gradients_and_expectation(x.data(), 7, h, 2); }, with_e_text},
    };
    for (const Case &k : cases) {
        expect_refusal<std::runtime_error>(k.call, k.text, k.name);
        // A refused count leaves the Parameter unbound.
        EXPECT_FALSE(c.parameter()->is_bound()) << k.name;
    }
    // Exactly 6 values in 2 groups are accepted.
    EXPECT_EQ(c.get_gradients(x.data(), 6, h, 2).size(), 2u);

    // Without dims the binding refuses, before anything runs.
    VariationalQuantumCircuit bare;
    // Without set_Param there are no dims, and the binding refuses before any count check runs.
    expect_refusal<std::runtime_error>([&] { bare.get_gradients(x.data(), 0, h); },
                                       "NdArray: Before bind data,should set dims first", "no dims");
}

TEST(AdjointDiff, ComplexCoefficientsCountByTheirRealPart)
{
    const Ansatz ansatz = random_ansatz(7);
    const std::vector<double> x = random_values(7, 6);
    PauliOperator complex_op;
    // Grows by 0.37i per term, so each term gets a different imaginary part added to its real
    // coefficient.
    Complex imaginary(0.0, 0.0);
    for (const auto &entry : ansatz.hamiltonian.terms()) {
        imaginary += Complex(0.0, 0.37);
        complex_op.add_term(PauliTerm(entry.second.paulis, entry.second.coef + imaginary));
    }
    // A purely imaginary term. By the real-part rule it adds nothing to E or the gradients.
    complex_op.add_term(PauliTerm::parse("X0 Y1", Complex(0.0, 2.5))); // no real part at all
    VariationalQuantumCircuit c = build_circuit(ansatz);
    const auto real_part = c.get_gradients_and_expectation(x.data(), 6, Hamiltonian(ansatz.hamiltonian));
    const auto complex = c.get_gradients_and_expectation(x.data(), 6, Hamiltonian(complex_op));
    EXPECT_NEAR(complex.expectation_val(), real_part.expectation_val(), 1e-13);
    expect_near_all(complex.gradients(), real_part.gradients(), 1e-13, "complex coefficients");
    // The simulator must agree on the complex operator too, so both routes read coefficients the
    // same way.
    EXPECT_NEAR(complex.expectation_val(), expval_pauli_operator_on_prog(
        [&] { c.parameter()->bind_data(x.data()); QCircuit q; c.get_template()->to_circuit(q, false); return QProg(q); }(),
        complex_op, 1, NoiseModel(), 1, "CPU"), 1e-12);
}

// ---- states of many blocks ----

/// n qubits, `layers` layers of RY and RZ on every qubit and a CNOT ladder; H
/// with a ZZ and an X term per qubit.
struct Layered {
    VariationalQuantumCircuit circuit;
    Hamiltonian hamiltonian;
    std::vector<double> values;
};

Layered layered_ansatz(std::uint64_t n, std::uint64_t layers)
{
    Layered l;
    // Shape {layers, n, 2}: one RY and one RZ element per qubit per layer.
    l.circuit.set_Param({layers, n, 2});
    for (std::uint64_t layer = 0; layer < layers; ++layer) {
        for (std::uint64_t q = 0; q < n; ++q) {
            l.circuit << make_variational_ry(q, l.circuit.Param({layer, q, 0}));
            l.circuit << make_variational_rz(q, l.circuit.Param({layer, q, 1}));
        }
        for (std::uint64_t q = 0; q + 1 < n; ++q)
            l.circuit << cnot_gate(q, q + 1);
    }
    PauliOperator op;
    for (std::uint64_t q = 0; q < n; ++q) {
        // ZZ around a ring. (q + 1) % n pairs the last qubit with qubit 0.
        op.add_term("Z" + std::to_string(q) + " Z" + std::to_string((q + 1) % n), 0.5);
        op.add_term("X" + std::to_string(q), -0.3);
    }
    l.hamiltonian = Hamiltonian(op);
    // Sized by the Parameter's element total, seeded with n.
    l.values = random_values(n, l.circuit.mutable_parameter_total());
    return l;
}

TEST(AdjointDiff, ThreadCountsNeitherChangeNorAreChangedByResults)
{
    // 14 qubits: 16 blocks of 10 qubits, shared between threads.
    Layered l = layered_ansatz(14, 2);
    // The process-wide OpenMP maximum, which the calls below must leave unchanged.
    const int before = omp_get_max_threads();
    const auto first = l.circuit.get_gradients_and_expectation(l.values.data(), l.values.size(), l.hamiltonian);
    EXPECT_GT(l.circuit.engine().pass_count(), 1u);
    EXPECT_EQ(omp_get_max_threads(), before);
    const auto again = l.circuit.get_gradients_and_expectation(l.values.data(), l.values.size(), l.hamiltonian);
    EXPECT_EQ(omp_get_max_threads(), before);
    // A second run with the same inputs must repeat the first bit for bit.
    EXPECT_EQ(again.gradients(), first.gradients());
    EXPECT_EQ(again.expectation_val(), first.expectation_val());

    // Sums are taken over fixed slices: the same numbers on one thread or several.
    omp_set_num_threads(before >= 4 ? 2 : 4);
    const auto other = l.circuit.get_gradients_and_expectation(l.values.data(), l.values.size(), l.hamiltonian);
    // Restored immediately after the call, before the comparisons, so later tests run with the
    // original maximum.
    omp_set_num_threads(before);
    EXPECT_EQ(other.gradients(), first.gradients());
    EXPECT_EQ(other.expectation_val(), first.expectation_val());

    // And the same, to rounding, as on the whole state in one pass.
    l.circuit.engine().set_max_block_qubits(14);
    const auto whole = l.circuit.get_gradients_and_expectation(l.values.data(), l.values.size(), l.hamiltonian);
    EXPECT_EQ(l.circuit.engine().pass_count(), 1u);
    EXPECT_NEAR(whole.expectation_val(), first.expectation_val(), 1e-12);
    expect_near_all(whole.gradients(), first.gradients(), 1e-12, "whole state vs blocks");
}

TEST(AdjointDiff, LargeStatesMatchTheReference)
{
    // 18 qubits, where programs run by the simulator are fused into blocks: the
    // sweep applies its own gates exactly, fusing nothing, and its two states
    // stay consistent.
    const std::uint64_t n = 18;
    Ansatz a;
    a.qubits = n;
    a.dims = {3};
    // The rule follows the control count as in random_ansatz. The second element is (e + 1) % 3,
    // so the product angle for e = 2 uses elements 2 and 0.
    auto rot = [](int axis, Qubits targets, Qubits controls, AngleKind kind, std::size_t e, bool dagger = false) {
        GateRecipe g;
        g.rotation = true;
        g.axis = axis;
        g.targets = std::move(targets);
        g.controls = std::move(controls);
        g.rule = (g.controls.size() == 1 ? CRX_DERIVATIVE_GATE : RX_GATE) + axis;
        g.angle = {kind, e, (e + 1) % 3};
        g.dagger = dagger;
        return g;
    };
    auto fixed = [](Fixed f, Qubits targets) {
        GateRecipe g;
        g.fixed = f;
        g.targets = std::move(targets);
        return g;
    };
    // Gates span qubits 0 to 17, far apart, so blocks of 6 qubits must gather qubits from across
    // the state.
    a.gates = {fixed(Fixed::h, {17}), rot(1, {0}, {}, AngleKind::variable, 0), fixed(Fixed::cnot, {17, 3}),
               rot(0, {9}, {17}, AngleKind::twice, 1), fixed(Fixed::swap, {3, 12}),
               rot(2, {12}, {}, AngleKind::product, 2, true)};
    a.gates.push_back(fixed(Fixed::cnot, {0, 16}));
    a.hamiltonian = PauliOperator::from_terms({{"Z12 Z3", 0.8}, {"X16", -0.5}, {"Y9 Z17", 0.6}, {"Z0", 0.3}});
    const std::vector<double> x = {0.7, -0.4, 1.2};
    VariationalQuantumCircuit c = build_circuit(a);
    // Blocks of 6 qubits on 18 force several passes.
    c.engine().set_max_block_qubits(6); // several passes over gathered blocks
    // The library's fusion counter is read before and after the call. An unchanged count means the
    // engine's sweep fused nothing.
    const std::uint64_t fused = large_program_fusion_count();
    const auto r = c.get_gradients_and_expectation(x.data(), x.size(), Hamiltonian(a.hamiltonian));
    EXPECT_EQ(large_program_fusion_count(), fused);
    EXPECT_GT(c.engine().pass_count(), 1u);
    // The dense reference simulates all 2^18 amplitudes here.
    EXPECT_NEAR(r.expectation_val(), reference_energy(a, x), 1e-10);
    expect_near_all(r.gradients(), shift_rule_gradient(a, x), 1e-10, "18 qubits");
}

} // namespace
