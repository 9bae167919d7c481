// QCircuit.
#include <algorithm>
#include <string>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"
#include "hexlume/HexlumeBindings.h"

namespace py = pybind11;

namespace Hexlume::Python {

namespace {

/// A copy of `circuit` whose every operation is also controlled by `qubits`.
QCircuit controlled(const QCircuit &circuit, const Qubits &qubits)
{
    // check_distinct_qubits runs first, so a list such as [2, 2] is refused as "given twice"
    // before the overlap test below looks at it.
    check_distinct_qubits("QCircuit.control", qubits);
    // The test uses circuit.qubits(), which lists the circuit's control qubits as well as the ones
    // its gates act on, so a qubit that is already a control is refused too.
    const Qubits used = circuit.qubits();
    for (qsize_t q : qubits)
        if (std::find(used.begin(), used.end(), q) != used.end())
            throw py::value_error("QCircuit.control: qubit " + std::to_string(q) + " is already used by the circuit.");
    // The copy is made only once every check has passed, and the receiver is never changed: a
    // refusal leaves nothing behind, and the Python circuit stays as it was.
    QCircuit copy = circuit;
    copy.add_controls(qubits);
    return copy;
}

// The listing walks gate_operations(), so sub-circuits appear flattened with dagger and controls
// applied. Each gate is wrapped as a VariationalQuantumGate so that the shared gate_to_text
// formatter can print it. An empty circuit gives an empty string.
std::string circuit_text(const QCircuit &circuit)
{
    std::string text;
    for (const QGate &gate : circuit.gate_operations())
        text += gate_to_text(VariationalQuantumGate(gate), 8);
    return text;
}

} // namespace

void register_circuits(py::module_ &module)
{
    // The appends return the receiver itself: pybind11 hands back the Python
    // object that already owns it, so chains build one circuit.
    const auto self = py::return_value_policy::reference;

    // Both append and __lshift__ are registered twice. pybind11 tries the overloads in the order
    // they were registered, so a QGate argument takes the first one and a QCircuit the second.
    py::class_<QCircuit>(module, "QCircuit",
                         "An ordered list of gates and sub-circuits. Appending stores a copy. dagger() and "
                         "control() return new circuits; gates() lists the gates with them applied.")
        .def(py::init<>(), "An empty circuit named QCircuit_<n>.")
        .def("append", [](QCircuit &c, const QGate &g) -> QCircuit & { return c.append_gate(g); }, py::arg("gate"),
             self, "Appends a copy of `gate`; returns the circuit.")
        .def("append", [](QCircuit &c, const QCircuit &sub) -> QCircuit & { return c.append_circuit(sub); },
             py::arg("circuit"), self, "Appends a copy of `circuit` as one operation; returns the circuit.")
        .def("__lshift__", [](QCircuit &c, const QGate &g) -> QCircuit & { return c.append_gate(g); }, self)
        .def("__lshift__", [](QCircuit &c, const QCircuit &sub) -> QCircuit & { return c.append_circuit(sub); },
             self)
        .def("dagger", &QCircuit::dagger, "The adjoint circuit: operations reversed, each one daggered.")
        .def("control", &controlled, py::arg("qubits"),
             "A copy whose every operation is controlled by `qubits` as well. A qubit the circuit already "
             "uses raises ValueError.")
        .def(
            "gates", [](const QCircuit &c) { return c.gate_operations(); },
            "The gates in execution order, sub-circuits flattened, with dagger and controls applied.")
        .def("qubits", &QCircuit::qubits, "The control qubits, then the used qubits in order of first use.")
        .def_property_readonly("name", &QCircuit::name)
        .def("__len__", [](const QCircuit &c) { return c.gate_operations().size(); },
             "The number of gates once flattened.")
        .def("__str__", &circuit_text, "The gate listing of the flattened circuit.");
}

} // namespace Hexlume::Python
