// Gate fusion (QProg::collect_nq_blocks): the fused program must compute what the
// original computes. The reference is a dense unitary over all qubits, built here
// from each gate's QGate::matrix(true) embedded on its qubits, compared segment by
// segment between the nodes that are not fused (measurements, Kraus channels,
// projector gates), which must come out unchanged and in the same order.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "Core/QuantumCircuit/GateFusion.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"

namespace {

using namespace Hexlume;

// Checks QProg::collect_nq_blocks, which fuses the unitary gates of a program into U4 gates on one
// qubit and ORACLE gates on a few ascending qubits. segments_of cuts both the original and the
// fused program at every node that is not fused. expect_same_computation demands the same cuts in
// the same order, and unitary_of builds each stretch between cuts as a dense unitary by
// left_apply, so equal stretches mean equal computations. Small hand-built programs fix the exact
// blocks, and RandomProgram produces seeded programs mixing gates, measurements, projectors,
// barriers, Kraus channels and nested circuits. Further tests cover errors, block_to_gate,
// get_circuit_state, and compute_gate_layers against a layering by repeated passes.
constexpr double kPi = 3.14159265358979323846;
// The largest entry-wise difference allowed between two dense unitaries.
constexpr double kTolerance = 1e-10;

// ---------------------------------------------------------------------------
// Dense reference

// Row-major, so that the rows one gate mixes are contiguous.
using DenseUnitary = Eigen::Matrix<qcomplex_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

/// u <- (I (x) m) u on all qubits of u, where index bit i of `m` belongs to the
/// i-th smallest of `qubits` and the identity acts on every other qubit.
void left_apply(DenseUnitary &u, const QMatrixXcd &m, Qubits qubits)
{
    // Sorting the local copy gives bit i of m to the i-th smallest qubit, whatever order the gate
    // lists them in.
    std::sort(qubits.begin(), qubits.end());
    const std::size_t k = qubits.size();
    const Eigen::Index local_dim = Eigen::Index{1} << k;
    // An ASSERT in a void function returns early on failure, so a matrix of the wrong size never
    // touches u.
    ASSERT_EQ(m.rows(), local_dim);
    ASSERT_EQ(m.cols(), local_dim);
    // offset[l] spreads the bits of local index l onto the global qubits, and mask holds all of
    // them. Example with qubits {1, 3}: offset is {0, 2, 8, 10} and mask is 10.
    std::vector<Eigen::Index> offset(static_cast<std::size_t>(local_dim), 0);
    Eigen::Index mask = 0;
    for (std::size_t i = 0; i < k; ++i)
        mask |= Eigen::Index{1} << qubits[i];
    for (Eigen::Index l = 0; l < local_dim; ++l)
        for (std::size_t i = 0; i < k; ++i)
            if ((l >> i) & 1)
                offset[static_cast<std::size_t>(l)] |= Eigen::Index{1} << qubits[i];
    DenseUnitary mixed(local_dim, u.cols());
    // Each row index with none of the mask bits set names one group of local_dim rows that m mixes
    // among themselves; every row of u belongs to exactly one such group.
    for (Eigen::Index base = 0; base < u.rows(); ++base) {
        if (base & mask)
            continue;
        // Row by row: a general product would start a thread team for every group.
        for (Eigen::Index r = 0; r < local_dim; ++r) {
            // All new rows go to mixed first, because writing them straight into u would feed
            // already mixed rows into the rows computed after them.
            mixed.row(r) = m(r, 0) * u.row(base | offset[0]);
            for (Eigen::Index l = 1; l < local_dim; ++l)
                mixed.row(r) += m(r, l) * u.row(base | offset[static_cast<std::size_t>(l)]);
        }
        for (Eigen::Index l = 0; l < local_dim; ++l)
            u.row(base | offset[static_cast<std::size_t>(l)]) = mixed.row(l);
    }
}

// Gate types at or above BARRIER_GATE, except MEASURE_GATE, are left out of the segments
// altogether; the barrier case below expects them gone from the fused program too.
bool is_dropped(const QGate &gate) { return gate.gate_type() >= BARRIER_GATE && gate.gate_type() != MEASURE_GATE; }

/// Gates that are not unitary operators on distinct qubits and so are never fused.
bool is_kept_in_place(const QGate &gate)
{
    const int t = gate.gate_type();
    const Qubits qs = gate.all_qubits();
    // Projector gates, MEASURE_GATE and any two-qubit gate whose two qubits coincide become
    // separators; every other gate counts as unitary.
    return t == P0_GATE || t == P1_GATE || t == P00_GATE || t == P11_GATE || t == MEASURE_GATE ||
           (qs.size() == 2 && qs[0] == qs[1]);
}

// The gate name followed by all its qubits, the form the expected listings use, for example
// "ORACLE 0 1".
std::string describe(const QGate &gate)
{
    std::ostringstream text;
    text << gate.name();
    for (qsize_t q : gate.all_qubits())
        text << ' ' << q;
    if (gate.is_dagger())
        text << " dagger";
    return text.str();
}

/// A node that is not fused, in enough detail to tell it was copied unchanged.
std::string describe(const QProgNode &node)
{
    std::ostringstream text;
    // Full double precision, so a parameter or Kraus entry changed even in its last digit makes
    // the descriptions differ.
    text.precision(17);
    switch (node.index()) {
    case QProgNode::GATE: {
        const QGate &gate = std::get<QProgNode::GATE>(node);
        text << describe(gate) << " controls " << gate.control_qubits().size();
        for (double p : gate.parameters())
            text << ' ' << p;
        break;
    }
    case QProgNode::MEASURE: {
        const QMeasure &m = std::get<QProgNode::MEASURE>(node);
        text << "measure " << m.qubit() << " -> " << m.cbit().index;
        break;
    }
    case QProgNode::KARUS: {
        const QKarus &k = std::get<QProgNode::KARUS>(node);
        text << "kraus";
        for (qsize_t q : k.get_qubits())
            text << ' ' << q;
        for (const auto &op : k.get_matrices())
            for (const auto &z : op)
                text << ' ' << z;
        break;
    }
    // Other node kinds are told apart only by their variant index.
    default:
        text << "node " << node.index();
    }
    return text.str();
}

/// The program cut at every node that is not fused: those nodes, and the unitary
/// gates between each two of them.
struct Segments {
    std::vector<std::string> separators;
    std::vector<std::vector<QGate>> gates; // one list more than separators
};

// Starts with one empty stretch. Unitary gates go into the current stretch, dropped gates vanish,
// and any other node becomes a separator that opens a new stretch. Example: H 0, a measurement, X
// 1 gives one separator and the stretches {H 0} and {X 1}.
Segments segments_of(const std::vector<QProgNode> &nodes)
{
    Segments s;
    s.gates.emplace_back();
    for (const QProgNode &node : nodes) {
        if (node.index() == QProgNode::GATE) {
            const QGate &gate = std::get<QProgNode::GATE>(node);
            if (is_dropped(gate))
                continue;
            if (!is_kept_in_place(gate)) {
                s.gates.back().push_back(gate);
                continue;
            }
        }
        s.separators.push_back(describe(node));
        s.gates.emplace_back();
    }
    return s;
}

// Gates are applied from the left in program order, so the result is g_k ... g_1 on 2^n basis
// states.
DenseUnitary unitary_of(const std::vector<QGate> &gates, qsize_t n)
{
    const Eigen::Index dim = Eigen::Index{1} << n;
    DenseUnitary u = DenseUnitary::Identity(dim, dim);
    for (const QGate &gate : gates)
        left_apply(u, gate.matrix(true), gate.all_qubits());
    return u;
}

/// The fused program computes what the original does: the same unfused nodes in
/// the same order, and between them the same unitary; every fused gate is a U4 on
/// one qubit or an ORACLE on 2 .. max(N, 2) ascending qubits.
void expect_same_computation(const QProg &original, const QProg &fused, qsize_t n, int max_qubits)
{
    // The original is read through operations() and the fused program through nodes(); both then
    // go through the same segmentation.
    const Segments expected = segments_of(original.operations());
    const Segments actual = segments_of(fused.nodes());
    ASSERT_EQ(actual.separators, expected.separators);
    ASSERT_EQ(actual.gates.size(), expected.gates.size());
    for (std::size_t i = 0; i < expected.gates.size(); ++i) {
        // Two empty stretches need no 2^n dense identity; an empty stretch against a non-empty one
        // is still compared.
        if (actual.gates[i].empty() && expected.gates[i].empty())
            continue;
        const double deviation =
            (unitary_of(actual.gates[i], n) - unitary_of(expected.gates[i], n)).cwiseAbs().maxCoeff();
        EXPECT_LE(deviation, kTolerance) << "segment " << i;
    }
    // With N = 1 a fused ORACLE may still span two qubits, so the width limit never drops below 2.
    const std::size_t width_limit = static_cast<std::size_t>(std::max(max_qubits, 2));
    for (const auto &segment : actual.gates)
        for (const QGate &gate : segment) {
            const Qubits qs = gate.all_qubits();
            if (gate.gate_type() == U4_GATE) {
                EXPECT_EQ(qs.size(), 1u);
            } else {
                EXPECT_EQ(gate.gate_type(), ORACLE_GATE) << describe(gate);
                EXPECT_GE(qs.size(), 2u);
                EXPECT_LE(qs.size(), width_limit);
                // Sorted with no adjacent repeat means strictly ascending qubits.
                EXPECT_TRUE(std::is_sorted(qs.begin(), qs.end()) &&
                            std::adjacent_find(qs.begin(), qs.end()) == qs.end())
                    << describe(gate);
            }
        }
}

// Measurement nodes are listed by their qubit only, so the expected listings need not name the
// classical bit.
std::vector<std::string> listing(const QProg &prog)
{
    std::vector<std::string> lines;
    for (const QProgNode &node : prog.nodes()) {
        if (node.index() == QProgNode::GATE)
            lines.push_back(describe(std::get<QProgNode::GATE>(node)));
        else if (node.index() == QProgNode::MEASURE)
            lines.push_back("measure " + std::to_string(std::get<QProgNode::MEASURE>(node).qubit()));
        else
            lines.push_back(describe(node));
    }
    return lines;
}

// A gate with no controls, made by the same factory the library uses.
QGate gate(int type, Qubits targets, std::vector<double> parameters = {})
{
    return gate_implementation.implement(type, std::move(targets), {}, std::move(parameters));
}

QProg program_of(std::initializer_list<QGate> gates)
{
    QProg prog;
    for (const QGate &g : gates)
        prog << g;
    return prog;
}

// ---------------------------------------------------------------------------
// Small programs with a known block structure

struct FusionCase {
    const char *name;
    std::function<QProg()> build;
    int max_qubits;
    std::vector<std::string> expected; // the fused program's nodes
    bool any_order;                    // the blocks are disjoint, so either order is right
};

TEST(GateFusion, SmallProgramsFuseIntoTheExpectedBlocks)
{
    // In the cnot chain with N = 4, CNOTs on 0..3 fill one four-qubit block; CNOT 3 4 would make
    // five qubits, so it opens the block that CNOT 4 5 extends to 3, 4, 5.
    const std::vector<FusionCase> cases = {
        {"hadamards then cnot", [] { return program_of({h_gate(0), h_gate(1), cnot_gate(0, 1)}); }, 4,
         {"ORACLE 0 1"}, false},
        {"three one-qubit gates", [] { return program_of({h_gate(0), t_gate(0), rx_gate(0, 0.3)}); }, 4,
         {"U4 0"}, false},
        {"cnot chain",
         [] {
             return program_of({cnot_gate(0, 1), cnot_gate(1, 2), cnot_gate(2, 3), cnot_gate(3, 4), cnot_gate(4, 5)});
         },
         4, {"ORACLE 0 1 2 3", "ORACLE 3 4 5"}, false},
        {"pairs then a bridge",
         [] { return program_of({cnot_gate(0, 1), cnot_gate(2, 3), cnot_gate(4, 5), cnot_gate(1, 2)}); }, 4,
         {"ORACLE 0 1 2 3", "ORACLE 4 5"}, true},
        {"barrier is dropped",
         [] { return program_of({h_gate(0), QGate(BARRIER_GATE, {0, 1, 2}, {}), h_gate(1)}); }, 4,
         {"ORACLE 0 1"}, false},
        {"measurement between gates keeps its place",
         [] {
             QProg p = program_of({h_gate(0), cnot_gate(0, 1)});
             p << QMeasure(0, 0) << pauli_x_gate(1) << QMeasure(1, 1);
             return p;
         },
         4, {"ORACLE 0 1", "measure 0", "U4 1", "measure 1"}, false},
        {"program without gates",
         [] {
             QProg p;
             p << QMeasure(1, 0) << QMeasure(0, 1);
             return p;
         },
         4, {"measure 1", "measure 0"}, false},
        // CNOT(1, 4) follows the full block {0, 1, 2, 3} on qubit 1 and the later block
        // {3, 4} on qubit 4; it joins the later one.
        {"joining the later of two predecessor blocks",
         [] { return program_of({cnot_gate(0, 1), cnot_gate(2, 3), cnot_gate(3, 4), cnot_gate(1, 4)}); }, 4,
         {"ORACLE 0 1 2 3", "ORACLE 1 3 4"}, false},
        // The last CNOT depends on the full block {1, 2, 5, 6}; the block {2, 3} of the gate
        // before it in its layer was opened earlier and feeds that block, so joining it
        // would make the two blocks wait for each other.
        {"no joining a block older than a predecessor's",
         [] {
             return program_of({cnot_gate(0, 1), h_gate(4), cnot_gate(2, 3), cnot_gate(1, 2), cnot_gate(2, 5),
                                cnot_gate(5, 6), h_gate(3), h_gate(3), h_gate(3), h_gate(3), cnot_gate(5, 7)});
         },
         4, {"ORACLE 0 1 4", "ORACLE 2 3", "ORACLE 1 2 5 6", "ORACLE 5 7"}, false},
        {"blocks of at most two qubits",
         [] { return program_of({h_gate(0), h_gate(1), h_gate(2), cnot_gate(0, 1), cnot_gate(1, 2)}); }, 2,
         {"ORACLE 0 1", "U4 2", "ORACLE 1 2"}, false},
    };
    for (const FusionCase &c : cases) {
        SCOPED_TRACE(c.name);
        const QProg original = c.build();
        const QProg fused = QProg::collect_nq_blocks(original, c.max_qubits);
        // When the blocks are disjoint, the listings are compared sorted, so either order passes.
        std::vector<std::string> actual = listing(fused), expected = c.expected;
        if (c.any_order) {
            std::sort(actual.begin(), actual.end());
            std::sort(expected.begin(), expected.end());
        }
        EXPECT_EQ(actual, expected);
        // At least one qubit, so a qubit count of zero still gets a 1x1 dense unitary.
        expect_same_computation(original, fused, std::max<qsize_t>(original.qubits_num(), 1), c.max_qubits);
    }
}

TEST(GateFusion, HadamardsThenCnotGiveTheExplicitProduct)
{
    // The block's matrix must equal CNOT times (H ⊗ H), with the Hadamards applied first.
    const QProg fused = QProg::collect_nq_blocks(program_of({h_gate(0), h_gate(1), cnot_gate(0, 1)}), 4);
    ASSERT_EQ(fused.nodes().size(), 1u);
    const QGate &block = std::get<QProgNode::GATE>(fused.nodes()[0]);
    ASSERT_EQ(block.gate_type(), ORACLE_GATE);
    EXPECT_EQ(block.qubits(), (Qubits{0, 1}));
    // Qubit 0 on index bit 0: the CNOT with control 0 exchanges the basis states 1 and 3.
    QMatrixXcd hh(4, 4), cnot = QMatrixXcd::Zero(4, 4);
    // H ⊗ H over 2: entry (r, c) is (-1)^popcount(r & c) / 2, for example -1/2 at (1, 3).
    hh << 1, 1, 1, 1, 1, -1, 1, -1, 1, 1, -1, -1, 1, -1, -1, 1;
    hh /= 2.0;
    cnot(0, 0) = cnot(2, 2) = cnot(1, 3) = cnot(3, 1) = 1;
    EXPECT_LE((block.oracle_matrix() - cnot * hh).cwiseAbs().maxCoeff(), 1e-12);
}

// ---------------------------------------------------------------------------
// Random programs

QMatrixXcd random_unitary(Eigen::Index n, std::mt19937_64 &rng)
{
    std::normal_distribution<double> gauss;
    QMatrixXcd g(n, n);
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = 0; j < n; ++j)
            g(i, j) = qcomplex_t(gauss(rng), gauss(rng));
    // The Q factor of the QR decomposition of a complex Gaussian matrix is unitary; householderQ
    // is turned into a dense matrix on return.
    Eigen::HouseholderQR<QMatrixXcd> qr(g);
    return qr.householderQ();
}

// Seeded random programs on m_n qubits; m_cbit hands each measurement the next classical bit.
class RandomProgram {
public:
    RandomProgram(std::uint64_t seed, qsize_t n) : m_rng(seed), m_n(n) {}

    QProg build(std::size_t steps)
    {
        QProg prog;
        for (std::size_t i = 0; i < steps; ++i) {
            // Out of 100: 80 a unitary gate, 6 a measurement, 3 a projector, 2 a barrier on one to
            // three qubits, 2 an identity Kraus channel, 4 a circuit of three gates daggered half
            // the time, and 3 a nested program with a measurement between two gates.
            const int pick = roll(100);
            if (pick < 80) {
                prog << unitary_gate();
            } else if (pick < 86) {
                prog << QMeasure(qubit(), m_cbit++);
            } else if (pick < 89) {
                prog << projector();
            } else if (pick < 91) {
                Qubits qs = distinct(1 + static_cast<std::size_t>(roll(3)));
                prog << QGate(BARRIER_GATE, qs, {});
            } else if (pick < 93) {
                // The flat operator {1, 0, 0, 1} is the identity, so the channel leaves the state
                // unchanged but still stands as a separator.
                prog.append_karus(QKarus({qubit()}, {{1, 0, 0, 1}}));
            } else if (pick < 97) {
                QCircuit circuit;
                circuit << unitary_gate() << unitary_gate() << unitary_gate();
                if (roll(2))
                    circuit.toggle_dagger();
                prog << circuit;
            } else {
                QProg inner;
                inner << unitary_gate() << QMeasure(qubit(), m_cbit++) << unitary_gate();
                prog.append_prog(inner);
            }
        }
        return prog;
    }

private:
    // Uniform in 0 .. n-1.
    int roll(int n) { return std::uniform_int_distribution<int>(0, n - 1)(m_rng); }
    template <std::size_t N>
    int pick(const int (&types)[N])
    {
        return types[roll(static_cast<int>(N))];
    }
    double angle() { return std::uniform_real_distribution<double>(-kPi, kPi)(m_rng); }
    qsize_t qubit() { return static_cast<qsize_t>(roll(static_cast<int>(m_n))); }
    Qubits distinct(std::size_t count)
    {
        // A shuffle of all qubits cut to count: that many distinct qubits, as long as count does
        // not exceed m_n.
        Qubits all(m_n);
        for (qsize_t q = 0; q < m_n; ++q)
            all[q] = q;
        std::shuffle(all.begin(), all.end(), m_rng);
        all.resize(count);
        return all;
    }
    std::vector<double> angles(int type)
    {
        std::vector<double> p(gate_parameter_count(type));
        for (double &x : p)
            x = angle();
        return p;
    }

    QGate unitary_gate()
    {
        static const int one_qubit[] = {I_GATE,  PAULI_X_GATE, PAULI_Y_GATE, PAULI_Z_GATE, X_HALF_PI, Y_HALF_PI,
                                        Z_HALF_PI, HADAMARD_GATE, T_GATE,   S_GATE,       P_GATE,    RX_GATE,
                                        RY_GATE, RZ_GATE,      RPHI_GATE, U1_GATE,      U2_GATE,   U3_GATE,
                                        U4_GATE};
        static const int two_qubit[] = {CNOT_GATE, CZ_GATE, CU_GATE, CP_GATE, RYY_GATE, RXX_GATE,
                                        RZZ_GATE,  RZX_GATE, ISWAP_GATE, SQISWAP_GATE, SWAP_GATE};
        QGate g;
        // Out of 10: 4 a plain one-qubit gate, 2 a one-qubit gate with one control, 3 a two-qubit
        // gate with its qubits in random order, and 1 a two-qubit ORACLE with a random unitary. A
        // third of all gates are then daggered.
        const int kind = roll(10);
        if (kind < 4) {
            const int type = pick(one_qubit);
            g = gate(type, {qubit()}, angles(type));
        } else if (kind < 6) { // a controlled one-qubit gate
            const int type = pick(one_qubit);
            const Qubits qs = distinct(2);
            g = gate_implementation.implement(type, {qs[0]}, {qs[1]}, angles(type));
        } else if (kind < 9) { // both qubit orders occur
            const int type = pick(two_qubit);
            g = gate(type, distinct(2), angles(type));
        } else {
            g = Oracle(distinct(2), random_unitary(4, m_rng));
        }
        if (roll(3) == 0)
            g.toggle_dagger();
        return g;
    }

    QGate projector()
    {
        static const int types[] = {P0_GATE, P1_GATE, P00_GATE, P11_GATE};
        const int type = pick(types);
        // Takes as many distinct qubits as the projector's type has targets.
        return gate(type, distinct(gate_target_count(type)));
    }

    std::mt19937_64 m_rng;
    qsize_t m_n;
    std::uint64_t m_cbit = 0;
};

TEST(GateFusion, RandomProgramsKeepTheirUnitariesBetweenUnfusedNodes)
{
    for (std::uint64_t seed = 1; seed <= 50; ++seed) {
        // A dense 10-qubit unitary is costly: only the last few programs are that wide.
        const qsize_t n = seed <= 48 ? 5 + seed % 5 : 10;
        // N runs through 1..5; seed 7, for example, gives 7 qubits and N = 3.
        const int max_qubits = 1 + static_cast<int>(seed % 5);
        SCOPED_TRACE("seed " + std::to_string(seed) + ", " + std::to_string(n) + " qubits, N = " +
                     std::to_string(max_qubits));
        RandomProgram generator(seed, n);
        const QProg original = generator.build(40);
        const QProg fused = QProg::collect_nq_blocks(original, max_qubits);
        expect_same_computation(original, fused, n, max_qubits);
        // Stops at the first failing seed, so one fault is not reported again for every later
        // program.
        if (HasFailure())
            return;
    }
}

TEST(GateFusion, UnfusedNodesAreCarriedOverInPlace)
{
    const FlatMatrix damping{1, 0, 0, 0.5};
    QProg nested;
    nested << h_gate(2) << QMeasure(2, 0);
    QProg prog;
    prog << h_gate(0) << cnot_gate(0, 1);
    prog.append_karus(QKarus({1}, {damping}));
    prog << rx_gate(1, 0.4);
    prog.append_prog(nested);
    prog << cnot_gate(1, 2) << gate(P0_GATE, {0}) << gate(P1_GATE, {2}) << gate(P00_GATE, {0, 1})
         << gate(P11_GATE, {1, 2}) << gate_implementation.implement(P00_GATE, {0, 1}, {2}, {})
         << QGate(MEASURE_GATE, {1}, {}) << ry_gate(0, 0.2) << QMeasure(0, 1);

    const QProg fused = QProg::collect_nq_blocks(prog, 4);
    // H 0 and the CNOT fuse before the Kraus channel. RX 1 and the nested H 2 form a block before
    // the nested measurement, and CNOT 1 2 forms another after it. The projectors and the
    // MEASURE_GATE stay unfused in place, with the controlled P00 listing its qubits as 2 0 1, and
    // RY 0 ends as a U4 before the last measurement.
    const std::vector<std::string> expected = {
        "ORACLE 0 1", describe(QProgNode(QKarus({1}, {damping}))), "ORACLE 1 2", "measure 2", "ORACLE 1 2",
        "P0 0", "P1 2", "P00 0 1", "P11 1 2", "P00 2 0 1", "Measure 1", "U4 0", "measure 0"};
    EXPECT_EQ(listing(fused), expected);
    expect_same_computation(prog, fused, 3, 4);
}

// ---------------------------------------------------------------------------
// Refusals and errors

struct ErrorCase {
    const char *name;
    std::function<QProg()> build;
    std::string message;
};

template <class Exception>
void expect_failure(const QProg &prog, int max_qubits, const std::string &message)
{
    try {
        QProg::collect_nq_blocks(prog, max_qubits);
        ADD_FAILURE() << "no exception";
    } catch (const Exception &e) {
        EXPECT_EQ(std::string(e.what()), message);
    } catch (const std::exception &e) {
        ADD_FAILURE() << "unexpected exception: " << e.what();
    }
}

TEST(GateFusion, RefusesGatesOnNoneOrMoreThanTwoQubitsBeforeBuildingBlocks)
{
    const std::string message = "QProg::collect_nq_blocks not support circuits with more than two qubits";
    QMatrixXcd identity8 = QMatrixXcd::Identity(8, 8);
    const std::vector<std::pair<const char *, QGate>> cases = {
        {"toffoli", gate(TOFFOLI_GATE, {0, 1, 2})},
        {"doubly controlled X", pauli_x_gate(0).control(Qubits{1, 2})},
        {"controlled cnot", cnot_gate(0, 1).control(Qubits{2})},
        {"three-qubit oracle", matrix_gate({0, 1, 2}, identity8)},
        {"gate without qubits", QGate(GATE_NOP, {}, {})},
    };
    for (const auto &[name, refused] : cases) {
        SCOPED_TRACE(name);
        // The MS gate has no matrix: were a block built first, its error would come instead.
        QProg prog;
        prog << QGate(MS_GATE, {0, 1}, {}) << h_gate(0) << refused;
        expect_failure<std::runtime_error>(prog, 4, message);
    }
}

TEST(GateFusion, RefusesDynamicPrograms)
{
    const std::string message = "Dynamic Circuit can not use gate_operations() ";
    QProg dynamic;
    dynamic << h_gate(0);
    dynamic.set_dynamic(true);
    expect_failure<std::runtime_error>(dynamic, 4, message);

    QProg outer;
    outer << h_gate(1);
    // The same refusal applies when the dynamic program is only nested inside another.
    outer.append_prog(dynamic);
    expect_failure<std::runtime_error>(outer, 4, message);
}

TEST(GateFusion, ErrorsWhileBuildingBlocksReachTheCaller)
{
    QMatrixXcd not_unitary = QMatrixXcd::Identity(4, 4);
    not_unitary(0, 0) = 2;
    struct Case {
        const char *name;
        QGate bad;
        std::string message;
        bool invalid_argument;
    };
    const std::vector<Case> cases = {
        {"MS has no matrix", QGate(MS_GATE, {0, 1}, {}), "invalid gate type : 28", false},
        {"GATE_NOP has no matrix", QGate(GATE_NOP, {1}, {}), "QGate::matrix() error gate identifier.", false},
        {"non-unitary oracle", matrix_gate({0, 1}, not_unitary), "Non-unitary matrix for QOracle-gate.", true},
    };
    // One block is built on the caller's thread; hundreds go through the parallel loop.
    for (int runs : {1, 300}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(runs) + " blocks");
            QProg prog;
            // Each run adds H 0, H 1 and a measurement on its own classical bit, so the
            // measurements cut the program into one block per run. The bad gate goes into the
            // middle run, which is the only run when runs is 1.
            for (int r = 0; r < runs; ++r) {
                prog << h_gate(0) << h_gate(1);
                if (r == runs / 2)
                    prog << c.bad;
                prog << QMeasure(0, static_cast<std::uint64_t>(r));
            }
            // The non-unitary ORACLE throws std::invalid_argument, which is not a
            // std::runtime_error, so the expected type is chosen per case.
            if (c.invalid_argument)
                expect_failure<std::invalid_argument>(prog, 4, c.message);
            else
                expect_failure<std::runtime_error>(prog, 4, c.message);
        }
    }
}

TEST(GateFusion, CircuitStateRefusesAStateOfTheWrongSize)
{
    // Eight amplitudes for two qubits, where 2^2 = 4 are expected.
    std::vector<qcomplex_t> state(8);
    try {
        get_circuit_state(state, {h_gate(0)}, {0, 1}, {0, 1});
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error &e) {
        EXPECT_STREQ(e.what(), "init_state.size() != std::pow(2, qubits.size())");
    }
}

TEST(GateFusion, BlockToGateSortsTheQubitsAndMatchesTheDenseProduct)
{
    const std::vector<QGate> gates = {rx_gate(7, 0.3), cnot_gate(7, 2), gate(RZX_GATE, {5, 2}, {0.8}),
                                      u3_gate(5, 0.1, 0.2, 0.3).control(Qubits{7})};
    Qubits qubits = {7, 2, 5};
    // block_to_gate sorts the qubit list it is given in place, and the block's qubits follow that
    // order.
    const QGate block = block_to_gate(gates, qubits);
    EXPECT_EQ(qubits, (Qubits{2, 5, 7}));
    EXPECT_EQ(block.qubits(), (Qubits{2, 5, 7}));
    // Relabel 2, 5, 7 as 0, 1, 2 for the dense reference.
    DenseUnitary expected = DenseUnitary::Identity(8, 8);
    // Maps 2, 5, 7 to 0, 1, 2, which keeps their order, so bit i of each gate's matrix still goes
    // to its i-th smallest qubit.
    auto local = [](Qubits qs) {
        for (qsize_t &q : qs)
            q = q == 2 ? 0 : q == 5 ? 1 : 2;
        return qs;
    };
    for (const QGate &g : gates)
        left_apply(expected, g.matrix(true), local(g.all_qubits()));
    EXPECT_LE((block.oracle_matrix() - expected).cwiseAbs().maxCoeff(), kTolerance);
}

// ---------------------------------------------------------------------------
// Layering

/// The layering by repeated passes: a pass selects every pending gate none of
/// whose qubits is used by an earlier pending gate.
std::vector<std::vector<std::size_t>> layers_by_passes(const std::vector<Qubits> &gate_qubits)
{
    std::vector<bool> pending(gate_qubits.size(), true);
    std::vector<std::vector<std::size_t>> layers;
    for (;;) {
        std::vector<int> used(64, 0);
        std::vector<std::size_t> layer;
        for (std::size_t g = 0; g < gate_qubits.size(); ++g) {
            if (!pending[g])
                continue;
            if (!gate_qubits[g].empty() &&
                std::all_of(gate_qubits[g].begin(), gate_qubits[g].end(), [&](qsize_t q) { return used[q] == 0; }))
                layer.push_back(g);
            for (qsize_t q : gate_qubits[g])
                ++used[q];
        }
        // A pass that selects nothing ends the layering, which also leaves any remaining gates
        // without qubits out.
        if (layer.empty())
            return layers;
        for (std::size_t g : layer)
            pending[g] = false;
        layers.push_back(layer);
    }
}

TEST(GateFusion, LayersAreAsSoonAsPossible)
{
    using Layers = std::vector<std::vector<std::size_t>>;
    // Trace: pass one takes gates 0, 1, 3 and 6, while gate 2 waits for 0 and 1, gate 4 for 1 and
    // 3, and gate 7 for 0. Pass two takes gate 2, which again blocks 4 and 7 on qubits 1 and 0.
    // Pass three takes both. Gate 5 has no qubits and is in no layer.
    EXPECT_EQ(compute_gate_layers({{0}, {1}, {0, 1}, {2}, {1, 2}, {}, {3}, {0}}), (Layers{{0, 1, 3, 6}, {2}, {4, 7}}));
    EXPECT_EQ(compute_gate_layers({}), Layers{});
    EXPECT_EQ(compute_gate_layers({{}, {}}), Layers{});

    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 20; ++trial) {
        std::vector<Qubits> gate_qubits(200);
        for (Qubits &qs : gate_qubits) {
            // Widths 0 to 3 on qubits 0..12, so a gate may list the same qubit twice and some
            // gates have no qubits at all.
            const int width = std::uniform_int_distribution<int>(0, 3)(rng);
            for (int i = 0; i < width; ++i)
                qs.push_back(std::uniform_int_distribution<qsize_t>(0, 12)(rng));
        }
        EXPECT_EQ(compute_gate_layers(gate_qubits), layers_by_passes(gate_qubits)) << "trial " << trial;
    }
}

} // namespace
