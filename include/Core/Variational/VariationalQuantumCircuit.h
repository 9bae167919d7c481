#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Variational/AdjointDiff.h"
#include "Core/Variational/BrantleResult.h"
#include "Core/Variational/BrantleResultOld.h"
#include "Core/Variational/BrantleTemplate.h"
#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/Parameter.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace Hexlume {

/// The user's ansatz: a Parameter and a template whose variational gates draw
/// their angles from it.
///
/// Copies are handles: a copy shares the Parameter and the template with the
/// circuit it was made from, so gates appended and dims set through either
/// show in both.
class VariationalQuantumCircuit {
public:
    /// (sub-circuit placeholder, self placeholder) pairs of a placeholder append.
    using PlaceholderPairs =
        std::vector<std::pair<TarnParamSystem::ParamExpression, TarnParamSystem::ParamExpression>>;

    /// An empty circuit: a Parameter without dims and an empty template locked
    /// to it. `pre_split` is kept but read by nothing: blocks are split on
    /// every gradient call.
    explicit VariationalQuantumCircuit(bool pre_split = true);

    /// Parameter::set_dims.
    void set_Param(const std::vector<std::uint64_t> &dims);
    /// Parameter::set_dims_info.
    void set_Param(const std::vector<std::uint64_t> &dims, const std::vector<std::string> &labels);
    std::vector<std::uint64_t> get_Param_dims() const;
    /// Parameter::size.
    std::uint64_t mutable_parameter_total() const;

    /// Labels the element at `idxs` (Parameter::set_label, whose refusal of a
    /// label in use passes through) and returns a variable expression of it.
    /// An index outside the Parameter throws std::runtime_error
    /// "Brantle Param: index out of bounds".
    TarnParamSystem::ParamExpression Param(const std::vector<std::uint64_t> &idxs, const std::string &label);
    /// A variable expression of the element at `idxs`; the index errors of
    /// Parameter::flat_index pass through unchanged.
    TarnParamSystem::ParamExpression Param(const std::vector<std::uint64_t> &idxs) const;
    /// So that Param({0}) means the index list, not a label.
    TarnParamSystem::ParamExpression Param(std::initializer_list<std::uint64_t> idxs) const
    {
        return Param(std::vector<std::uint64_t>(idxs));
    }
    /// A variable expression of the element carrying `label` (Parameter::pos_at).
    TarnParamSystem::ParamExpression Param(const std::string &label) const;

    /// Appends to the shared template (BrantleTemplate::append and its checks).
    VariationalQuantumCircuit &operator<<(const QGate &gate);
    VariationalQuantumCircuit &operator<<(const QCircuit &circuit);
    VariationalQuantumCircuit &operator<<(const VariationalQuantumGate &gate);

    /// Appends every gate of `sub`, its variables moved onto this circuit's
    /// Parameter through `pairs` (sub placeholder -> self placeholder; a later
    /// pair for the same sub element wins).
    ///
    /// The pairs are checked in order, then the map as a whole (every element of
    /// sub's Parameter mapped, every index inside its Parameter), all before any
    /// gate is appended; each refusal is a std::runtime_error. The gates are
    /// then appended one by one, so a gate refused by the template leaves the
    /// ones before it appended. Appending a circuit to itself (or to a copy
    /// sharing its template) appends the gates present when the call starts.
    VariationalQuantumCircuit &append(const VariationalQuantumCircuit &sub, const PlaceholderPairs &pairs);

    /// Evaluates the ansatz for a batch of parameter sets into circuits.
    ///
    /// `shape` is the row-major shape of `data`: its last d entries (d, the
    /// Parameter's dim count) describe one parameter set and must hold exactly
    /// mutable_parameter_total() values; the leading entries are the batch dims.
    /// Set k is read from data[k*n .. k*n+n-1] and builds circuit k; the result's
    /// shape is the batch dims, or {1} without any. Refusals, all before
    /// anything is bound: fewer than d entries (std::out_of_range "invalid
    /// vector subscript"), a count per set other than n (std::runtime_error
    /// naming both), batch dims NdArrayBase refuses. A Parameter without dims
    /// takes no per-set check: its binding refuses every set. The Parameter
    /// stays bound to the last set. A set whose expressions make an angle of
    /// a variational gate infinite or NaN is refused with std::invalid_argument
    /// naming the set and the gate (refuse_non_finite_angle), the Parameter then
    /// bound as before the call.
    BrantleResultOld operator()(const double *data, const std::vector<std::uint64_t> &shape);

    /// circuit_to_text of the template, written to std::cout (flushed, no
    /// newline added) and returned.
    std::string display_ansatz() const;

    // Gradients of E = <psi|H|psi>, |psi> the ansatz applied to |0...0>, with
    // respect to every Parameter element, by adjoint differentiation (the only
    // method; `method` is not consulted). `params` points to the first value: one
    // parameter set of n = mutable_parameter_total() values, or `param_group_total`
    // sets one after the other, set g at params + g * n; the caller guarantees
    // that many values. One set: Parameter::bind_data, then
    // AdjointDiffEngine::split_parameterised_blocks and run_adjoint_diff. Groups:
    // a group count whose results would not fit in the machine's memory is
    // refused first (std::runtime_error naming both figures), then one split and
    // a binding and a run per set; no groups give no results.
    // The refusals of Parameter::bind_data and of the engine pass through, all
    // before any simulation. Each result carries the Parameter's dims, so
    // at({i, j}) is the gradient of Param({i, j}). The Parameter stays bound to
    // the last set, its gradient buffer and expectation holding that set's
    // results. A set whose expressions make an angle, or a gradient entry
    // through an angle's expression, infinite or NaN is refused with
    // std::invalid_argument naming the set and the gate
    // (refuse_non_finite_angle); the Parameter is then bound as before the call.

    BrantleResult::ResGradients get_gradients(const double *params, const Hamiltonian &hamiltonian,
                                              DiffMethod method = ADJOINT_DIFF);
    BrantleResult::ResN<BrantleResult::ResGradients> get_gradients(const double *params,
                                                                   const Hamiltonian &hamiltonian,
                                                                   std::uint64_t param_group_total,
                                                                   DiffMethod method = ADJOINT_DIFF);
    BrantleResult::ResGradientsAndExpectation get_gradients_and_expectation(const double *params,
                                                                            const Hamiltonian &hamiltonian,
                                                                            DiffMethod method = ADJOINT_DIFF);
    BrantleResult::ResN<BrantleResult::ResGradientsAndExpectation>
    get_gradients_and_expectation(const double *params, const Hamiltonian &hamiltonian,
                                  std::uint64_t param_group_total, DiffMethod method = ADJOINT_DIFF);

    /// The gradient members without the method argument.
    BrantleResult::ResGradients compute_gradients(const double *params, const Hamiltonian &hamiltonian);
    BrantleResult::ResN<BrantleResult::ResGradients> compute_gradients(const double *params,
                                                                       const Hamiltonian &hamiltonian,
                                                                       std::uint64_t param_group_total);
    BrantleResult::ResGradientsAndExpectation compute_gradients_and_expectation(const double *params,
                                                                                const Hamiltonian &hamiltonian);
    BrantleResult::ResN<BrantleResult::ResGradientsAndExpectation>
    compute_gradients_and_expectation(const double *params, const Hamiltonian &hamiltonian,
                                      std::uint64_t param_group_total);

    // The same with the number of values, `count`, checked first: a count other
    // than the sets times n (or a product that overflows) is refused with
    // std::runtime_error "Brantle.get_gradients : total of params should be same
    // with total of parameter which self used." (get_gradients_and_expectation in
    // place of get_gradients for those members) before anything else. The
    // bindings call these.

    BrantleResult::ResGradients get_gradients(const double *params, std::size_t count,
                                              const Hamiltonian &hamiltonian, DiffMethod method = ADJOINT_DIFF);
    BrantleResult::ResN<BrantleResult::ResGradients> get_gradients(const double *params, std::size_t count,
                                                                   const Hamiltonian &hamiltonian,
                                                                   std::uint64_t param_group_total,
                                                                   DiffMethod method = ADJOINT_DIFF);
    BrantleResult::ResGradientsAndExpectation get_gradients_and_expectation(const double *params, std::size_t count,
                                                                            const Hamiltonian &hamiltonian,
                                                                            DiffMethod method = ADJOINT_DIFF);
    BrantleResult::ResN<BrantleResult::ResGradientsAndExpectation>
    get_gradients_and_expectation(const double *params, std::size_t count, const Hamiltonian &hamiltonian,
                                  std::uint64_t param_group_total, DiffMethod method = ADJOINT_DIFF);

    BrantleResult::ResGradients compute_gradients(const double *params, std::size_t count,
                                                  const Hamiltonian &hamiltonian);
    BrantleResult::ResN<BrantleResult::ResGradients> compute_gradients(const double *params, std::size_t count,
                                                                       const Hamiltonian &hamiltonian,
                                                                       std::uint64_t param_group_total);
    BrantleResult::ResGradientsAndExpectation compute_gradients_and_expectation(const double *params,
                                                                                std::size_t count,
                                                                                const Hamiltonian &hamiltonian);
    BrantleResult::ResN<BrantleResult::ResGradientsAndExpectation>
    compute_gradients_and_expectation(const double *params, std::size_t count, const Hamiltonian &hamiltonian,
                                      std::uint64_t param_group_total);

    /// The differentiation engine (its block size can be tuned through it).
    AdjointDiffEngine &engine() { return m_engine; }
    const AdjointDiffEngine &engine() const { return m_engine; }

    const std::shared_ptr<Parameter> &parameter() const { return m_parameter; }
    const std::shared_ptr<BrantleTemplate> &get_template() const { return m_template; }
    bool pre_split() const { return m_pre_split; }

private:
    std::shared_ptr<Parameter> m_parameter;
    std::shared_ptr<BrantleTemplate> m_template;
    /// Built on the template and the Parameter; a copy keeps its own blocks, plan
    /// and buffers.
    AdjointDiffEngine m_engine;
    bool m_pre_split;
};

} // namespace Hexlume
