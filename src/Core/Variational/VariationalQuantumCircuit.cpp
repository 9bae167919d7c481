/*
 * Builds and runs a parameterised circuit. Gates appended to a shared template refer to elements
 * of one shared Parameter through expressions, and the adjoint engine holds both. Calling with a
 * params array binds each parameter set in turn, evaluates the template into a concrete circuit
 * and collects the circuits. The gradient calls bind each set, run one adjoint pass and read the
 * Parameter's gradients and expectation. Each of these paths refuses angles that are NaN or
 * infinite, and on such a refusal puts the Parameter back to its binding from before the call.
 */
#include "Core/Variational/VariationalQuantumCircuit.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>
#include <variant>

#include <fmt/format.h>

#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/MemoryBudget.h"
#include "Core/Variational/IndexOutOfBoundsException.h"
#include "Core/Variational/NonFiniteAngle.h"

namespace Hexlume {

using TarnParamSystem::IndexMap;
using TarnParamSystem::ParamExpression;
using TarnParamSystem::Variable;

namespace {

// Entry-point names passed into refusals so the error names the call that failed.
constexpr const char *kCall = "Brantle.__call__";
constexpr const char *kGradients = "Brantle.get_gradients";
constexpr const char *kGradientsAndExpectation = "Brantle.get_gradients_and_expectation";

/// The Parameter's binding before a call, put back when the call refuses a
/// set for an angle or gradient that is not finite: nothing of it stays.
class SavedBinding {
public:
    // The snapshot is taken at construction, so it must be made before the first bind_data of a
    // call. Only refuse restores it: on a normal return, or on any other exception, the Parameter
    // keeps the last set bound.
    explicit SavedBinding(Parameter &parameter) : m_parameter(parameter), m_saved(parameter.binding()) {}

    [[noreturn]] void refuse(const char *who, std::uint64_t set, const BrantleTemplate &tmpl,
                             const NonFiniteAngle &angle)
    {
        m_parameter.restore(std::move(m_saved));
        refuse_non_finite_angle(who, set, tmpl, angle);
    }

private:
    Parameter &m_parameter;
    Parameter::Binding m_saved;
};

/// Refuses parameter set `set` when an expression made an angle of `circuit`,
/// the template evaluated gate by gate, infinite or NaN.
void check_angles(SavedBinding &saved, const char *who, std::uint64_t set, const BrantleTemplate &tmpl,
                  const QCircuit &circuit)
{
    const auto &gates = tmpl.gates();
    const auto &operations = circuit.operations();
    // Template gate g and circuit operation g are paired by position. Gates not marked mutable
    // carry fixed angles and are skipped.
    for (std::size_t g = 0; g < gates.size() && g < operations.size(); ++g) {
        if (!gates[g].is_mutable())
            continue;
        for (double angle : std::get<QGate>(operations[g]).parameter_ref())
            if (!std::isfinite(angle))
                saved.refuse(who, set, tmpl, NonFiniteAngle(g, angle));
    }
}

/// One adjoint pass for parameter set `set`, a refused angle named with the set.
void run_set(SavedBinding &saved, AdjointDiffEngine &engine, const Hamiltonian &hamiltonian, bool with_expectation,
             const char *who, std::uint64_t set)
{
    try {
        engine.run_adjoint_diff(hamiltonian, with_expectation);
    } catch (const NonFiniteAngle &angle) {
        // The set index, which the engine does not have, is attached here.
        saved.refuse(who, set, *engine.get_template(), angle);
    }
}

} // namespace

VariationalQuantumCircuit::VariationalQuantumCircuit(bool pre_split)
    : m_parameter(std::make_shared<Parameter>()), m_template(std::make_shared<BrantleTemplate>()),
      m_engine(m_template, m_parameter), m_pre_split(pre_split)
{
    // Done once the members exist, so the template's expressions and the engine refer to the same
    // Parameter object.
    m_template->set_parameter(m_parameter);
}

void VariationalQuantumCircuit::set_Param(const std::vector<std::uint64_t> &dims) { m_parameter->set_dims(dims); }

void VariationalQuantumCircuit::set_Param(const std::vector<std::uint64_t> &dims,
                                          const std::vector<std::string> &labels)
{
    m_parameter->set_dims_info(dims, labels);
}

std::vector<std::uint64_t> VariationalQuantumCircuit::get_Param_dims() const { return m_parameter->get_dims(); }

std::uint64_t VariationalQuantumCircuit::mutable_parameter_total() const { return m_parameter->size(); }

ParamExpression VariationalQuantumCircuit::Param(const std::vector<std::uint64_t> &idxs, const std::string &label)
{
    std::uint64_t flat = 0;
    try {
        // set_label throws if the label is already used. An out-of-range index is reported under
        // this entry point's name.
        flat = m_parameter->set_label(idxs, label);
    } catch (const IndexOutOfBoundsException &) {
        throw std::runtime_error("Brantle Param: index out of bounds");
    }
    // The expression holds the Parameter and the flat index, not a value.
    return TarnParamSystem::make_variable_expression(m_parameter, flat);
}

ParamExpression VariationalQuantumCircuit::Param(const std::vector<std::uint64_t> &idxs) const
{
    return TarnParamSystem::make_variable_expression(m_parameter, m_parameter->flat_index(idxs));
}

ParamExpression VariationalQuantumCircuit::Param(const std::string &label) const
{
    // An unknown label makes pos_at throw.
    return TarnParamSystem::make_variable_expression(m_parameter, m_parameter->pos_at(label));
}

VariationalQuantumCircuit &VariationalQuantumCircuit::operator<<(const QGate &gate)
{
    m_template->append(gate);
    return *this;
}

VariationalQuantumCircuit &VariationalQuantumCircuit::operator<<(const QCircuit &circuit)
{
    m_template->append(circuit);
    return *this;
}

VariationalQuantumCircuit &VariationalQuantumCircuit::operator<<(const VariationalQuantumGate &gate)
{
    m_template->append(gate);
    return *this;
}

VariationalQuantumCircuit &VariationalQuantumCircuit::append(const VariationalQuantumCircuit &sub,
                                                             const PlaceholderPairs &pairs)
{
    IndexMap map;
    // Each pair maps one of sub's elements (left) to one of this circuit's elements (right). A
    // repeated left side overwrites its earlier target.
    for (const auto &[left, right] : pairs) {
        Variable sub_variable;
        Variable self_variable;
        if (!left.is_variable(sub_variable) || !right.is_variable(self_variable))
            throw std::runtime_error(
                "Brantle.append : the placeholders' map of self and subtarn are invalid. Here, ParamExpression "
                "object should just have only one placeholder ");
        // A pair with its sides swapped, or taken from a third circuit, fails here.
        if (sub_variable.parameter != sub.m_parameter || self_variable.parameter != m_parameter)
            throw std::runtime_error(
                "Brantle.append : the placeholders' map of self and subtarn are invalid.parameters of self and "
                "subtarn are error. ParamExpression object with one subtarn's placeholder should be at left, and "
                "ParamExpression object with one self's placeholder should be at right");
        map[sub_variable.index] = self_variable.index;
    }

    const std::uint64_t sub_total = sub.m_parameter->size();
    const std::uint64_t self_total = m_parameter->size();
    // Keys are distinct and, as checked below, all lie under sub_total, so equal counts mean every
    // element of sub is mapped exactly once. For example, a sub of size 2 needs pairs for both 0
    // and 1.
    if (map.size() != sub_total)
        throw std::runtime_error(
            "Brantle.append : the placeholders' map of self and subtarn are invalid. Should set all placeholders of "
            "subtarn");
    for (const auto &[from, to] : map) {
        if (from >= sub_total || to >= self_total)
            throw std::runtime_error(
                "Brantle.append : the dict for mapping placeholders of self and subtarn are invalid.");
    }

    // When sub shares this template its gate list grows below: take only the
    // gates present now, re-reading each by position since the list may move.
    const BrantleTemplate &source = *sub.m_template;
    // Every pair has been checked by now, so a refused map leaves the template unchanged.
    const std::size_t count = source.size();
    for (std::size_t i = 0; i < count; ++i) {
        // Each clone's expressions are rebuilt against this Parameter through the index map.
        VariationalQuantumGate clone = source.gates()[i].clone_substituted(m_parameter, map);
        m_template->append(clone);
    }
    return *this;
}

BrantleResultOld VariationalQuantumCircuit::operator()(const double *data, const std::vector<std::uint64_t> &shape)
{
    const std::uint64_t n = m_parameter->size();
    const std::vector<std::uint64_t> &param_dims = m_parameter->get_dims();
    // The params array's shape ends with the Parameter's dims, and the leading dims count the
    // parameter sets.
    if (shape.size() < param_dims.size())
        throw std::out_of_range("invalid vector subscript");
    // Points at the first trailing dim, where the Parameter's dims begin.
    const auto batch_end = shape.end() - static_cast<std::ptrdiff_t>(param_dims.size());

    // Set k is read at data + k*n, so the trailing dims must hold exactly n
    // values: fewer would read past the array, more would misalign the sets.
    if (!param_dims.empty()) {
        // A zero trailing dim means zero values per set, which only an empty Parameter accepts.
        // The loop is skipped in that case, so the division never sees zero.
        const bool empty = std::find(batch_end, shape.end(), 0) != shape.end();
        std::uint64_t per_set = empty ? 0 : 1;
        bool overflow = false;
        for (auto it = batch_end; it != shape.end() && !empty; ++it) {
            // Checked before each multiply, so a product past 2^64 - 1 is reported instead of
            // wrapping into a false match.
            overflow = overflow || per_set > std::numeric_limits<std::uint64_t>::max() / *it;
            per_set *= *it;
        }
        if (overflow || per_set != n) {
            std::string dims_text;
            for (auto it = batch_end; it != shape.end(); ++it)
                dims_text += (dims_text.empty() ? "" : " x ") + std::to_string(*it);
            throw std::runtime_error("Brantle.__call__ : the last " + std::to_string(param_dims.size()) +
                                     " dims of the params array (" + dims_text + ") hold " +
                                     (overflow ? std::string("more than 2^64 - 1") : std::to_string(per_set)) +
                                     " values per parameter set, but the parameter has " + std::to_string(n) +
                                     " elements.");
        }
    }

    // For example, Parameter dims {2,3} (n = 6) with shape {4,2,3} give batch {4}: four sets read
    // at data, data+6, data+12 and data+18. A shape of {2,3} alone has no batch dims and counts as
    // one set.
    std::vector<std::uint64_t> batch_dims(shape.begin(), batch_end);
    if (batch_dims.empty())
        batch_dims = {1};
    NdArrayBase batch_shape;
    batch_shape.set_dims(batch_dims);
    const std::uint64_t total = batch_shape.size();

    SavedBinding saved(*m_parameter);
    std::vector<QCircuit> circuits(total);
    for (std::uint64_t k = 0; k < total; ++k) {
        cancellation_point(m_template->size() + 1);
        QCircuit circuit;
        // Binding copies the set and the evaluation below reads that copy, so sets cannot
        // interfere. After the loop the Parameter stays bound to the last set.
        m_parameter->bind_data(data + k * n);
        m_template->to_circuit(circuit, false);
        // A bad angle aborts the whole call and restores the earlier binding. Circuits already
        // built are dropped.
        check_angles(saved, kCall, k, *m_template, circuit);
        circuits[k] = std::move(circuit);
    }

    BrantleResultOld result;
    // Circuits are stored in set order under the batch dims.
    result.assign(std::move(circuits), batch_dims);
    return result;
}

std::string VariationalQuantumCircuit::display_ansatz() const
{
    std::string text = circuit_to_text(*m_template);
    std::cout << text << std::flush;
    return text;
}

// ---- gradients ----

namespace {

constexpr const char *kGradientsCount =
    "Brantle.get_gradients : total of params should be same with total of parameter which self used.";
constexpr const char *kGradientsAndExpectationCount = "Brantle.get_gradients_and_expectation : total of params "
                                                      "should be same with total of parameter which self used.";

/// Refuses `count` values unless they are exactly `sets` parameter sets of `n`.
void check_param_count(std::size_t count, std::uint64_t sets, std::uint64_t n, const char *message)
{
    // Guards sets * n before forming it. For example, n = 3 and sets = 2 require count 6. With n =
    // 0 only a count of 0 passes, whatever sets is.
    if (n != 0 && sets > std::numeric_limits<std::uint64_t>::max() / n)
        throw std::runtime_error(message);
    if (static_cast<std::uint64_t>(count) != sets * n)
        throw std::runtime_error(message);
}

/// Refuses, before the first group runs, a group count whose results could not
/// all be held: each result keeps the object itself, its n values and the
/// Parameter's dims and strides. Nothing bounds the count otherwise when the
/// Parameter is empty (every count times 0 values matches an empty array).
template <class Result>
void check_group_results(std::uint64_t groups, std::uint64_t n, std::size_t dims, const char *who)
{
    // Computed in long double so the product for a huge count cannot wrap. For example, n = 4 with
    // two dims costs sizeof(Result) + 32 + 32 bytes per group.
    const long double per_group = static_cast<long double>(sizeof(Result)) +
                                  static_cast<long double>(sizeof(double)) * static_cast<long double>(n) +
                                  static_cast<long double>(2 * sizeof(std::uint64_t) * dims);
    const long double needed = per_group * static_cast<long double>(groups);
    const auto memory = static_cast<long double>(available_memory());
    // max_size guards the vector of results even when the byte estimate fits.
    if (groups > std::vector<Result>().max_size() || needed > memory)
        throw std::runtime_error(fmt::format("{} : the results of {} parameter groups need {:.0f} bytes, more "
                                             "than the {:.0f} bytes of memory of this machine.",
                                             who, groups, needed, memory));
}

} // namespace

namespace {

BrantleResult::ResGradients gradients_of(const Parameter &parameter)
{
    return BrantleResult::ResGradients(parameter.get_gradients(), parameter.get_dims());
}

BrantleResult::ResGradientsAndExpectation gradients_and_expectation_of(const Parameter &parameter)
{
    return BrantleResult::ResGradientsAndExpectation(gradients_of(parameter), parameter.get_expectation());
}

} // namespace

BrantleResult::ResGradients VariationalQuantumCircuit::get_gradients(const double *params,
                                                                     const Hamiltonian &hamiltonian, DiffMethod)
{
    // The DiffMethod argument is not used: every form runs the adjoint engine.
    return compute_gradients(params, hamiltonian);
}

BrantleResult::ResN<BrantleResult::ResGradients>
VariationalQuantumCircuit::get_gradients(const double *params, const Hamiltonian &hamiltonian,
                                         std::uint64_t param_group_total, DiffMethod)
{
    return compute_gradients(params, hamiltonian, param_group_total);
}

BrantleResult::ResGradientsAndExpectation
VariationalQuantumCircuit::get_gradients_and_expectation(const double *params, const Hamiltonian &hamiltonian,
                                                         DiffMethod)
{
    return compute_gradients_and_expectation(params, hamiltonian);
}

BrantleResult::ResN<BrantleResult::ResGradientsAndExpectation>
VariationalQuantumCircuit::get_gradients_and_expectation(const double *params, const Hamiltonian &hamiltonian,
                                                         std::uint64_t param_group_total, DiffMethod)
{
    return compute_gradients_and_expectation(params, hamiltonian, param_group_total);
}

BrantleResult::ResGradients VariationalQuantumCircuit::compute_gradients(const double *params,
                                                                         const Hamiltonian &hamiltonian)
{
    // The snapshot comes before the bind so a refusal can return to the state from before this
    // call.
    SavedBinding saved(*m_parameter);
    m_parameter->bind_data(params);
    // Here splitting follows the bind, while the grouped forms split once before their loop. In
    // both cases it comes before every adjoint pass.
    m_engine.split_parameterised_blocks();
    run_set(saved, m_engine, hamiltonian, false, kGradients, 0);
    return gradients_of(*m_parameter);
}

BrantleResult::ResN<BrantleResult::ResGradients>
VariationalQuantumCircuit::compute_gradients(const double *params, const Hamiltonian &hamiltonian,
                                             std::uint64_t param_group_total)
{
    const std::uint64_t n = m_parameter->size();
    // Runs before any splitting or binding, so a refused group count leaves the circuit and
    // Parameter untouched.
    check_group_results<BrantleResult::ResGradients>(param_group_total, n, m_parameter->get_dims().size(),
                                                     "Brantle.get_gradients");
    m_engine.split_parameterised_blocks();
    SavedBinding saved(*m_parameter);
    BrantleResult::ResN<BrantleResult::ResGradients> results;
    if (n != 0) // then the groups are no more than the values
        results.reserve(static_cast<std::size_t>(param_group_total));
    // Group g reads n values at params + g*n, so the caller must supply param_group_total * n
    // values.
    for (std::uint64_t g = 0; g < param_group_total; ++g) {
        cancellation_point();
        // bind_data zeroes gradients and expectation, so each group's result holds only its own
        // pass, not a running sum.
        m_parameter->bind_data(params + g * n);
        run_set(saved, m_engine, hamiltonian, false, kGradients, g);
        // Read right after the pass, before the next bind resets the gradients.
        results.push_back(gradients_of(*m_parameter));
    }
    return results;
}

BrantleResult::ResGradientsAndExpectation
VariationalQuantumCircuit::compute_gradients_and_expectation(const double *params, const Hamiltonian &hamiltonian)
{
    SavedBinding saved(*m_parameter);
    m_parameter->bind_data(params);
    m_engine.split_parameterised_blocks();
    run_set(saved, m_engine, hamiltonian, true, kGradientsAndExpectation, 0);
    return gradients_and_expectation_of(*m_parameter);
}

BrantleResult::ResN<BrantleResult::ResGradientsAndExpectation>
VariationalQuantumCircuit::compute_gradients_and_expectation(const double *params, const Hamiltonian &hamiltonian,
                                                             std::uint64_t param_group_total)
{
    const std::uint64_t n = m_parameter->size();
    check_group_results<BrantleResult::ResGradientsAndExpectation>(
        param_group_total, n, m_parameter->get_dims().size(), "Brantle.get_gradients_and_expectation");
    m_engine.split_parameterised_blocks();
    SavedBinding saved(*m_parameter);
    BrantleResult::ResN<BrantleResult::ResGradientsAndExpectation> results;
    if (n != 0) // then the groups are no more than the values
        results.reserve(static_cast<std::size_t>(param_group_total));
    for (std::uint64_t g = 0; g < param_group_total; ++g) {
        cancellation_point();
        m_parameter->bind_data(params + g * n);
        run_set(saved, m_engine, hamiltonian, true, kGradientsAndExpectation, g);
        // Same per-group flow as compute_gradients, with the expectation taken alongside the
        // gradients.
        results.push_back(gradients_and_expectation_of(*m_parameter));
    }
    return results;
}

// ---- the forms with the value count ----

BrantleResult::ResGradients VariationalQuantumCircuit::get_gradients(const double *params, std::size_t count,
                                                                     const Hamiltonian &hamiltonian, DiffMethod)
{
    return compute_gradients(params, count, hamiltonian);
}

BrantleResult::ResN<BrantleResult::ResGradients>
VariationalQuantumCircuit::get_gradients(const double *params, std::size_t count, const Hamiltonian &hamiltonian,
                                         std::uint64_t param_group_total, DiffMethod)
{
    return compute_gradients(params, count, hamiltonian, param_group_total);
}

BrantleResult::ResGradientsAndExpectation
VariationalQuantumCircuit::get_gradients_and_expectation(const double *params, std::size_t count,
                                                         const Hamiltonian &hamiltonian, DiffMethod)
{
    return compute_gradients_and_expectation(params, count, hamiltonian);
}

BrantleResult::ResN<BrantleResult::ResGradientsAndExpectation>
VariationalQuantumCircuit::get_gradients_and_expectation(const double *params, std::size_t count,
                                                         const Hamiltonian &hamiltonian,
                                                         std::uint64_t param_group_total, DiffMethod)
{
    return compute_gradients_and_expectation(params, count, hamiltonian, param_group_total);
}

BrantleResult::ResGradients VariationalQuantumCircuit::compute_gradients(const double *params, std::size_t count,
                                                                         const Hamiltonian &hamiltonian)
{
    // A single set must hold exactly the Parameter's element count.
    check_param_count(count, 1, m_parameter->size(), kGradientsCount);
    return compute_gradients(params, hamiltonian);
}

BrantleResult::ResN<BrantleResult::ResGradients>
VariationalQuantumCircuit::compute_gradients(const double *params, std::size_t count, const Hamiltonian &hamiltonian,
                                             std::uint64_t param_group_total)
{
    // Validates count before the delegated form runs its size and memory check and its loop.
    check_param_count(count, param_group_total, m_parameter->size(), kGradientsCount);
    return compute_gradients(params, hamiltonian, param_group_total);
}

BrantleResult::ResGradientsAndExpectation
VariationalQuantumCircuit::compute_gradients_and_expectation(const double *params, std::size_t count,
                                                             const Hamiltonian &hamiltonian)
{
    // Same count rule as compute_gradients, but this pass also yields the expectation.
    check_param_count(count, 1, m_parameter->size(), kGradientsAndExpectationCount);
    return compute_gradients_and_expectation(params, hamiltonian);
}

BrantleResult::ResN<BrantleResult::ResGradientsAndExpectation>
VariationalQuantumCircuit::compute_gradients_and_expectation(const double *params, std::size_t count,
                                                             const Hamiltonian &hamiltonian,
                                                             std::uint64_t param_group_total)
{
    check_param_count(count, param_group_total, m_parameter->size(), kGradientsAndExpectationCount);
    return compute_gradients_and_expectation(params, hamiltonian, param_group_total);
}

} // namespace Hexlume
