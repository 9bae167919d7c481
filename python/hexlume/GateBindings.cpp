// QGate and the gate factories.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/GateUnitaryMatrix/GateUnitaryMatrixUtils.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/Variational/VariationalQuantumGate.h"
#include "common/SignalChecks.h"
#include "hexlume/HexlumeBindings.h"

namespace py = pybind11;

namespace Hexlume::Python {

// The qubits are compared pairwise, and the later occurrence is the one reported: for [3, 1, 3]
// the test with i = 2 and j = 0 raises "qubit 3 is given twice". An empty list or a single qubit
// always passes.
void check_distinct_qubits(const std::string &who, const Qubits &qubits)
{
    for (std::size_t i = 0; i < qubits.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (qubits[i] == qubits[j])
                throw py::value_error(who + ": qubit " + std::to_string(qubits[i]) + " is given twice.");
}

// The message prints the angle through Python's repr of a float, so the value reads as Python
// writes it, for example nan or inf.
void require_finite_angle(int type, double angle)
{
    if (!std::isfinite(angle))
        throw py::value_error(gate_type_to_name.at(type) + ": the angle " + std::string(py::repr(py::float_(angle))) +
                              " is not finite.");
}

namespace {

/// A gate of `type` whose qubits are all targets, as the core's factories make them
/// (CNOT, CZ, CP, CU and TOFFOLI list their controls first).
QGate make_gate(int type, Qubits targets, std::vector<double> parameters = {})
{
    // Both checks run before gate_implementation.implement, so a repeated qubit or a non-finite
    // angle raises ValueError naming the gate type, and no gate is built. The empty third argument
    // means there are no controls: every qubit passed in is a target.
    check_distinct_qubits(gate_type_to_name.at(type), targets);
    for (double angle : parameters)
        require_finite_angle(type, angle);
    return gate_implementation.implement(type, std::move(targets), {}, std::move(parameters));
}

/// `matrix` with its index bits moved so that bit k belongs to the k-th smallest
/// qubit; `bit_qubits[j]` is the qubit on bit j of `matrix`.
QMatrixXcd to_ascending_order(const QMatrixXcd &matrix, const Qubits &bit_qubits)
{
    // The qubits must be distinct, which make_gate and Oracle both enforce; with distinct qubits
    // the position of each qubit in `sorted` is a bijection onto the bits 0..n-1.
    Qubits sorted = bit_qubits;
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::size_t> new_bit(bit_qubits.size());
    // Worked example: bit_qubits {5, 2, 7} sorts to {2, 5, 7}, which gives new_bit {1, 0, 2}. Bit
    // 0 (qubit 5) moves to bit 1, and bit 1 (qubit 2) moves to bit 0.
    for (std::size_t j = 0; j < bit_qubits.size(); ++j)
        new_bit[j] = static_cast<std::size_t>(std::find(sorted.begin(), sorted.end(), bit_qubits[j]) - sorted.begin());

    // move_bits sends each set bit j of an index to new_bit[j]. Continuing the example, row index
    // 0b001 becomes 0b010 and 0b011 stays 0b011.
    auto move_bits = [&](Eigen::Index index) {
        Eigen::Index moved = 0;
        for (std::size_t j = 0; j < new_bit.size(); ++j)
            if (index >> j & 1)
                moved |= Eigen::Index{1} << new_bit[j];
        return moved;
    };
    // The same bit permutation is applied to rows and columns, so the result is the same operator
    // with its qubits relabelled. Every entry is written exactly once because move_bits is a
    // bijection.
    QMatrixXcd result(matrix.rows(), matrix.cols());
    for (Eigen::Index r = 0; r < matrix.rows(); ++r)
        for (Eigen::Index c = 0; c < matrix.cols(); ++c)
            result(move_bits(r), move_bits(c)) = matrix(r, c);
    return result;
}

/// The gate's matrix over all its qubits, bit k on the k-th smallest, controls
/// and dagger applied. The core's own expansion leaves TOFFOLI (target on bit 0)
/// and ORACLE gates of three or more qubits (first qubit on bit 0) in their own
/// order; those two are placed here.
QMatrixXcd expanded_matrix(const QGate &gate)
{
    // The targets are referenced, not copied, and they are read only while the gate is alive.
    const Qubits &targets = gate.target_ref();
    QMatrixXcd over_targets;
    // TOFFOLI's targets are {c0, c1, target}, and its own matrix has the target on bit 0, so bit j
    // of that matrix belongs to targets[2 - j]. For TOFFOLI(4, 0, 2) the bit list is {2, 0, 4}.
    if (gate.gate_type() == TOFFOLI_GATE)
        over_targets = to_ascending_order(gate.matrix_not_expanded(), {targets[2], targets[1], targets[0]});
    else if (gate.gate_type() == ORACLE_GATE && targets.size() > 2)
        over_targets = to_ascending_order(gate.matrix_not_expanded(), targets);
    else
        over_targets = gate.matrix_expanded();

    // The controls are wrapped around the target matrix only after it is in ascending order. The
    // dagger is applied last, to the whole controlled matrix.
    QMatrixXcd full = GateUnitaryMatrixUtils::get_multi_controlled_unitary(over_targets, gate.control_ref(), targets);
    if (gate.is_dagger())
        full = full.adjoint().eval();
    return full;
}

QGate controlled(const QGate &gate, const Qubits &qubits)
{
    // gate.qubits() holds only the targets, so only a qubit the gate acts on is refused here.
    const Qubits targets = gate.qubits();
    for (qsize_t q : qubits)
        if (std::find(targets.begin(), targets.end(), q) != targets.end())
            throw py::value_error("QGate.control: qubit " + std::to_string(q) + " is a target of the gate.");
    // The gate is a value: control() works on a copy, and the Python object it was called on keeps
    // its controls.
    QGate copy = gate;
    copy.add_controls(qubits);
    return copy;
}

// This prints the same text the circuit listing gives for this gate.
std::string gate_text(const QGate &gate) { return gate_to_text(VariationalQuantumGate(gate), 8); }

// One row of a factory table: the Python function's name, the core's gate type number and its
// docstring. Each table below becomes one module function per row.
struct FixedGate {
    const char *name;
    int type;
    const char *doc;
};

} // namespace

void register_gates(py::module_ &module)
{
    py::class_<QGate>(module, "QGate",
                      "One quantum gate: its type, target qubits (in the gate's own order: CNOT lists the "
                      "control, then the target), control qubits, angles and dagger flag. Made by the gate "
                      "functions of this module; a value: dagger() and control() return new gates.")
        .def_property_readonly("name", &QGate::name, "The gate type's name, as \"CNOT\".")
        .def_property_readonly("gate_type", &QGate::gate_type, "The gate type's number.")
        .def_property_readonly("qubits", &QGate::qubits, "The target qubits, in the gate's own order.")
        .def_property_readonly("control_qubits", &QGate::control_qubits,
                               "The control qubits added by control(), in the order given.")
        .def_property_readonly("parameters", &QGate::parameters, "The angles, in the order of the gate's formula.")
        .def("is_dagger", &QGate::is_dagger, "True when the gate stands for the adjoint of its matrix.")
        .def("dagger", &QGate::dagger, "A copy with the dagger flag inverted.")
        .def("control", &controlled, py::arg("qubits"),
             "A copy controlled by `qubits` in addition to its present controls. A target qubit is refused "
             "with ValueError.")
        .def(
            "matrix",
            [](const QGate &gate, bool expanded) {
                // With expanded=False the raw type matrix is returned, with neither the reordering
                // nor the controls or dagger of expanded_matrix.
                return matrix_to_numpy(expanded ? expanded_matrix(gate) : gate.matrix_not_expanded());
            },
            py::arg("expanded") = true,
            "The gate's unitary as a complex128 array. expanded=True: over all the gate's qubits, controls "
            "included, in ascending qubit order with the smallest qubit on index bit 0, controls and dagger "
            "applied. expanded=False: the matrix of the gate type alone in its own qubit order (CNOT, CZ, CP, "
            "CU and TOFFOLI: first qubit on the highest bit; RZX and ORACLE: first qubit on bit 0), without "
            "controls or dagger.")
        .def("__str__", &gate_text)
        .def("__repr__", [](const QGate &gate) {
            // The lists go through the stl casters, so they print as Python lists, for example
            // QGate(name='CNOT', qubits=[0, 1], control_qubits=[], parameters=[], dagger=False).
            return py::str("QGate(name={!r}, qubits={}, control_qubits={}, parameters={}, dagger={})")
                .format(gate.name(), gate.qubits(), gate.control_qubits(), gate.parameters(), gate.is_dagger());
        });

    // The gates here take one qubit and no angle, so make_gate is given an empty parameter list.
    static const FixedGate fixed_gates[] = {
        {"I", I_GATE, "The identity on `qubit`."},
        {"X", PAULI_X_GATE, "Pauli X on `qubit`."},
        {"Y", PAULI_Y_GATE, "Pauli Y on `qubit`."},
        {"Z", PAULI_Z_GATE, "Pauli Z on `qubit`."},
        {"X1", X_HALF_PI, "RX(pi/2) on `qubit`."},
        {"Y1", Y_HALF_PI, "RY(pi/2) on `qubit`."},
        {"Z1", Z_HALF_PI, "RZ(pi/2) on `qubit`."},
        {"H", HADAMARD_GATE, "Hadamard on `qubit`."},
        {"T", T_GATE, "T = diag(1, e^(i pi/4)) on `qubit`."},
        {"S", S_GATE, "S = diag(1, i) on `qubit`."},
    };
    // The lambda captures the type by value, so each registered function keeps the type of its own
    // row after the loop has moved on.
    for (const FixedGate &g : fixed_gates)
        module.def(g.name, [type = g.type](qsize_t qubit) { return make_gate(type, {qubit}); }, py::arg("qubit"),
                   g.doc);

    // These gates take one angle, passed as the gate's only parameter and checked for finiteness
    // in make_gate.
    static const FixedGate one_angle_gates[] = {
        {"P", P_GATE, "diag(1, e^(i angle)) on `qubit`."},
        {"U1", U1_GATE, "diag(1, e^(i angle)) on `qubit`."},
        {"RX", RX_GATE, "exp(-i angle X / 2) on `qubit`."},
        {"RY", RY_GATE, "exp(-i angle Y / 2) on `qubit`."},
        {"RZ", RZ_GATE, "exp(-i angle Z / 2) on `qubit`."},
    };
    for (const FixedGate &g : one_angle_gates)
        module.def(
            g.name, [type = g.type](qsize_t qubit, double angle) { return make_gate(type, {qubit}, {angle}); },
            py::arg("qubit"), py::arg("angle"), g.doc);

    // Parameters go to the core in the order of the Python arguments: theta first, then phi.
    module.def(
        "RPhi", [](qsize_t qubit, double theta, double phi) { return make_gate(RPHI_GATE, {qubit}, {theta, phi}); },
        py::arg("qubit"), py::arg("theta"), py::arg("phi"),
        "A rotation by `theta` about the axis (cos phi, sin phi, 0) on `qubit`.");
    // The same ordering applies here: phi comes before lam, and U3 below takes theta, phi and lam
    // in turn.
    module.def(
        "U2", [](qsize_t qubit, double phi, double lam) { return make_gate(U2_GATE, {qubit}, {phi, lam}); },
        py::arg("qubit"), py::arg("phi"), py::arg("lam"), "U3(pi/2, phi, lam) on `qubit`.");
    module.def(
        "U3",
        [](qsize_t qubit, double theta, double phi, double lam) {
            return make_gate(U3_GATE, {qubit}, {theta, phi, lam});
        },
        py::arg("qubit"), py::arg("theta"), py::arg("phi"), py::arg("lam"),
        "[[cos(theta/2), -e^(i lam) sin(theta/2)], [e^(i phi) sin(theta/2), e^(i (phi + lam)) cos(theta/2)]] on "
        "`qubit`.");
    module.def(
        "U4",
        [](qsize_t qubit, double alpha, double beta, double gamma, double delta) {
            return make_gate(U4_GATE, {qubit}, {alpha, beta, gamma, delta});
        },
        py::arg("qubit"), py::arg("alpha"), py::arg("beta"), py::arg("gamma"), py::arg("delta"),
        "e^(i alpha) RZ(beta) RY(gamma) RZ(delta) on `qubit`.");

    // The control of CNOT is a target in the core's sense. It comes first in qubits and does not
    // appear in control_qubits, so control() later adds controls on top of it.
    module.def(
        "CNOT", [](qsize_t control, qsize_t target) { return make_gate(CNOT_GATE, {control, target}); },
        py::arg("control"), py::arg("target"), "Controlled X; both qubits are the gate's targets, control first.");
    module.def(
        "CZ", [](qsize_t control, qsize_t target) { return make_gate(CZ_GATE, {control, target}); },
        py::arg("control"), py::arg("target"), "Controlled Z; both qubits are the gate's targets, control first.");
    module.def(
        "CP",
        [](qsize_t control, qsize_t target, double angle) {
            return make_gate(CP_GATE, {control, target}, {angle});
        },
        py::arg("control"), py::arg("target"), py::arg("angle"),
        "Controlled P(angle); both qubits are the gate's targets, control first.");
    module.def(
        "CU",
        [](qsize_t control, qsize_t target, double alpha, double beta, double gamma, double delta) {
            return make_gate(CU_GATE, {control, target}, {alpha, beta, gamma, delta});
        },
        py::arg("control"), py::arg("target"), py::arg("alpha"), py::arg("beta"), py::arg("gamma"),
        py::arg("delta"), "Controlled U4(alpha, beta, gamma, delta); both qubits are targets, control first.");

    // These gates act on two qubits that may not be equal; make_gate refuses SWAP(1, 1).
    static const FixedGate swaps[] = {
        {"SWAP", SWAP_GATE, "Exchanges qubits `a` and `b`."},
        {"ISWAP", ISWAP_GATE, "Exchanges |01> and |10> of `a` and `b` with a factor i."},
        {"SQISWAP", SQISWAP_GATE, "The square root of ISWAP on `a` and `b`."},
    };
    for (const FixedGate &g : swaps)
        module.def(g.name, [type = g.type](qsize_t a, qsize_t b) { return make_gate(type, {a, b}); }, py::arg("a"),
                   py::arg("b"), g.doc);

    static const FixedGate two_qubit_rotations[] = {
        {"RXX", RXX_GATE, "exp(-i angle X_a X_b / 2)."},
        {"RYY", RYY_GATE, "exp(-i angle Y_a Y_b / 2)."},
        {"RZZ", RZZ_GATE, "exp(-i angle Z_a Z_b / 2)."},
        {"RZX", RZX_GATE, "exp(-i angle Z_a X_b / 2)."},
    };
    // Each rotation takes the angle as its only parameter; a is the gate's first qubit and b its
    // second.
    for (const FixedGate &g : two_qubit_rotations)
        module.def(
            g.name, [type = g.type](qsize_t a, qsize_t b, double angle) { return make_gate(type, {a, b}, {angle}); },
            py::arg("a"), py::arg("b"), py::arg("angle"), g.doc);

    // The targets are listed in the order {c0, c1, target}; expanded_matrix relies on this order
    // when it reverses the list.
    module.def(
        "TOFFOLI",
        [](qsize_t c0, qsize_t c1, qsize_t target) { return make_gate(TOFFOLI_GATE, {c0, c1, target}); },
        py::arg("c0"), py::arg("c1"), py::arg("target"),
        "X on `target` when `c0` and `c1` are both 1; all three qubits are the gate's targets, controls first.");

    module.def(
        "Oracle",
        [](const Qubits &qubits, py::handle matrix) {
            // An empty list is refused here. Otherwise it would ask for a 1 x 1 matrix, because
            // dim = 1 << 0.
            if (qubits.empty())
                throw py::value_error("Oracle: the gate needs at least one qubit.");
            // The cap of 30 is checked before any conversion, which bounds dim at 2^30.
            if (qubits.size() > 30)
                throw py::value_error("Oracle: at most 30 qubits.");
            // The qubit checks run with the interpreter lock still held, before the matrix is
            // touched.
            check_distinct_qubits("Oracle", qubits);
            // The conversion to a complex128 array needs the interpreter lock, so it happens
            // before the release. The lambda below captures `array` by reference and only reads
            // its numbers.
            const ComplexMatrixArray array = complex_matrix_array(matrix, "Oracle");
            // The copy and the unitarity test of a wide matrix take seconds (half
            // an Eigen product at 12 qubits): other threads run meanwhile, and
            // Ctrl-C stops them.
            return released_with_signal_checks([&] {
                // matrix_from_array passes a cancellation point after each row, so Ctrl-C can stop
                // the copy of a wide matrix partway through.
                const QMatrixXcd m = matrix_from_array(array);
                // A ValueError thrown here leaves released_with_signal_checks with the interpreter
                // lock taken again, so it reaches Python as usual.
                if (!m.allFinite())
                    throw py::value_error("Oracle: the matrix has an entry that is not finite.");
                // The matrix must be 2^n on a side: 3 qubits need an 8 x 8 matrix.
                const Eigen::Index dim = Eigen::Index{1} << qubits.size();
                if (m.rows() != dim || m.cols() != dim)
                    throw py::value_error("Oracle: a gate on " + std::to_string(qubits.size()) + " qubits takes a " +
                                          std::to_string(dim) + " x " + std::to_string(dim) + " matrix, not " +
                                          std::to_string(m.rows()) + " x " + std::to_string(m.cols()) + ".");
                // Oracle is built inside the released region, so its work on `m` also runs without
                // the lock and under the signal checks.
                return Oracle(qubits, m);
            });
        },
        py::arg("qubits"), py::arg("matrix"),
        "A gate of an explicit unitary on `qubits`: a 2^n x 2^n complex matrix whose index bit i belongs to "
        "qubits[i]. A matrix that is not unitary (to 1e-6) or of the wrong size raises ValueError.");
}

} // namespace Hexlume::Python
