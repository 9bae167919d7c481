// VariationalQuantumGate and its factories.
//
// Angles are numbers or `brantle.ParamExpression` objects. That class is
// registered by the brantle module over TarnParamSystem::ParamExpression; an
// argument of that type converts through pybind11's shared registry once brantle
// has been imported, and never before (the number overloads still work then).
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/VariationalQuantumGate.h"
#include "common/ArgumentConversion.h"
#include "common/ObjectLock.h"
#include "hexlume/HexlumeBindings.h"

namespace py = pybind11;

namespace Hexlume::Python {

namespace {

using TarnParamSystem::ParamExpression;

/// One angle from Python: a ParamExpression (its node) or a real number (a
/// float, an int, a NumPy float32 or int64, a 0-d array).
MutableParam to_mutable_param(py::handle value)
{
    // The caster runs with conversion off, so only a registered ParamExpression object loads here;
    // anything else goes on to the number path.
    py::detail::make_caster<ParamExpression> expression;
    if (expression.load(value, false))
        return py::detail::cast_op<const ParamExpression &>(expression).node();
    // An empty result means the value is not a real number, and it ends at the type_error below.
    if (const auto number = real_number(value)) {
        const double angle = *number;
        // NaN and infinities are refused here, so a stored number angle is always finite;
        // float("inf") raises with its repr in the message.
        if (!std::isfinite(angle))
            throw py::value_error("VariationalQuantumGate: the angle " + std::string(py::repr(py::float_(angle))) +
                                  " is not finite.");
        return angle;
    }
    // The message names the value's Python type, for example "str" for a string angle.
    throw py::type_error("VariationalQuantumGate: an angle must be a float or a brantle.ParamExpression, not " +
                         std::string(py::str(py::type::handle_of(value).attr("__name__"))) + ".");
}

/// The gate a variational gate sits on: `type` on `target`, optionally controlled.
QGate rotation(int type, qsize_t target, std::optional<qsize_t> control, double angle)
{
    // The angle is checked against the type before any gate is built.
    require_finite_angle(type, angle);
    Qubits controls;
    if (control) {
        // A control equal to the target is refused, so a controlled factory always spans two
        // distinct qubits; for example, VCRX(2, 2, a) raises and names qubit 2.
        if (*control == target)
            throw py::value_error(gate_type_to_name.at(type) + ": the control qubit is the target qubit " +
                                  std::to_string(target) + ".");
        controls.push_back(*control);
    }
    // The gate has one target, zero or one control, and a single angle.
    return gate_implementation.implement(type, {target}, std::move(controls), {angle});
}

/// Registers NAME(qubit, angle), or NAME(control, target, angle) when
/// `derivative_type` is set: a `type` rotation whose angle is a ParamExpression
/// or a number, of gate type `derivative_type` (controlled) or `type`.
void register_rotation(py::module_ &module, const char *name, int type, std::optional<int> derivative_type,
                       const std::string &doc)
{
    // vtype is the type stored in the gate. VRX stores RX_GATE, and VCRX stores
    // CRX_DERIVATIVE_GATE, not RX_GATE.
    const int vtype = derivative_type.value_or(type);
    if (!derivative_type) {
        // Each name gets two overloads: a ParamExpression argument matches the first, and a number
        // falls through to the second.
        module.def(
            name,
            [type, vtype](qsize_t qubit, const ParamExpression &angle) {
                return VariationalQuantumGate(rotation(type, qubit, std::nullopt, 0.0), {angle.node()}, vtype);
            },
            py::arg("qubit"), py::arg("angle"), doc.c_str());
        module.def(
            name,
            [type, vtype](qsize_t qubit, double angle) {
                return VariationalQuantumGate(rotation(type, qubit, std::nullopt, angle), {angle}, vtype);
            },
            py::arg("qubit"), py::arg("angle"), doc.c_str());
        // The one-qubit factories stop here, and the code below registers only the controlled
        // ones.
        return;
    }
    // Controlled factories take the control first, then the target, and rotation refuses the two
    // being equal.
    module.def(
        name,
        [type, vtype](qsize_t control, qsize_t target, const ParamExpression &angle) {
            return VariationalQuantumGate(rotation(type, target, control, 0.0), {angle.node()}, vtype);
        },
        py::arg("control"), py::arg("target"), py::arg("angle"), doc.c_str());
    module.def(
        name,
        [type, vtype](qsize_t control, qsize_t target, double angle) {
            return VariationalQuantumGate(rotation(type, target, control, angle), {angle}, vtype);
        },
        py::arg("control"), py::arg("target"), py::arg("angle"), doc.c_str());
}

VariationalQuantumGate make_variational_gate(const QGate &gate, const py::sequence &params,
                                             std::optional<int> gate_type)
{
    // A Python str is itself a sequence, so without this check "0.5" would be read as one angle
    // per character.
    if (py::isinstance<py::str>(params))
        throw py::type_error("VariationalQuantumGate: params must be a sequence of angles.");
    // Held: a NumPy array builds each angle as it is read.
    const py::tuple held = held_items(params);
    std::vector<MutableParam> values;
    values.reserve(held.size());
    // The first item that is not an angle raises, and no gate is built.
    for (py::handle p : held)
        values.push_back(to_mutable_param(p));

    // When gate_type is None, the QGate's own type is used.
    const int type = gate_type.value_or(gate.gate_type());
    // The three controlled-derivative types are accepted without the name lookup. Any other type
    // must appear in gate_type_to_name, or a value_error names it.
    const bool derivative = type == CRX_DERIVATIVE_GATE || type == CRY_DERIVATIVE_GATE || type == CRZ_DERIVATIVE_GATE;
    if (!derivative && gate_type_to_name.find(type) == gate_type_to_name.end())
        throw py::value_error("VariationalQuantumGate: unknown gate type " + std::to_string(type) + ".");
    // An empty params list gives a gate with no angles.
    return VariationalQuantumGate(gate, std::move(values), type);
}

std::string text_of(const VariationalQuantumGate &gate) { return gate_to_text(gate, 8); }

} // namespace

// The class is registered first, then the six factories that return it.
void register_variational_gates(py::module_ &module)
{
    py::class_<VariationalQuantumGate>(
        module, "VariationalQuantumGate",
        "A gate of an ansatz whose angles are numbers or brantle.ParamExpression objects, evaluated each time "
        "the ansatz is.")
        .def(py::init(&make_variational_gate), py::arg("gate"), py::arg("params"), py::arg("gate_type") = py::none(),
             "The QGate `gate` with the angles `params` (a sequence: a list, tuple or NumPy array; at least one "
             "per angle of the gate, each a real number or a brantle.ParamExpression of one Parameter; angles "
             "beyond the gate's own are kept but read by no matrix) and the gate type that selects its derivative "
             "rule (default: the gate's own). Empty `params` gives a fixed gate.")
        .def_property_readonly("gate_type", &VariationalQuantumGate::gate_type,
                               "The type given at construction (46/47/48 for the controlled rotations).")
        .def_property_readonly("qubits", &VariationalQuantumGate::qubits, "Control qubits first, then the targets.")
        .def_property_readonly(
            "gate", [](const VariationalQuantumGate &g) { return g.gate(); },
            "The QGate carrying the qubits, controls and dagger flag.")
        .def(
            "to_qgate",
            [](const VariationalQuantumGate &g) {
                // Evaluating writes the expression's cached values: under the
                // lock of its Parameter, which brantle's released calls hold.
                for (const MutableParam &p : g.mutable_params())
                    if (const auto *node = std::get_if<TarnParamSystem::ExpressionNode>(&p);
                        node && *node && (*node)->parameter()) {
                        // The lock is taken for the first angle that is an expression with a
                        // Parameter. The function returns inside the loop, so at most one such
                        // lock is held during evaluation.
                        ObjectLock lock((*node)->parameter()->mutex());
                        return g.to_qgate();
                    }
                // This path is reached when no angle is an expression with a Parameter, for
                // example when every angle is a number, and it evaluates without a lock.
                return g.to_qgate();
            },
             "The QGate with every angle evaluated from the current parameter values.")
        .def("__str__", &text_of, "The gate's line of the ansatz listing.");

    // nullopt makes the one-argument-qubit form NAME(qubit, angle).
    register_rotation(module, "VRX", RX_GATE, std::nullopt, "A variational RX on `qubit`.");
    register_rotation(module, "VRY", RY_GATE, std::nullopt, "A variational RY on `qubit`.");
    register_rotation(module, "VRZ", RZ_GATE, std::nullopt, "A variational RZ on `qubit`.");
    // A derivative type makes the form NAME(control, target, angle) and sets the stored gate type.
    register_rotation(module, "VCRX", RX_GATE, CRX_DERIVATIVE_GATE,
                      "A variational RX on `target` controlled by `control` (gate type 46).");
    register_rotation(module, "VCRY", RY_GATE, CRY_DERIVATIVE_GATE,
                      "A variational RY on `target` controlled by `control` (gate type 47).");
    register_rotation(module, "VCRZ", RZ_GATE, CRZ_DERIVATIVE_GATE,
                      "A variational RZ on `target` controlled by `control` (gate type 48).");
}

} // namespace Hexlume::Python
