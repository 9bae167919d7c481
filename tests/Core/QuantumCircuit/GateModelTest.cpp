// Behaviour of the gate model: gate type tables, QGate, the gate factories, and
// the exact failure reports (exception type, message and error line) of the
// gate model's operations.

#include <gtest/gtest.h>

#include "Support/TestSupport.h"

#include <climits>
#include <functional>
#include <iostream>
#include <limits>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateMatrixOrder.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrix.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"
#include "Core/QuantumCircuit/KrausOperatorNames.h"
#include "Core/QuantumCircuit/PauliTimesI.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumCircuit/QuantumRegister.h"

namespace {

using namespace Hexlume;

using cd = qcomplex_t;

using TestSupport::CerrCapture;

// The literal is 1/sqrt(2) written out in full. The oracle tests compare stored matrices with
// exact ==, so every call must produce identical entries.
QMatrixXcd hadamard()
{
    const double r = 0.7071067811865476;
    QMatrixXcd m(2, 2);
    m << r, r, r, -r;
    return m;
}

QMatrixXcd square_identity(Eigen::Index n) { return QMatrixXcd::Identity(n, n); }

// Compares every observable field of two gates. The shape ASSERTs return first, so the
// element-wise == on the oracle matrices only runs when both have the same shape.
void expect_same_gate(const QGate &actual, const QGate &expected)
{
    EXPECT_EQ(actual.name(), expected.name());
    EXPECT_EQ(actual.gate_type(), expected.gate_type());
    EXPECT_EQ(actual.qubits(), expected.qubits());
    EXPECT_EQ(actual.control_qubits(), expected.control_qubits());
    EXPECT_EQ(actual.parameters(), expected.parameters());
    EXPECT_EQ(actual.is_dagger(), expected.is_dagger());
    ASSERT_EQ(actual.oracle_matrix().rows(), expected.oracle_matrix().rows());
    ASSERT_EQ(actual.oracle_matrix().cols(), expected.oracle_matrix().cols());
    EXPECT_TRUE(actual.oracle_matrix() == expected.oracle_matrix());
}

// ---------------------------------------------------------------------------
// Gate type tables

TEST(GateTypeTables, EveryNamedValueMapsBothWays)
{
    // Every named type value with its exact spelling. Value 12 and values 38 to 52 have no name.
    const std::vector<std::pair<int, std::string>> named = {
        {-2, "GATE_NOP"}, {-1, "GATE_UNDEFINED"}, {0, "P0"},      {1, "P1"},       {2, "I"},
        {3, "X"},         {4, "Y"},               {5, "Z"},       {6, "X1"},       {7, "Y1"},
        {8, "Z1"},        {9, "H"},               {10, "T"},      {11, "S"},       {13, "P"},
        {14, "RX"},       {15, "RY"},             {16, "RZ"},     {17, "RPHI"},    {18, "U1"},
        {19, "U2"},       {20, "U3"},             {21, "U4"},     {22, "P00"},     {23, "P11"},
        {24, "CNOT"},     {25, "CZ"},             {26, "CU"},     {27, "CP"},      {28, "MS"},
        {29, "RYY"},      {30, "RXX"},            {31, "RZZ"},    {32, "RZX"},     {33, "ISWAP"},
        {34, "SQISWAP"},  {35, "SWAP"},           {36, "ORACLE"}, {37, "TOFFOLI"}, {53, "BARRIER"},
        {54, "Measure"},  {55, "ECHO"},           {56, "IDLE"},
    };
    EXPECT_EQ(gate_type_to_name.size(), 43u);
    // The name-to-type map has one key more than the reverse map: the extra spelling "RPhi".
    EXPECT_EQ(gate_name_to_type.size(), 44u);
    for (const auto &[type, name] : named) {
        SCOPED_TRACE(name);
        EXPECT_EQ(gate_type_to_name.at(type), name);
        EXPECT_EQ(gate_name_to_type.at(name), type);
    }

    // The one extra spelling: both spellings give 17, 17 gives back only "RPHI".
    EXPECT_EQ(gate_name_to_type.at("RPhi"), RPHI_GATE);
    EXPECT_EQ(gate_type_to_name.at(RPHI_GATE), "RPHI");
}

TEST(GateTypeTables, UnnamedValuesAndOtherSpellingsAreAbsent)
{
    // Unnamed values include the holes between names, one value past each end, and both limits of
    // int.
    std::vector<int> unnamed = {12, 57, -3, INT_MIN, INT_MAX};
    for (int v = 38; v <= 52; ++v)
        unnamed.push_back(v);
    for (int v : unnamed)
        EXPECT_EQ(gate_type_to_name.count(v), 0u) << v;

    // Names are case-sensitive: only the exact table spelling (and "RPhi") is known.
    for (const char *name : {"rx", "Rx", "MEASURE", "measure", "rphi", "RPHi", "Cnot", ""})
        EXPECT_EQ(gate_name_to_type.count(name), 0u) << name;
}

TEST(GateTypeTables, SingleQubitTypesAreExactlyTwoToElevenAndThirteenToTwentyOne)
{
    // The single-qubit types are 2 to 11 and 13 to 21. P0 and P1 (0 and 1) are excluded, and so is
    // the unnamed 12.
    std::set<int> single;
    for (int t = 2; t <= 11; ++t)
        single.insert(t);
    for (int t = 13; t <= 21; ++t)
        single.insert(t);

    // The sweep runs well past every named value on both sides. The checks below add the extreme
    // ints, where a range test computed by subtraction could wrap.
    for (int t = -40; t <= 80; ++t)
        EXPECT_EQ(is_single_qubit_gate_type(t), single.count(t) == 1) << t;
    EXPECT_FALSE(is_single_qubit_gate_type(INT_MIN));
    EXPECT_FALSE(is_single_qubit_gate_type(INT_MIN + 1));
    EXPECT_FALSE(is_single_qubit_gate_type(INT_MAX));
}

TEST(GateTypeTables, KrausOperatorNames)
{
    // Names must match the stored spellings character for character.
    const std::vector<std::pair<int, std::string>> expected = {
        {0, "BITFLIP_KRAUS_OPERATOR"},     {1, "BIT_PHASE_FLIP_OPRATOR"},
        {2, "DAMPING_KRAUS_OPERATOR"},     {3, "DECOHERENCE_KRAUS_OPERATOR"},
        {4, "DEPHASING_KRAUS_OPERATOR"},   {5, "DEPOLARIZING_KRAUS_OPERATOR"},
        {6, "PHASE_DAMPING_OPRATOR"},
    };
    EXPECT_EQ(kraus_operator_names.size(), expected.size());
    for (const auto &[kind, name] : expected)
        EXPECT_EQ(kraus_operator_names.at(kind), name);
}

TEST(GateTypeTables, PauliTimesIAreStoredColumnMajor)
{
    const cd i(0, 1);
    // Each case holds a reference to the global matrix, so the storage read below is the global's
    // own storage.
    const struct {
        const char *label;
        const QMatrix2cd &matrix;
        std::vector<cd> storage;
    } cases[] = {
        {"ix", ix_matrix, {0, i, i, 0}},
        {"iy", iy_matrix, {0, -1, 1, 0}},
        {"iz", iz_matrix, {i, 0, 0, -i}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        // The four entries are read in storage order, i.e. column by column. For iy, {0, -1, 1, 0}
        // puts -1 at row 1, column 0, which the direct index check below confirms.
        std::vector<cd> stored(c.matrix.data(), c.matrix.data() + 4);
        EXPECT_EQ(stored, c.storage);
    }
    // Row 1, column 0 of i*Y is -1.
    EXPECT_EQ(iy_matrix(1, 0), cd(-1, 0));
}

// ---------------------------------------------------------------------------
// QGate

TEST(QGate, ConstructorsSetEveryField)
{
    // The three-argument constructor takes type, targets and parameters, and leaves the gate
    // without controls.
    const QGate rx(RX_GATE, {4}, {0.5});
    EXPECT_EQ(rx.name(), "RX");
    EXPECT_EQ(rx.operation_name(), "RX");
    EXPECT_EQ(rx.operation_kind(), QOperation::GATE);
    EXPECT_EQ(rx.gate_type(), RX_GATE);
    EXPECT_EQ(rx.qubits(), Qubits({4}));
    EXPECT_TRUE(rx.control_qubits().empty());
    EXPECT_EQ(rx.parameters(), std::vector<double>({0.5}));
    EXPECT_FALSE(rx.is_dagger());
    // A gate built from a type carries an empty oracle matrix.
    EXPECT_EQ(rx.oracle_matrix().size(), 0);
    EXPECT_EQ(rx.all_qubits(), Qubits({4}));
    EXPECT_EQ(rx.all_qubits_num(), 1u);

    // Controls keep the order they were given; all_qubits lists them first.
    const QGate cu(CU_GATE, {2, 0}, {7, 3}, {0.1, 0.2, 0.3, 0.4});
    EXPECT_EQ(cu.name(), "CU");
    EXPECT_EQ(cu.qubits(), Qubits({2, 0}));
    EXPECT_EQ(cu.control_qubits(), Qubits({7, 3}));
    EXPECT_EQ(cu.all_qubits(), Qubits({7, 3, 2, 0}));
    EXPECT_EQ(cu.all_qubits_num(), 4u);

    // Extra parameters are kept; types taking any number of qubits accept none.
    EXPECT_EQ(QGate(RX_GATE, {0}, {0.5, 9.0}).parameters(), std::vector<double>({0.5, 9.0}));
    EXPECT_TRUE(QGate(BARRIER_GATE, {}, {}).qubits().empty());
    EXPECT_EQ(QGate(GATE_NOP, {1, 2, 3}, {}).qubits(), Qubits({1, 2, 3}));

    // A default-constructed gate reports the name "unknown" and type GATE_UNDEFINED.
    const QGate unset;
    EXPECT_EQ(unset.name(), "unknown");
    EXPECT_EQ(unset.gate_type(), GATE_UNDEFINED);
}

TEST(QGate, OracleConstructorsAcceptExactPowerOfTwoMatrices)
{
    struct Case {
        QMatrixXcd matrix;
        Qubits qubits;
    };
    // Each matrix is 2^n by 2^n for n qubits: 1x1 on none, 2x2 on one, 4x4 on two, 8x8 on three.
    const std::vector<Case> cases = {
        {square_identity(1), {}},
        {hadamard(), {4}},
        {square_identity(4), {5, 2}},
        {square_identity(8), {0, 3, 1}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.qubits.size());
        // The constructor and the matrix_gate factory must give the same gate, with the matrix
        // stored unchanged.
        for (const QGate &g : {QGate(c.matrix, c.qubits), matrix_gate(c.qubits, c.matrix)}) {
            EXPECT_EQ(g.name(), "ORACLE");
            EXPECT_EQ(g.gate_type(), ORACLE_GATE);
            EXPECT_EQ(g.qubits(), c.qubits);
            EXPECT_TRUE(g.control_qubits().empty());
            EXPECT_TRUE(g.parameters().empty());
            EXPECT_FALSE(g.is_dagger());
            ASSERT_EQ(g.oracle_matrix().rows(), c.matrix.rows());
            ASSERT_EQ(g.oracle_matrix().cols(), c.matrix.cols());
            EXPECT_TRUE(g.oracle_matrix() == c.matrix);
        }
    }

    // The checked builder accepts a unitary on distinct qubits, within its tolerance.
    QMatrixXcd nearly = hadamard();
    // A 1e-9 shift makes the matrix only nearly unitary. Oracle still accepts it and stores it
    // exactly as given.
    nearly(0, 0) += 1e-9;
    const QGate oracle = Oracle({3}, nearly);
    EXPECT_EQ(oracle.gate_type(), ORACLE_GATE);
    EXPECT_EQ(oracle.qubits(), Qubits({3}));
    EXPECT_TRUE(oracle.oracle_matrix() == nearly);
    EXPECT_NO_THROW(Oracle({0, 1}, square_identity(4)));
}

TEST(QGate, ControlReplacesSetsOrAppends)
{
    // This gate starts with controls {1, 2}, which control() must not touch, since it works on a
    // copy.
    QGate g(PAULI_X_GATE, {0}, {1, 2}, {});

    // The list form replaces rather than merges, and leaves the original alone.
    EXPECT_EQ(g.control(Qubits{3}).control_qubits(), Qubits({3}));
    EXPECT_TRUE(g.control(Qubits{}).control_qubits().empty());
    EXPECT_EQ(g.control_qubits(), Qubits({1, 2}));

    // The single-qubit form gives exactly that one control.
    EXPECT_EQ(g.control(5).control_qubits(), Qubits({5}));
    EXPECT_EQ(g.control_qubits(), Qubits({1, 2}));

    // A control equal to a later target (or to a target at all, in the list form) is
    // not checked here.
    const QGate cnot(CNOT_GATE, {0, 1}, {});
    EXPECT_EQ(cnot.control(1).control_qubits(), Qubits({1}));
    EXPECT_EQ(cnot.control(Qubits{0}).control_qubits(), Qubits({0}));

    // In place.
    EXPECT_EQ(&g.set_control({4, 3}), &g);
    EXPECT_EQ(g.control_qubits(), Qubits({4, 3}));

    QGate h(HADAMARD_GATE, {0}, {1, 2}, {});
    // add_controls appends only qubits not already present. Adding {2, 3, 3, 0} to {1, 2} skips
    // the existing 2 and the second 3, giving {1, 2, 3, 0}, and returns the same gate.
    EXPECT_EQ(&h.add_controls({2, 3, 3, 0}), &h);
    EXPECT_EQ(h.control_qubits(), Qubits({1, 2, 3, 0}));
    h.add_controls({});
    EXPECT_EQ(h.control_qubits(), Qubits({1, 2, 3, 0}));
    QGate bare(HADAMARD_GATE, {0}, {});
    // Repeats inside the added list collapse too: {5, 5, 4} becomes {5, 4}.
    bare.add_controls({5, 5, 4});
    EXPECT_EQ(bare.control_qubits(), Qubits({5, 4}));

    // Negative types can be controlled; markers cannot, and a refusal changes nothing.
    EXPECT_EQ(QGate(GATE_NOP, {0}, {}).control(Qubits{2}).control_qubits(), Qubits({2}));
    EXPECT_EQ(QGate(GATE_UNDEFINED, {0}, {}).control(Qubits{2}).control_qubits(), Qubits({2}));
    // A BARRIER built with control 7 shows that a refused set_control leaves the old list in
    // place.
    QGate barrier(BARRIER_GATE, {0, 1}, {7}, {});
    EXPECT_THROW(barrier.set_control({2}), std::runtime_error);
    EXPECT_EQ(barrier.control_qubits(), Qubits({7}));
    // The single-qubit form does not look at the type.
    EXPECT_EQ(barrier.control(4).control_qubits(), Qubits({4}));
}

TEST(QGate, DaggerOperations)
{
    QGate g(RY_GATE, {0}, {0.3});
    // dagger() returns a flagged copy and leaves g unflagged.
    const QGate d = g.dagger();
    EXPECT_TRUE(d.is_dagger());
    EXPECT_FALSE(g.is_dagger());
    // Applying dagger() twice clears the flag again.
    EXPECT_FALSE(d.dagger().is_dagger());

    EXPECT_EQ(&g.toggle_dagger(), &g);
    EXPECT_TRUE(g.is_dagger());
    g.toggle_dagger();
    EXPECT_FALSE(g.is_dagger());

    EXPECT_EQ(&g.set_dagger(true), &g);
    EXPECT_TRUE(g.is_dagger());
    // Unlike toggle_dagger, a repeated set_dagger(true) keeps the flag set.
    g.set_dagger(true);
    EXPECT_TRUE(g.is_dagger());
    g.set_dagger(false);
    EXPECT_FALSE(g.is_dagger());
}

TEST(QGate, CopyIsDeepAndMoveEmptiesTheSource)
{
    // Controls and the dagger flag are set on both sources, so the copies are checked on
    // non-default fields.
    QGate oracle(hadamard(), {3});
    oracle.set_control({1, 2});
    oracle.set_dagger(true);
    QGate rx(RX_GATE, {4}, {6, 5}, {0.25});
    rx.set_dagger(true);

    // One source carries an oracle matrix and one has none, so copying and moving are checked both
    // with and without a matrix.
    for (const QGate *source : {&oracle, &rx}) {
        SCOPED_TRACE(source->name());
        QGate copy(*source);
        expect_same_gate(copy, *source);
        // Changing the copy must leave the source as it was, which shows the lists are not shared.
        copy.set_control({9});
        copy.toggle_dagger();
        EXPECT_NE(source->control_qubits(), copy.control_qubits());
        EXPECT_NE(source->is_dagger(), copy.is_dagger());

        // The assignment target starts as a different gate, so every field must be overwritten.
        QGate assigned(SWAP_GATE, {7, 8}, {});
        assigned = *source;
        expect_same_gate(assigned, *source);

        // The gate is moved from a copy, so the source stays intact for the comparisons that
        // follow.
        QGate donor(*source);
        QGate moved(std::move(donor));
        expect_same_gate(moved, *source);
        // This checks the moved-from state this class actually leaves: empty lists and a 0x0
        // matrix.
        EXPECT_TRUE(donor.qubits().empty());
        EXPECT_TRUE(donor.control_qubits().empty());
        EXPECT_TRUE(donor.parameters().empty());
        EXPECT_EQ(donor.oracle_matrix().rows(), 0);
        EXPECT_EQ(donor.oracle_matrix().cols(), 0);
    }

    // Copy assignment between oracles of different sizes re-sizes the target.
    QGate small(hadamard(), {0});
    const QGate large(square_identity(8), {0, 1, 2});
    small = large;
    expect_same_gate(small, large);

    // Move assignment takes the qubit lists and parameters and exchanges the matrices.
    QGate target(hadamard(), {0});
    QGate source(square_identity(4), {1, 2});
    target = std::move(source);
    EXPECT_EQ(target.qubits(), Qubits({1, 2}));
    EXPECT_TRUE(target.oracle_matrix() == square_identity(4));
    EXPECT_TRUE(source.qubits().empty());
    // The moved-from gate ends up holding the target's former 2x2 Hadamard, which shows the
    // matrices are exchanged rather than emptied.
    ASSERT_EQ(source.oracle_matrix().rows(), 2);
    EXPECT_TRUE(source.oracle_matrix() == hadamard());
}

TEST(QGate, UnexpandedMatrixIgnoresDaggerAndControls)
{
    const QGate plain(RX_GATE, {1}, {0.7});
    QGate daggered = plain.dagger();
    daggered.set_control({0});

    // matrix(false) ignores both the dagger flag and the control, so it stays 2x2 and equals the
    // plain RX.
    const QMatrixXcd unexpanded = daggered.matrix(false);
    ASSERT_EQ(unexpanded.rows(), 2);
    EXPECT_TRUE(unexpanded == plain.matrix(false));
    EXPECT_TRUE(unexpanded == plain.matrix_not_expanded());

    // Expanded: over control and target, and the daggered gate gives the adjoint.
    const QMatrixXcd controlled = plain.control(Qubits{0}).matrix(true);
    const QMatrixXcd adjoint = daggered.matrix(true);
    ASSERT_EQ(adjoint.rows(), 4);
    ASSERT_EQ(controlled.rows(), 4);
    EXPECT_TRUE(adjoint.isApprox(controlled.adjoint(), 1e-12));
    // A loose 1e-3 tolerance still tells them apart, so at angle 0.7 the adjoint is clearly not
    // the same matrix.
    EXPECT_FALSE(adjoint.isApprox(controlled, 1e-3));

    // Without controls the expanded matrix of a one-qubit gate is its own matrix,
    // and a daggered one its conjugate transpose.
    EXPECT_TRUE(plain.matrix(true).isApprox(plain.matrix(false), 1e-12));
    EXPECT_TRUE(plain.dagger().matrix(true).isApprox(plain.matrix(false).adjoint(), 1e-12));
    // A failed matrix call leaves the gate as it was.
    QGate barrier(BARRIER_GATE, {0}, {});
    // BARRIER has no matrix, so the call throws; the gate's type must be unchanged afterwards.
    EXPECT_THROW(barrier.matrix(false), std::runtime_error);
    EXPECT_EQ(barrier.gate_type(), BARRIER_GATE);
}

// ---------------------------------------------------------------------------
// Gate factories

TEST(QGateFactories, EachFactoryBuildsItsTypeWithoutControls)
{
    // Both from_matrix factories get the 2x2 identity, and the cases below expect every resulting
    // angle to be zero.
    const QMatrix2cd identity = QMatrix2cd::Identity();
    struct Case {
        // Each case stores a builder and calls it inside the loop, so a factory that throws fails
        // only its own iteration.
        std::function<QGate()> make;
        int type;
        Qubits targets;
        std::vector<double> parameters;
    };
    const std::vector<Case> cases = {
        {[] { return pauli_x_gate(4); }, PAULI_X_GATE, {4}, {}},
        {[] { return pauli_y_gate(4); }, PAULI_Y_GATE, {4}, {}},
        {[] { return pauli_z_gate(4); }, PAULI_Z_GATE, {4}, {}},
        {[] { return x1_gate(4); }, X_HALF_PI, {4}, {}},
        {[] { return h_gate(4); }, HADAMARD_GATE, {4}, {}},
        {[] { return t_gate(4); }, T_GATE, {4}, {}},
        {[] { return s_gate(4); }, S_GATE, {4}, {}},
        {[] { return p_gate(4, 0.25); }, P_GATE, {4}, {0.25}},
        {[] { return rx_gate(4, 0.25); }, RX_GATE, {4}, {0.25}},
        {[] { return ry_gate(4, 0.25); }, RY_GATE, {4}, {0.25}},
        {[] { return rz_gate(4, 0.25); }, RZ_GATE, {4}, {0.25}},
        {[] { return rphi_gate(4, 0.25, 0.5); }, RPHI_GATE, {4}, {0.25, 0.5}},
        {[] { return u1_gate(4, 0.25); }, U1_GATE, {4}, {0.25}},
        {[] { return u3_gate(4, 0.25, 0.5, 0.75); }, U3_GATE, {4}, {0.25, 0.5, 0.75}},
        {[] { return cnot_gate(6, 4); }, CNOT_GATE, {6, 4}, {}},
        {[] { return cnot_gate(0, 1); }, CNOT_GATE, {0, 1}, {}},
        // Equal control and target are both targets, so nothing refuses them.
        {[] { return cnot_gate(3, 3); }, CNOT_GATE, {3, 3}, {}},
        {[&] { return u4_gate_from_matrix(4, identity); }, U4_GATE, {4}, {0, 0, 0, 0}},
        {[&] { return u3_gate_from_matrix(4, identity); }, U3_GATE, {4}, {0, 0, 0}},
    };
    for (const auto &c : cases) {
        // Every factory must build its type's name, the given targets and parameters, no controls
        // and no dagger flag.
        const QGate g = c.make();
        SCOPED_TRACE(g.name());
        EXPECT_EQ(g.gate_type(), c.type);
        EXPECT_EQ(g.name(), gate_type_to_name.at(c.type));
        EXPECT_EQ(g.qubits(), c.targets);
        EXPECT_TRUE(g.control_qubits().empty());
        EXPECT_EQ(g.parameters(), c.parameters);
        EXPECT_FALSE(g.is_dagger());
    }
}

TEST(QGateFactories, ImplementKeepsTargetsControlsAndParameters)
{
    // implement takes type, targets, controls and parameters, and keeps each list in the order
    // given.
    const QGate rx = gate_implementation.implement(RX_GATE, {1}, {3, 0}, {0.5});
    EXPECT_EQ(rx.name(), "RX");
    EXPECT_EQ(rx.qubits(), Qubits({1}));
    EXPECT_EQ(rx.control_qubits(), Qubits({3, 0}));
    EXPECT_EQ(rx.parameters(), std::vector<double>({0.5}));

    // Repeated targets are not a target/control clash.
    const QGate cnot = gate_implementation.implement(CNOT_GATE, {3, 3}, {}, {});
    EXPECT_EQ(cnot.qubits(), Qubits({3, 3}));
    EXPECT_TRUE(cnot.control_qubits().empty());

    // A successful build writes nothing to standard error.
    CerrCapture capture;
    (void)gate_implementation.implement(TOFFOLI_GATE, {0, 1, 2}, {5}, {});
    // The capture has collected everything written to std::cerr since it was created; empty text
    // means no error line.
    EXPECT_EQ(capture.text(), "");
}

// ---------------------------------------------------------------------------
// Failure reports

enum class Thrown { RuntimeError, OutOfRange, InvalidArgument, Other };

// Turning the kind into text makes EXPECT_STREQ print readable type names when they differ.
const char *to_text(Thrown t)
{
    switch (t) {
    case Thrown::RuntimeError: return "std::runtime_error";
    case Thrown::OutOfRange: return "std::out_of_range";
    case Thrown::InvalidArgument: return "std::invalid_argument";
    default: return "another exception type";
    }
}

// typeid gives an exact match, so an exception derived from one of these types counts as Other and
// fails the comparison.
Thrown kind_of(const std::exception &e)
{
    if (typeid(e) == typeid(std::runtime_error))
        return Thrown::RuntimeError;
    if (typeid(e) == typeid(std::out_of_range))
        return Thrown::OutOfRange;
    if (typeid(e) == typeid(std::invalid_argument))
        return Thrown::InvalidArgument;
    return Thrown::Other;
}

// One failing call, with the exception type, what() text and std::cerr output it must produce.
struct FailureCase {
    const char *label;
    std::function<void()> action;
    Thrown thrown;
    std::string message;
    std::string error_lines; // everything written to std::cerr, "" when nothing
};

// An error line is written with a trailing newline, so expected lines are built through this
// helper.
std::string line(const std::string &text) { return text + "\n"; }

TEST(GateModelFailures, ExactExceptionMessageAndErrorLine)
{
    // This is the message expected from at() on a missing key in these tables. It is also what
    // implement rethrows as a runtime_error.
    const std::string no_key = "invalid map<K, T> key";
    const std::string oracle_arg = "Oracle gate arg error.";
    // Each error line is a fixed prefix followed by the exception message; these prefixes are
    // shared by several cases below.
    const std::string oracle_arg_line = line("QGate 44 Hexlume::QGate::QGate " + oracle_arg);
    const std::string implement_line = "QGate 222 Hexlume::QGateImplementation::implement ";
    const std::string matrix_line = "GateUnitaryMatrix 487 Hexlume::get_unitary_matrix ";
    const std::string order_line = "GateUnitaryMatrix 403 Hexlume::get_unitary_matrix_order ";

    // Its columns (1,0) and (1,1) are not orthonormal, since the second has norm sqrt(2), so the
    // matrix is not unitary.
    QMatrixXcd not_unitary(2, 2);
    not_unitary << 1, 1, 0, 1;
    // All entries are equal, so the determinant is 0 and the matrix is singular.
    QMatrixXcd singular_input(2, 2);
    singular_input << 1, 1, 1, 1;
    // Controls 0 to 30 plus target 31 make 32 qubits, the count the dense-size check must refuse.
    const Qubits thirty_one_controls = [] {
        Qubits q;
        for (qsize_t i = 0; i < 31; ++i)
            q.push_back(i);
        return q;
    }();

    // An empty error_lines entry means the path throws without writing to std::cerr. Where
    // implement wraps a failure, it writes its own line and rethrows. For the oracle type, the
    // constructor's line comes first and implement's line follows. Type 12 through implement
    // becomes a runtime_error carrying the map message.
    const std::vector<FailureCase> cases = {
        // Name tables.
        {"name of 12", [] { (void)gate_type_to_name.at(12); }, Thrown::OutOfRange, no_key, ""},
        {"name of 46", [] { (void)gate_type_to_name.at(46); }, Thrown::OutOfRange, no_key, ""},
        {"name of 57", [] { (void)gate_type_to_name.at(57); }, Thrown::OutOfRange, no_key, ""},
        {"type of rphi", [] { (void)gate_name_to_type.at("rphi"); }, Thrown::OutOfRange, no_key, ""},
        {"type of MEASURE", [] { (void)gate_name_to_type.at("MEASURE"); }, Thrown::OutOfRange, no_key, ""},
        {"kraus kind 7", [] { (void)kraus_operator_names.at(7); }, Thrown::OutOfRange, no_key, ""},

        // QGate construction.
        {"gate of type 12", [] { QGate(12, {0}, {}); }, Thrown::OutOfRange, no_key, ""},
        {"gate of type 40 with controls", [] { QGate(40, {0}, {1}, {}); }, Thrown::OutOfRange, no_key, ""},
        {"oracle 3x3 on one qubit", [] { QGate(square_identity(3), {0}); }, Thrown::RuntimeError,
         oracle_arg, oracle_arg_line},
        {"oracle 0x0 on no qubit", [] { QGate(QMatrixXcd(0, 0), {}); }, Thrown::RuntimeError, oracle_arg,
         oracle_arg_line},
        {"oracle 4x4 on one qubit", [] { QGate(square_identity(4), {0}); }, Thrown::RuntimeError,
         oracle_arg, oracle_arg_line},
        {"oracle 2x2 on two qubits", [] { QGate(hadamard(), {0, 1}); }, Thrown::RuntimeError, oracle_arg,
         oracle_arg_line},
        {"oracle 2x4 on one qubit", [] { QGate(QMatrixXcd::Zero(2, 4), {0}); }, Thrown::RuntimeError,
         oracle_arg, oracle_arg_line},
        {"matrix_gate 4x4 on one qubit", [] { matrix_gate({0}, square_identity(4)); },
         Thrown::RuntimeError, oracle_arg, oracle_arg_line},
        {"oracle by type", [] { QGate(ORACLE_GATE, {0}, {}); }, Thrown::RuntimeError, oracle_arg,
         oracle_arg_line},
        {"oracle by type with controls", [] { QGate(ORACLE_GATE, {0}, {1}, {}); }, Thrown::RuntimeError,
         oracle_arg, oracle_arg_line},
        {"RX without angle", [] { QGate(RX_GATE, {0}, {}); }, Thrown::RuntimeError,
         "Gate RX needs 1 parameters, but 0 were given.", ""},
        {"U4 with three angles", [] { QGate(U4_GATE, {0}, {1, 2, 3}); }, Thrown::RuntimeError,
         "Gate U4 needs 4 parameters, but 3 were given.", ""},
        {"CU with controls and one angle", [] { QGate(CU_GATE, {0, 1}, {2}, {1}); }, Thrown::RuntimeError,
         "Gate CU needs 4 parameters, but 1 were given.", ""},
        {"RPHI with one angle", [] { QGate(RPHI_GATE, {0}, {1}); }, Thrown::RuntimeError,
         "Gate RPHI needs 2 parameters, but 1 were given.", ""},
        {"CNOT on one qubit", [] { QGate(CNOT_GATE, {0}, {}); }, Thrown::RuntimeError,
         "Gate CNOT acts on 2 qubits, but 1 were given.", ""},
        {"X on two qubits", [] { QGate(PAULI_X_GATE, {0, 1}, {}); }, Thrown::RuntimeError,
         "Gate X acts on 1 qubits, but 2 were given.", ""},
        {"TOFFOLI on two qubits", [] { QGate(TOFFOLI_GATE, {0, 1}, {}); }, Thrown::RuntimeError,
         "Gate TOFFOLI acts on 3 qubits, but 2 were given.", ""},

        // Oracle.
        {"Oracle 2x3", [] { Oracle({0}, QMatrixXcd::Zero(2, 3)); }, Thrown::InvalidArgument,
         "Non-unitary matrix for QOracle-gate.", ""},
        {"Oracle not unitary", [&] { Oracle({0}, not_unitary); }, Thrown::InvalidArgument,
         "Non-unitary matrix for QOracle-gate.", ""},
        {"Oracle with a NaN entry", [] {
             // A NaN below the diagonal must fail the unitarity check rather than slip past a
             // tolerance comparison.
             QMatrixXcd m = square_identity(2);
             m(1, 0) = std::numeric_limits<double>::quiet_NaN();
             Oracle({0}, m);
         }, Thrown::InvalidArgument, "Non-unitary matrix for QOracle-gate.", ""},
        {"Oracle with a NaN diagonal", [] {
             QMatrixXcd m = square_identity(4);
             // The NaN sits only in the imaginary part of a diagonal entry of a two-qubit matrix.
             m(3, 3) = qcomplex_t(0, std::numeric_limits<double>::quiet_NaN());
             Oracle({0, 1}, m);
         }, Thrown::InvalidArgument, "Non-unitary matrix for QOracle-gate.", ""},
        {"Oracle 4x4 on one qubit", [] { Oracle({0}, square_identity(4)); }, Thrown::RuntimeError,
         "Error: QOracle matrix size", ""},
        {"Oracle 3x3 on one qubit", [] { Oracle({0}, square_identity(3)); }, Thrown::RuntimeError,
         "Error: QOracle matrix size", ""},
        {"Oracle 1x1 on one qubit", [] { Oracle({0}, square_identity(1)); }, Thrown::RuntimeError,
         "Error: QOracle matrix size", ""},
        {"Oracle qubit twice", [] { Oracle({1, 1}, square_identity(4)); }, Thrown::InvalidArgument,
         "the QOracle qubit_vector has duplicate members",
         line("QGate 430 Hexlume::Oracle the QOracle qubit_vector has duplicate members")},

        // Controls.
        {"control of Measure", [] { QGate(MEASURE_GATE, {0}, {}).control(Qubits{1}); }, Thrown::RuntimeError,
         "Gate Measure not support control.", ""},
        {"set_control of BARRIER", [] { QGate(BARRIER_GATE, {0}, {}).set_control({1}); },
         Thrown::RuntimeError, "Gate BARRIER not support control.", ""},
        {"empty control of IDLE", [] { QGate(IDLE_GATE, {0}, {}).control(Qubits{}); },
         Thrown::RuntimeError, "Gate IDLE not support control.", ""},
        {"control on first target", [] { cnot_gate(0, 1).control(0); }, Thrown::RuntimeError,
         "Control error!!!!", ""},
        {"control on first target of ECHO", [] { QGate(ECHO_GATE, {4, 5}, {}).control(4); },
         Thrown::RuntimeError, "Control error!!!!", ""},
        {"control of a gate without targets", [] { QGate(GATE_NOP, {}, {}).control(0); },
         Thrown::RuntimeError, "Gate GATE_NOP has no target qubit to control.", ""},
        {"control of an oracle without targets", [] { QGate(square_identity(1), {}).control(0); },
         Thrown::RuntimeError, "Gate ORACLE has no target qubit to control.", ""},

        // Gate matrices.
        {"matrix(false) of MS", [] { QGate(MS_GATE, {0, 1}, {}).matrix(false); }, Thrown::RuntimeError,
         "invalid gate type : 28", line(matrix_line + "invalid gate type : 28")},
        {"matrix(false) of BARRIER", [] { QGate(BARRIER_GATE, {0}, {}).matrix(false); },
         Thrown::RuntimeError, "QGate::matrix() error gate identifier : 53",
         line("QGate 193 Hexlume::QGate::matrix_not_expanded QGate::matrix() error gate identifier : 53")},
        {"matrix(false) of GATE_NOP", [] { QGate(GATE_NOP, {0}, {}).matrix(false); },
         Thrown::RuntimeError, "QGate::matrix() error gate identifier : -2",
         line("QGate 193 Hexlume::QGate::matrix_not_expanded QGate::matrix() error gate identifier : -2")},
        {"matrix(true) of BARRIER", [] { QGate(BARRIER_GATE, {0}, {}).matrix(true); },
         Thrown::RuntimeError, "QGate::matrix() error gate identifier.",
         line("QGate 267 Hexlume::QGate::matrix_expanded QGate::matrix() error gate identifier.")},
        {"matrix(true) of an unset gate", [] { QGate().matrix(true); }, Thrown::RuntimeError,
         "QGate::matrix() error gate identifier.",
         line("QGate 267 Hexlume::QGate::matrix_expanded QGate::matrix() error gate identifier.")},
        {"matrix(true) of MS", [] { QGate(MS_GATE, {0, 1}, {}).matrix(true); }, Thrown::RuntimeError,
         "invalid gate type : 28", line(order_line + "invalid gate type : 28")},

        // implement.
        {"implement target also control", [] { gate_implementation.implement(RX_GATE, {2}, {2}, {0.5}); },
         Thrown::RuntimeError, "You have set same control and target qubit 2",
         line(implement_line + "You have set same control and target qubit 2")},
        {"implement second target also control",
         [] { gate_implementation.implement(CNOT_GATE, {0, 17}, {3, 17}, {}); }, Thrown::RuntimeError,
         "You have set same control and target qubit 17",
         line(implement_line + "You have set same control and target qubit 17")},
        {"implement type 12", [] { gate_implementation.implement(12, {0}, {}, {}); }, Thrown::RuntimeError,
         no_key, line(implement_line + no_key)},
        {"implement oracle type", [] { gate_implementation.implement(ORACLE_GATE, {0}, {}, {}); },
         Thrown::RuntimeError, oracle_arg, oracle_arg_line + line(implement_line + oracle_arg)},
        {"implement RX without angle", [] { gate_implementation.implement(RX_GATE, {0}, {}, {}); },
         Thrown::RuntimeError, "Gate RX needs 1 parameters, but 0 were given.",
         line(implement_line + "Gate RX needs 1 parameters, but 0 were given.")},
        {"implement CNOT on one qubit", [] { gate_implementation.implement(CNOT_GATE, {0}, {}, {}); },
         Thrown::RuntimeError, "Gate CNOT acts on 2 qubits, but 1 were given.",
         line(implement_line + "Gate CNOT acts on 2 qubits, but 1 were given.")},
        {"u3 from a zero matrix", [] { u3_gate_from_matrix(0, QMatrix2cd::Zero()); }, Thrown::RuntimeError,
         "u3_gate_from_matrix: the matrix is singular.", ""},
        {"u3 from a singular matrix", [&] { u3_gate_from_matrix(0, QMatrix2cd(singular_input)); },
         Thrown::RuntimeError, "u3_gate_from_matrix: the matrix is singular.", ""},

        // get_unitary_matrix.
        {"unitary of 12", [] { get_unitary_matrix(12, {}); }, Thrown::RuntimeError, "invalid gate type : 12",
         line(matrix_line + "invalid gate type : 12")},
        {"unitary of MS", [] { get_unitary_matrix(28, {1}); }, Thrown::RuntimeError,
         "invalid gate type : 28", line(matrix_line + "invalid gate type : 28")},
        {"unitary of ORACLE", [] { get_unitary_matrix(36, {}); }, Thrown::RuntimeError,
         "invalid gate type : 36", line(matrix_line + "invalid gate type : 36")},
        {"unitary of 38", [] { get_unitary_matrix(38, {}); }, Thrown::RuntimeError, "invalid gate type : 38",
         line(matrix_line + "invalid gate type : 38")},
        {"unitary of BARRIER", [] { get_unitary_matrix(53, {}); }, Thrown::RuntimeError,
         "invalid gate type : 53", line(matrix_line + "invalid gate type : 53")},
        {"unitary of -1", [] { get_unitary_matrix(-1, {}); }, Thrown::RuntimeError, "invalid gate type : -1",
         line(matrix_line + "invalid gate type : -1")},
        {"unitary of RX without angle", [] { get_unitary_matrix(RX_GATE, {}); }, Thrown::RuntimeError,
         "Gate RX needs 1 parameters, but 0 were given.", ""},
        {"unitary of U3 with two angles", [] { get_unitary_matrix(U3_GATE, {1, 2}); }, Thrown::RuntimeError,
         "Gate U3 needs 3 parameters, but 2 were given.", ""},
        {"unitary of CU with three angles", [] { get_unitary_matrix(CU_GATE, {1, 2, 3}); },
         Thrown::RuntimeError, "Gate CU needs 4 parameters, but 3 were given.", ""},

        // get_unitary_matrix_order.
        {"ordered unitary of MS", [] { get_unitary_matrix_order(QGate(MS_GATE, {0, 1}, {}), {}); },
         Thrown::RuntimeError, "invalid gate type : 28", line(order_line + "invalid gate type : 28")},
        {"ordered unitary of an unset gate", [] { get_unitary_matrix_order(QGate(), {}); },
         Thrown::RuntimeError, "invalid gate type : -1", line(order_line + "invalid gate type : -1")},
        {"ordered unitary of BARRIER", [] { get_unitary_matrix_order(QGate(BARRIER_GATE, {0}, {}), {}); },
         Thrown::RuntimeError, "invalid gate type : 53", line(order_line + "invalid gate type : 53")},
        {"ordered unitary of RX without angle", [] { get_unitary_matrix_order(rx_gate(0, 1.0), {}); },
         Thrown::RuntimeError, "Gate RX needs 1 parameters, but 0 were given.", ""},
        {"ordered unitary of CU with two angles",
         [] { get_unitary_matrix_order(QGate(CU_GATE, {0, 1}, {1, 2, 3, 4}), {1, 2}); },
         Thrown::RuntimeError, "Gate CU needs 4 parameters, but 2 were given.", ""},
        {"ordered unitary of RZX without angle",
         [] { get_unitary_matrix_order(QGate(RZX_GATE, {0, 1}, {1}), {}); }, Thrown::RuntimeError,
         "Gate RZX needs 1 parameters, but 0 were given.", ""},

        // get_multi_controlled_unitary.
        {"controlled U not square",
         [] { GateUnitaryMatrixUtils::get_multi_controlled_unitary(QMatrixXcd::Zero(2, 3), {}, {0}); },
         Thrown::RuntimeError, "matrix U not square",
         line("GateUnitaryMatrixUtils 71 Hexlume::GateUnitaryMatrixUtils::get_multi_controlled_unitary "
              "matrix U not square")},
        {"controlled U over 32 qubits",
         [&] { GateUnitaryMatrixUtils::get_multi_controlled_unitary(hadamard(), thirty_one_controls, {31}); },
         Thrown::RuntimeError, "get_multi_controlled_unitary: 32 qubits is too many for a dense matrix.", ""},
        {"controlled U too small",
         [] { GateUnitaryMatrixUtils::get_multi_controlled_unitary(hadamard(), {}, {0, 1}); },
         Thrown::RuntimeError, "get_multi_controlled_unitary: a 2x2 matrix does not act on 2 target qubits.",
         ""},
        {"controlled U too large",
         [] { GateUnitaryMatrixUtils::get_multi_controlled_unitary(square_identity(4), {2}, {0}); },
         Thrown::RuntimeError, "get_multi_controlled_unitary: a 4x4 matrix does not act on 1 target qubits.",
         ""},

        // Registers.
        {"register of 3 with two qubits", [] { QuantumRegister(3, "", {4, 5}); }, Thrown::RuntimeError,
         "error number of qubits provided.",
         line("QuantumRegister 107 Hexlume::QuantumRegister::QuantumRegister error number of qubits "
              "provided.")},
        {"register of 1 with two qubits", [] { QuantumRegister(1, "named", {4, 5}); }, Thrown::RuntimeError,
         "error number of qubits provided.",
         line("QuantumRegister 107 Hexlume::QuantumRegister::QuantumRegister error number of qubits "
              "provided.")},
    };

    // Each case runs inside its own capture. Both the exception and the std::cerr text are
    // compared, and a call that throws nothing still fails.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        std::string written;
        bool threw = false;
        {
            // The capture exists only inside this block, so its text is read in the catch while it
            // is still collecting.
            CerrCapture capture;
            try {
                c.action();
            } catch (const std::exception &e) {
                threw = true;
                // The text is read only when something was thrown. If nothing was, written stays
                // empty and the check below reports the missing exception.
                written = capture.text();
                // The kinds are compared as text, so a mismatch prints both exception type names.
                EXPECT_STREQ(to_text(kind_of(e)), to_text(c.thrown));
                EXPECT_EQ(std::string(e.what()), c.message);
            }
        }
        EXPECT_TRUE(threw) << "nothing was thrown";
        // This runs whether or not anything was thrown, so a case that expects no error line also
        // fails if one was written.
        EXPECT_EQ(written, c.error_lines);
    }
}

} // namespace
