#pragma once

#include <complex>
#include <string>
#include <vector>

#include "Core/Variational/BrantleTemplate.h"
#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace Hexlume {

/// A gate type's name, or "type N" for a type without one.
std::string type_text(int type);
/// The gate's control qubits, sorted, each once.
Qubits distinct_controls(const QGate &gate);

/// A piece of an ansatz for adjoint differentiation: the fixed gates since the
/// previous variational gate, then one variational gate (the last piece also
/// holds the fixed gates after it). `expression` is that gate's first angle, the
/// one differentiated.
struct ParameterisedBlock {
    TarnParamSystem::ExpressionNode expression;
    BrantleTemplate block;
};

/// One term of an operator sum: `coefficient` times the operator of `circuit`
/// (its gates applied in order, each evaluated on the Parameter's binding).
struct DerivativeTerm {
    std::complex<double> coefficient;
    BrantleTemplate circuit;
};

/// The first angle of a variational gate, the one differentiated. A number there
/// throws std::bad_variant_access ("bad variant access").
const TarnParamSystem::ExpressionNode &differentiated_expression(const VariationalQuantumGate &gate);

/// The rotation (RX_GATE, RY_GATE or RZ_GATE) a variational gate is differentiated
/// as: the type of its QGate. Refused with std::runtime_error: a gate type without a
/// derivative rule (rules exist for RX, RY, RZ and their controlled forms 46-48),
/// "Cannot implement gradient for GateType:" followed by the type's name
/// (std::out_of_range "invalid map<K, T> key" for a type without one); a rule on a
/// QGate that is no RX, RY or RZ.
int differentiated_rotation(const VariationalQuantumGate &gate);

/// The derivative of one variational gate with respect to its first angle e, as
/// an operator sum; no terms for a gate without parameters. The gate is
/// differentiated as the gate it is: for R(e) = exp(-i e P / 2) on its target,
/// daggered (s = -1) or not (s = 1), under the controls C (each a projector
/// (I - Z)/2 onto 1),
///   dU/de = (-i s / 2) prod over c in C of (I - Z_c)/2 * P R(e)^(s),
/// expanded over the subsets S of C (ascending, the empty set first) into the
/// terms (-i s / 2) (-1)^|S| / 2^|C| [Z on each c in S, R(e) daggered as the gate
/// is, P on the target]. Without controls that is (-0.5i, [R(e), P]); with one
/// control c, (-0.25i, [R(e), P]) and (+0.25i, [Z_c, R(e), P]). Besides the
/// refusals of differentiated_expression and differentiated_rotation, more than
/// 16 distinct controls are refused (2^|C| terms).
std::vector<DerivativeTerm> get_gate_derivative(const VariationalQuantumGate &gate);

/// Every combination of one term from each list, in order, the first list
/// varying slowest; none when a list is empty or there are no lists.
std::vector<std::vector<DerivativeTerm>> expand_term_products(const std::vector<std::vector<DerivativeTerm>> &lists);

/// The derivative of a block with respect to its variational gate's first angle:
/// runs of fixed gates become the one-term factors (1, run), each variational gate
/// its get_gate_derivative, and every combination of one term per factor (see
/// expand_term_products) one term whose coefficient is the product of the
/// factors' and whose circuit is theirs concatenated in order. No terms for a
/// block without a variational gate.
std::vector<DerivativeTerm> get_derivative_circuits(const BrantleTemplate &block);

} // namespace Hexlume
