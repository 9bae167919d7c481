#include "Transpiler/BasicTranslationPass.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <future>
#include <stdexcept>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Transpiler/TranslationRules.h"
#include "Transpiler/UnitaryCheck.h"
#include "Utils/SynthesisPrecision.h"

namespace Hexlume {

namespace {

/// Everything from here up passes the translation unchanged.
constexpr int kFirstMarkerType = BARRIER_GATE;
/// A fused run whose product is this close to the identity (up to phase) emits nothing.
constexpr double kIdentityTolerance = 1e-12;

/// The steps of a type's plan entry; null when the type needs none. Never inserts:
/// worker tasks share the plan.
const std::vector<TranslationStepFunction> *plan_steps(const TranslationPlan &plan, int type)
{
    auto entry = plan.find(type);
    if (entry == plan.end() || entry->second.empty())
        return nullptr;
    return &entry->second;
}

std::vector<QGate> apply_steps(std::vector<QGate> gates, const std::vector<TranslationStepFunction> &steps)
{
    for (const TranslationStepFunction &step : steps)
        gates = step(std::move(gates));
    return gates;
}

/// The gate's translation; rules ignore the dagger, so a daggered gate gets the
/// inverse of its rules' output: every flag toggled and the order reversed.
std::vector<QGate> translate_gate(const QGate &gate, const TranslationPlan &plan)
{
    const auto *steps = plan_steps(plan, gate.gate_type());
    if (steps == nullptr)
        return {gate};
    std::vector<QGate> out = apply_steps({gate}, *steps);
    if (gate.is_dagger()) {
        for (QGate &g : out)
            g.toggle_dagger();
        std::reverse(out.begin(), out.end());
    }
    return out;
}

template <class Emit>
void translate_dag_chunk(const std::vector<QGate> &gates, const TranslationPlan &plan, Emit &&emit)
{
    for (const QGate &gate : gates)
        for (QGate &out : translate_gate(gate, plan))
            emit(std::move(out));
}

QMeasure measure_of(const QGate &gate)
{
    const double bit = gate.parameter_ref().empty() ? 0.0 : gate.parameter_ref().front();
    return QMeasure(gate.target_ref().at(0), static_cast<std::uint64_t>(std::max(bit, 0.0)));
}

/// Appends a translated gate to the program: a Measure gate becomes a measure node.
void append_to_program(QProg &program, QGate gate)
{
    if (gate.gate_type() == MEASURE_GATE)
        program.append_measure(measure_of(gate));
    else
        append_gate_node(program, std::move(gate));
}

/// One-qubit gates waiting to be fused, per qubit, and one chunk's output.
struct GateChunkContext {
    explicit GateChunkContext(qsize_t max_qubit)
        : pending_matrices(static_cast<std::size_t>(max_qubit) + 1, QMatrix2cd::Identity()),
          pending_flags(static_cast<std::size_t>(max_qubit) + 1, false)
    {
    }

    std::vector<QMatrix2cd> pending_matrices;
    std::vector<bool> pending_flags;
    std::vector<QGate> results;
};

template <class Emit>
void translate_gate_chunk(const std::vector<QGate> &gates, const TranslationPlan &plan, bool fuse,
                          GateChunkContext &context, Emit &&emit)
{
    auto &matrices = context.pending_matrices;
    auto &flags = context.pending_flags;
    const auto *u4_steps = plan_steps(plan, U4_GATE);

    // False, leaving the run alone, for a gate that is not unitary (a projector, or
    // an ORACLE holding any matrix): fused into a U4 it would become a different,
    // unitary operation.
    auto absorb = [&](const QGate &gate, qsize_t q) {
        const QMatrix2cd g = gate.matrix(true);
        if (!is_unitary_matrix(g))
            return false;
        // A qubit above the announced highest one still gets its own slot.
        if (q >= matrices.size()) {
            matrices.resize(static_cast<std::size_t>(q) + 1, QMatrix2cd::Identity());
            flags.resize(static_cast<std::size_t>(q) + 1, false);
        }
        matrices[q] = g * matrices[q];
        flags[q] = true;
        return true;
    };
    auto flush = [&](qsize_t q) {
        if (q >= matrices.size() || !flags[q])
            return;
        // |1 - |tr(M^H I)| / 2| < tolerance, as equal_up_to_global_phase tests it,
        // without its dynamic-size copies.
        if (!(std::abs(1.0 - std::abs(matrices[q].trace()) / 2.0) < kIdentityTolerance)) {
            std::vector<QGate> fused{u4_gate_from_matrix(q, matrices[q])};
            if (u4_steps != nullptr)
                fused = apply_steps(std::move(fused), *u4_steps);
            for (QGate &g : fused)
                emit(std::move(g));
        }
        matrices[q] = QMatrix2cd::Identity();
        flags[q] = false;
    };

    for (const QGate &gate : gates) {
        if (gate.gate_type() >= kFirstMarkerType) {
            if (fuse)
                for (qsize_t q : gate.target_ref())
                    flush(q);
            emit(QGate(gate));
            continue;
        }
        if (gate.all_qubits_num() == 1) {
            const qsize_t q = gate.control_ref().empty() ? gate.target_ref().front() : gate.control_ref().front();
            if (fuse && absorb(gate, q))
                continue;
            // A gate left out of the fusion ends the run before it on its qubit.
            if (fuse)
                flush(q);
            for (QGate &g : translate_gate(gate, plan))
                emit(std::move(g));
            continue;
        }
        std::vector<QGate> out = translate_gate(gate, plan);
        for (QGate &h : out) {
            if (!fuse) {
                emit(std::move(h));
                continue;
            }
            if (h.all_qubits_num() == 1 &&
                absorb(h, h.control_ref().empty() ? h.target_ref().front() : h.control_ref().front()))
                continue;
            for (qsize_t q : h.all_qubits())
                flush(q);
            emit(std::move(h));
        }
    }
    if (fuse)
        for (qsize_t q = 0; q < matrices.size(); ++q)
            flush(q);
}

/// Runs task(i) for i = 0 .. count-1 as async tasks, each at the caller's
/// precision, and waits for them in order. Every task started is waited for,
/// also while an exception is on its way; the exception of the first failing
/// chunk in order is the one rethrown.
template <class Task>
void run_chunks(std::size_t count, Task task)
{
    const auto chunk = at_callers_precision(std::move(task));
    std::vector<std::future<void>> futures;
    futures.reserve(count);
    try {
        for (std::size_t i = 0; i < count; ++i)
            futures.push_back(std::async(std::launch::async, chunk, i));
    } catch (...) {
        for (auto &f : futures)
            f.wait();
        throw;
    }
    std::exception_ptr first;
    for (auto &f : futures) {
        try {
            f.get();
        } catch (...) {
            if (!first)
                first = std::current_exception();
        }
    }
    if (first)
        std::rethrow_exception(first);
}

} // namespace

BasicTranslationPass::BasicTranslationPass(std::string name, int flag)
    : TranspilationPass(std::move(name), flag), m_rules(build_default_translation_rules())
{
}

DAGQCircuit BasicTranslationPass::operate(const QCircuit &, const TranspilationParameter &) const
{
    throw std::runtime_error("DAGQCircuit BasicTranslationPass::operate() has been deprecated");
}

void BasicTranslationPass::normalize_controlled_gate(QGate &gate)
{
    if (gate.control_ref().empty())
        return;
    if (gate.all_qubits_num() > 2)
        throw std::runtime_error("BasicTranslationPass only supports one and two qubit gates.");
    if (gate.target_ref().empty())
        return; // a control without a target: nothing to rewrite into

    const qsize_t control = gate.control_ref().front();
    const qsize_t target = gate.target_ref().front();
    auto replace = [&](int type, std::vector<double> parameters) {
        QGate two_qubit = gate_implementation.implement(type, {control, target}, {}, std::move(parameters));
        two_qubit.set_dagger(gate.is_dagger());
        gate = std::move(two_qubit);
    };
    switch (gate.gate_type()) {
    case PAULI_X_GATE: replace(CNOT_GATE, {}); break;
    case PAULI_Z_GATE: replace(CZ_GATE, {}); break;
    case P_GATE: replace(CP_GATE, {gate.parameter_ref().at(0)}); break;
    case U4_GATE: replace(CU_GATE, gate.parameters()); break;
    case PAULI_Y_GATE: gate.set_gate_type(CONTROLLED_Y_TYPE); break;
    case X_HALF_PI: gate.set_gate_type(CONTROLLED_X1_TYPE); break;
    case Y_HALF_PI: gate.set_gate_type(CONTROLLED_Y1_TYPE); break;
    case Z_HALF_PI: gate.set_gate_type(CONTROLLED_Z1_TYPE); break;
    case HADAMARD_GATE: gate.set_gate_type(CONTROLLED_H_TYPE); break;
    case T_GATE: gate.set_gate_type(CONTROLLED_T_TYPE); break;
    case S_GATE: gate.set_gate_type(CONTROLLED_S_TYPE); break;
    case 12: gate.set_gate_type(CONTROLLED_TYPE12_TYPE); break;
    case RX_GATE: gate.set_gate_type(CONTROLLED_RX_TYPE); break;
    case RY_GATE: gate.set_gate_type(CONTROLLED_RY_TYPE); break;
    case RZ_GATE: gate.set_gate_type(CONTROLLED_RZ_TYPE); break;
    case RPHI_GATE: gate.set_gate_type(CONTROLLED_RPHI_TYPE); break;
    case U1_GATE: gate.set_gate_type(CONTROLLED_U1_TYPE); break;
    case U2_GATE: gate.set_gate_type(CONTROLLED_U2_TYPE); break;
    case U3_GATE: gate.set_gate_type(CONTROLLED_U3_TYPE); break;
    default: break;
    }
}

std::vector<std::pair<std::size_t, std::size_t>> BasicTranslationPass::chunk_ranges(std::size_t count,
                                                                                   std::size_t chunks)
{
    chunks = std::max<std::size_t>(chunks, 1);
    const std::size_t size = (count + chunks - 1) / chunks;
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    ranges.reserve(chunks);
    for (std::size_t i = 0; i < chunks; ++i) {
        const std::size_t begin = std::min(i * size, count);
        const std::size_t end = i + 1 == chunks ? count : std::min((i + 1) * size, count);
        ranges.emplace_back(begin, end);
    }
    return ranges;
}

void BasicTranslationPass::run(DAGQCircuit &dag, const TranspilationParameter &param) const
{
    std::vector<int> basis = param.basic_gate_types;
    if (basis.empty())
        return;
    basis.push_back(MEASURE_GATE);
    basis.push_back(BARRIER_GATE);

    // Normalisation and the plan may throw: both happen before the graph changes.
    std::vector<QGate> gates = dag.gates();
    GateTypeSet sources;
    for (QGate &gate : gates) {
        normalize_controlled_gate(gate);
        sources.insert(gate.gate_type());
    }
    const TranslationPlan plan = build_translation_plan(m_rules, sources, basis);

    const std::size_t n = gates.size();
    dag.clear();
    if (dag.vertex_index.capacity() < 10 * n)
        dag.vertex_index.reserve(10 * n);

    if (n <= kGraphChunkThreshold) {
        translate_dag_chunk(gates, plan, [&dag](QGate gate) { dag.append_gate(std::move(gate)); });
        return;
    }

    const auto ranges = chunk_ranges(n, kGraphChunks);
    std::vector<std::vector<QGate>> results(ranges.size());
    std::vector<std::vector<QGate>> inputs;
    inputs.reserve(ranges.size());
    for (const auto &[begin, end] : ranges)
        inputs.emplace_back(gates.begin() + static_cast<std::ptrdiff_t>(begin),
                            gates.begin() + static_cast<std::ptrdiff_t>(end));
    run_chunks(ranges.size(), [&](std::size_t i) {
        std::vector<QGate> &out = results[i];
        if (out.capacity() < 10 * inputs[i].size())
            out.reserve(10 * inputs[i].size());
        translate_dag_chunk(inputs[i], plan, [&out](QGate gate) { out.push_back(std::move(gate)); });
    });
    for (auto &chunk : results)
        for (QGate &gate : chunk)
            dag.append_gate(std::move(gate));
}

void BasicTranslationPass::translate_gate_list(const std::vector<QGate> &gates, QProg &program, GateTypeSet &sources,
                                               qsize_t max_qubit, qsize_t wide_gate_count,
                                               const int &optimization_level,
                                               const std::vector<int> &basic_gate_types) const
{
    std::vector<int> basis = basic_gate_types;
    basis.insert(basis.end(), {MEASURE_GATE, BARRIER_GATE, ECHO_GATE, IDLE_GATE});
    const bool fuse = optimization_level != 0;
    if (fuse)
        sources.insert(U4_GATE);
    const TranslationPlan plan = build_translation_plan(m_rules, sources, basis);

    const std::size_t n = gates.size();
    if (wide_gate_count <= kWideGateThreshold && n <= kGateListThreshold) {
        GateChunkContext context(max_qubit);
        translate_gate_chunk(gates, plan, fuse, context,
                             [&program](QGate gate) { append_to_program(program, std::move(gate)); });
        return;
    }

    const std::size_t chunks = std::max<std::size_t>(1, std::min(n, kGateListChunks));
    const auto ranges = chunk_ranges(n, chunks);
    std::vector<std::vector<QGate>> inputs;
    inputs.reserve(ranges.size());
    for (const auto &[begin, end] : ranges)
        inputs.emplace_back(gates.begin() + static_cast<std::ptrdiff_t>(begin),
                            gates.begin() + static_cast<std::ptrdiff_t>(end));
    std::vector<GateChunkContext> contexts(ranges.size(), GateChunkContext(max_qubit));
    run_chunks(ranges.size(), [&](std::size_t i) {
        GateChunkContext &context = contexts[i];
        if (context.results.capacity() < 10 * inputs[i].size())
            context.results.reserve(10 * inputs[i].size());
        translate_gate_chunk(inputs[i], plan, fuse, context,
                             [&context](QGate gate) { context.results.push_back(std::move(gate)); });
    });
    std::size_t total = program.nodes().size();
    for (const GateChunkContext &context : contexts)
        total += context.results.size();
    // Grown at least geometrically: a caller appending several lists to one program
    // must not pay a full move per call.
    if (program.nodes().capacity() < total)
        program.reserve(std::max(total, 2 * program.nodes().capacity()));
    for (GateChunkContext &context : contexts)
        for (QGate &gate : context.results)
            append_to_program(program, std::move(gate));
}

void append_gate_node(QProg &program, QGate gate) { program.append_gate(std::move(gate)); }

namespace {
// Built while the library loads; its constructor touches no other static object.
// Never destroyed: a translation still running at exit goes on using it.
const BasicTranslationPass &process_basic_translation_pass = *new BasicTranslationPass("default", 1);
} // namespace

const BasicTranslationPass &default_basic_translation_pass() { return process_basic_translation_pass; }

} // namespace Hexlume
