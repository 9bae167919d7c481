/*
 * Turns a block of variational gates into a weighted list of circuits whose sum stands for the
 * block's derivative. get_gate_derivative expands each mutable rotation, controlled or not, into
 * one term per subset of its distinct controls. Each run of fixed gates between mutable ones
 * becomes a single term of weight 1. get_derivative_circuits then takes one term from every factor
 * in block order through expand_term_products, multiplying the coefficients and concatenating the
 * circuits. Wrapped gates other than RX, RY or RZ, and rule types without a derivative rule, raise
 * runtime_error.
 */
#include "Core/Variational/DerivativeCircuits.h"

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"

namespace Hexlume {

namespace {

using Complex = std::complex<double>;

/// Beyond this many controls the expansion of the control projector is refused.
constexpr std::size_t kMostExpandedControls = 16;

// True for the three plain rotations and the three controlled-rotation derivative types;
// differentiated_rotation refuses every other rule type.
bool has_rule(int type)
{
    return type == RX_GATE || type == RY_GATE || type == RZ_GATE || type == CRX_DERIVATIVE_GATE ||
           type == CRY_DERIVATIVE_GATE || type == CRZ_DERIVATIVE_GATE;
}

/// The rotation by `expression` on `target`, daggered or not.
VariationalQuantumGate rotation_gate(int rotation, qsize_t target, const TarnParamSystem::ExpressionNode &expression,
                                     bool dagger)
{
    // Undaggered rotations come from the variational factories. A daggered one is built as a plain
    // rotation marked dagger, carrying the expression as its mutable parameter and `rotation` as
    // its type.
    if (!dagger) {
        switch (rotation) {
        case RX_GATE: return make_variational_rx(target, expression);
        case RY_GATE: return make_variational_ry(target, expression);
        default: return make_variational_rz(target, expression);
        }
    }
    QGate gate = rotation == RX_GATE ? rx_gate(target, 0.0) : rotation == RY_GATE ? ry_gate(target, 0.0)
                                                                                   : rz_gate(target, 0.0);
    gate.set_dagger(true);
    return VariationalQuantumGate(gate, {MutableParam(expression)}, rotation);
}

// The generator P of the rotation, appended after it so that each term holds P·R(θ). Any type
// other than RX or RY falls to Z, as in rotation_gate.
QGate pauli_gate(int rotation, qsize_t target)
{
    switch (rotation) {
    case RX_GATE: return pauli_x_gate(target);
    case RY_GATE: return pauli_y_gate(target);
    default: return pauli_z_gate(target);
    }
}

// Depth-first product in which the last list varies fastest: lists {a,b} and {c,d} give ac, ad,
// bc, bd. An empty list at any depth yields no combination at all. `current` is restored after
// each branch.
void record_combinations(const std::vector<std::vector<DerivativeTerm>> &lists, std::size_t depth,
                         std::vector<DerivativeTerm> &current, std::vector<std::vector<DerivativeTerm>> &out)
{
    for (const DerivativeTerm &term : lists[depth]) {
        current.push_back(term);
        if (depth + 1 == lists.size())
            out.push_back(current);
        else
            record_combinations(lists, depth + 1, current, out);
        current.pop_back();
    }
}

} // namespace

// Falls back to "type N" for a type missing from the name table, so building the message does not
// need the table to hold the type.
std::string type_text(int type)
{
    auto it = gate_type_to_name.find(type);
    return it == gate_type_to_name.end() ? "type " + std::to_string(type) : it->second;
}

// Sorted with repeats removed, so a qubit listed twice as a control counts once in the 2^n
// expansion.
Qubits distinct_controls(const QGate &gate)
{
    Qubits controls = gate.control_ref();
    std::sort(controls.begin(), controls.end());
    controls.erase(std::unique(controls.begin(), controls.end()), controls.end());
    return controls;
}

// The first mutable parameter must hold alternative 1 of the variant, the expression. An empty
// list or any other alternative throws bad_variant_access.
const TarnParamSystem::ExpressionNode &differentiated_expression(const VariationalQuantumGate &gate)
{
    const std::vector<MutableParam> &parameters = gate.mutable_params();
    // Thrown here rather than by std::get, whose text names the call instead.
    if (parameters.empty() || parameters.front().index() != 1)
        throw std::bad_variant_access();
    return std::get<1>(parameters.front());
}

int differentiated_rotation(const VariationalQuantumGate &gate)
{
    // Two types are checked. The variational gate's rule type must have a derivative rule, and the
    // gate it wraps must itself be a single-axis rotation.
    const int rule = gate.gate_type();
    if (!has_rule(rule))
        throw std::runtime_error("Cannot implement gradient for GateType:" + gate_type_to_name.at(rule));
    const int type = gate.gate().gate_type();
    if (type != RX_GATE && type != RY_GATE && type != RZ_GATE)
        throw std::runtime_error("AdjointDiffEngine: a variational gate of type " + type_text(rule) + " holds a " +
                                 gate.gate().name() + " gate; only RX, RY and RZ gates can be differentiated.");
    return type;
}

std::vector<DerivativeTerm> get_gate_derivative(const VariationalQuantumGate &gate)
{
    // Fixed gates have no derivative terms.
    if (!gate.is_mutable())
        return {};
    const TarnParamSystem::ExpressionNode &expression = differentiated_expression(gate);
    const int rotation = differentiated_rotation(gate);
    const QGate &qgate = gate.gate();
    if (qgate.target_ref().size() != 1)
        throw std::runtime_error("AdjointDiffEngine: a " + qgate.name() + " gate on " +
                                 std::to_string(qgate.target_ref().size()) + " target qubits.");
    const qsize_t target = qgate.target_ref().front();
    const Qubits controls = distinct_controls(qgate);
    // At 16 controls the expansion already holds 65536 terms.
    if (controls.size() > kMostExpandedControls)
        throw std::runtime_error("get_gate_derivative: a rotation under " + std::to_string(controls.size()) +
                                 " controls would expand into 2^" + std::to_string(controls.size()) +
                                 " terms; at most " + std::to_string(kMostExpandedControls) + " controls are expanded.");

    // R = exp(-iθP/2) has dR/dθ = -(i/2)·P·R, while its dagger gives +(i/2)·P·R†, hence the sign.
    // Under n controls only the part where every control is 1 moves, and that projector is
    // Π(I−Z_c)/2 = 2^-n Σ_S (−1)^|S| Z_S.
    const bool dagger = qgate.is_dagger();
    const double sign = dagger ? -1.0 : 1.0;
    const std::size_t subsets = std::size_t{1} << controls.size();
    const double scale = 0.5 / static_cast<double>(subsets); // exact: a power of two
    std::vector<DerivativeTerm> terms;
    terms.reserve(subsets);
    // Bit i of `subset` selects Z on controls[i]. With one control and no dagger, subset 0 gives
    // −0.25i·(R, P) and subset 1 gives +0.25i·(Z on the control, R, P). With no controls there is
    // the single term −0.5i·(R, P).
    for (std::size_t subset = 0; subset < subsets; ++subset) {
        const double parity = (__builtin_popcountll(subset) & 1) ? -1.0 : 1.0;
        DerivativeTerm term{Complex(0.0, -sign * parity * scale), BrantleTemplate()};
        for (std::size_t i = 0; i < controls.size(); ++i)
            if ((subset >> i) & 1u)
                term.circuit.append(pauli_z_gate(controls[i]));
        // The rotation goes in without its controls; the projector terms above take their place.
        term.circuit.append(rotation_gate(rotation, target, expression, dagger));
        term.circuit.append(pauli_gate(rotation, target));
        terms.push_back(std::move(term));
    }
    return terms;
}

std::vector<std::vector<DerivativeTerm>> expand_term_products(const std::vector<std::vector<DerivativeTerm>> &lists)
{
    std::vector<std::vector<DerivativeTerm>> combinations;
    // An empty list of factors gives no combinations rather than one empty product.
    if (lists.empty())
        return combinations;
    std::vector<DerivativeTerm> current;
    current.reserve(lists.size());
    record_combinations(lists, 0, current, combinations);
    return combinations;
}

std::vector<DerivativeTerm> get_derivative_circuits(const BrantleTemplate &block)
{
    // A block with no mutable gate yields no terms.
    if (!block.has_mutable())
        return {};
    std::vector<std::vector<DerivativeTerm>> factors;
    BrantleTemplate run;
    // Fixed gates gather into `run`. Each mutable gate closes the run as a one-term factor of
    // weight 1, then adds its own derivative terms as the next factor, keeping block order.
    for (const VariationalQuantumGate &gate : block.gates()) {
        if (!gate.is_mutable()) {
            run.append(gate);
            continue;
        }
        if (run.size() != 0) {
            factors.push_back({DerivativeTerm{Complex(1.0, 0.0), std::move(run)}});
            // Reassigned so the moved-from run is known to be empty before gates are appended
            // again.
            run = BrantleTemplate();
        }
        factors.push_back(get_gate_derivative(gate));
    }
    if (run.size() != 0)
        factors.push_back({DerivativeTerm{Complex(1.0, 0.0), std::move(run)}});

    std::vector<DerivativeTerm> terms;
    // Each combination picks one term per factor, so in every result each mutable gate is replaced
    // by one of its derivative terms. Example: H, RX(θ), CNOT gives the single term −0.5i·(H,
    // RX(θ), X, CNOT).
    for (const std::vector<DerivativeTerm> &combination : expand_term_products(factors)) {
        DerivativeTerm term{Complex(1.0, 0.0), BrantleTemplate()};
        for (const DerivativeTerm &factor : combination) {
            term.coefficient *= factor.coefficient;
            term.circuit.append_template(factor.circuit);
        }
        terms.push_back(std::move(term));
    }
    return terms;
}

} // namespace Hexlume
