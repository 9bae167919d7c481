// Adjoint differentiation on blocked state passes.
//
// Plan: the template's gates become operations with their matrices (fixed gates
// once per plan, rotations once per binding). The operations are then cut into
// segments: each segment owns a set S of at most K qubits and takes, in order,
// every remaining operation confined to S whose earlier neighbours (operations
// sharing a qubit) are already taken. Executing the segments one after the other
// applies the circuit exactly: only operations on disjoint qubits change order.
//
// A pass over a segment walks the 2^(n-K) blocks of the state that S spans (the
// amplitudes that differ only in the qubits of S), copies each block into a
// buffer that stays in cache, applies the segment's operations to it and copies
// it back. The lowest qubits belong to S wherever there is room, so a block is
// read in runs of consecutive amplitudes.
//
// Forward: |psi> from |0...0>, segment by segment; consecutive one-qubit gates on
// the same qubit (same controls) are applied as the product of their matrices.
// Nothing else is fused, and no gate is rewritten up to a phase. Then |lambda> = H|psi> and
// E = <psi|lambda> in one pass. Backward, segment by segment in reverse and
// operation by operation in reverse inside each block: for a rotation
// U = exp(-i s t P / 2) under controls C (s = -1 when daggered),
//   dE/dt = 2 Re <lambda| dU/dt |psi_before> = s Im <lambda| Pc P |psi_after>,
// read from both states in the pass that moves them back through U. The block
// holding the first rotation is not written back.
//
// Every sum is taken over fixed slices of the blocks, then over the slices in
// order, so results do not depend on the thread count.

#include "Core/Variational/AdjointDiff.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/LoopsWithLooks.h"
#include "Core/Utilities/MemoryBudget.h"
#include "Core/Utilities/StateBufferCache.h"
#include "Core/Utilities/ThreadBudget.h"
#include "Core/Variational/AdjointDiffKernels.h"
#include "Core/Variational/NonFiniteAngle.h"

namespace Hexlume {

using adjoint::Complex;
using adjoint::LocalOp;
using adjoint::OpKind;

namespace {

constexpr const char *kEngine = "AdjointDiffEngine: ";
// Blocks are summed in at most this many slices.
constexpr std::uint64_t kSlices = 64;
// Amplitudes per chunk of the H pass; its sign tables cover the low bits.
constexpr unsigned kChunkBits = 6;
// Qubits below this always belong to a segment: blocks are read in runs of
// 2^kLowRun amplitudes (128 bytes), whole cache lines.
constexpr unsigned kLowRun = 3;

unsigned popcount(std::uint64_t v) { return static_cast<unsigned>(__builtin_popcountll(v)); }

double parity_sign(std::uint64_t v) { return (popcount(v) & 1) ? -1.0 : 1.0; }

/// Bits of `value` placed on the set bits of `mask`, lowest first.
std::uint64_t deposit_bits(std::uint64_t value, std::uint64_t mask)
{
    std::uint64_t out = 0;
    for (; mask != 0 && value != 0; mask &= mask - 1, value >>= 1)
        if (value & 1)
            out |= mask & (~mask + 1);
    return out;
}

/// Threads of the engine's passes over a state of `amplitudes`: the simulator's
/// loop rule, so the engine and the gate kernels share one team size.
unsigned team_size(std::uint64_t amplitudes) { return kernel_thread_count(amplitudes); }

/// Threads for a loop over a state of `amplitudes` split into `items` pieces:
/// the team size, at most one per piece. Always set on the loop itself.
unsigned loop_threads(std::uint64_t amplitudes, std::uint64_t items)
{
    return static_cast<unsigned>(std::max<std::uint64_t>(1, std::min<std::uint64_t>(team_size(amplitudes), items)));
}

/// Doubles aligned to a cache line; contents undefined until written.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    AlignedBuffer(const AlignedBuffer &) = delete;
    AlignedBuffer &operator=(const AlignedBuffer &) = delete;
    ~AlignedBuffer() { std::free(m_data); }

    /// Room for `count` doubles; a buffer far larger than needed is given back.
    void ensure(std::size_t count)
    {
        if (count <= m_count && count >= m_count / 16)
            return;
        std::free(m_data);
        m_data = nullptr;
        m_count = 0;
        const std::size_t bytes = ((count * sizeof(double) + 63) / 64) * 64;
        m_data = allocate_releasing_cache_on_failure([bytes] {
            auto *data = static_cast<double *>(std::aligned_alloc(64, bytes));
            if (data == nullptr)
                throw std::bad_alloc();
            return data;
        });
        m_count = count;
    }
    double *data() { return m_data; }
    std::size_t count() const { return m_count; }

private:
    double *m_data = nullptr;
    std::size_t m_count = 0;
};

std::vector<Complex> row_major(const QMatrixXcd &m)
{
    const auto rows = static_cast<std::size_t>(m.rows()), cols = static_cast<std::size_t>(m.cols());
    std::vector<Complex> flat(rows * cols);
    for (std::size_t r = 0; r < rows; ++r)
        for (std::size_t c = 0; c < cols; ++c)
            flat[r * cols + c] = m(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c));
    return flat;
}

std::vector<Complex> adjoint_of(const std::vector<Complex> &m)
{
    const auto d = static_cast<std::size_t>(std::llround(std::sqrt(static_cast<double>(m.size()))));
    std::vector<Complex> out(m.size());
    for (std::size_t r = 0; r < d; ++r)
        for (std::size_t c = 0; c < d; ++c)
            out[r * d + c] = std::conj(m[c * d + r]);
    return out;
}

} // namespace

// ---- the plan ----

namespace {

struct PlanOp {
    OpKind kind = OpKind::Matrix1;
    std::vector<std::uint64_t> targets; // qubits
    std::uint64_t controls = 0;         // qubit mask
    std::uint64_t mask = 0;             // targets and controls
    std::vector<Complex> matrix;        // as applied forward
    std::vector<Complex> inverse;
    // Rotations only.
    TarnParamSystem::ExpressionNode node;
    double sign = 1.0;
    double gradient = 0.0;
    std::size_t gate = 0;                // position in the template
    std::vector<std::uint64_t> elements; // Parameter elements the angle reads

    bool is_rotation() const { return kind == OpKind::RotX || kind == OpKind::RotY || kind == OpKind::RotZ; }
};

struct Segment {
    std::uint64_t qubits = 0;               // the set S, as a mask
    unsigned low_run = 0;                   // qubits 0 .. low_run-1 are in S
    std::vector<std::uint64_t> run_offsets; // state offset of each run of a block
    std::vector<LocalOp> ops;               // in execution order
    std::vector<std::size_t> plan_index;    // plan operation of each op
    std::vector<std::vector<std::uint32_t>> dense_targets;
    std::vector<std::size_t> rotations;     // plan operation of each gradient slot
    // The forward pass: runs of one-target ops on the same qubit under the same
    // controls applied as the product of their matrices, one sweep per run.
    std::vector<LocalOp> forward;
    std::vector<std::pair<std::size_t, std::size_t>> forward_runs; // [first, last) in ops
    std::vector<Complex> products;                                 // 4 per run
};

struct Term {
    std::uint64_t x_high = 0, x_low = 0, z = 0;
    double gr = 0.0, gi = 0.0; // Re(coef) (-i)^y
    double sign_low[std::size_t{1} << kChunkBits] = {};
};

} // namespace

struct AdjointDiffEngine::Plan {
    /// The operator `terms` were read from, to read a new one only when it differs.
    PauliOperator::TermMap observable;
    bool has_observable = false;
    unsigned limit = 0; // the piece size the segments were cut for
    std::uint64_t qubits = 0;
    unsigned block = 0; // K
    bool in_place = true;
    std::vector<PlanOp> ops;
    std::vector<Segment> segments;
    std::vector<Term> terms;
    std::size_t rotation_count = 0;
    std::size_t first_rotation_segment = 0;
};

struct AdjointDiffEngine::Workspace {
    AlignedBuffer psi, lambda, blocks;
    std::vector<double> partial;
};

namespace {

/// Qubit masks of the gate, refusing what the state kernels refuse.
void set_qubits(PlanOp &op, const Qubits &targets, const Qubits &controls)
{
    if (targets.empty())
        throw std::runtime_error(std::string(kEngine) + "a gate without target qubits.");
    std::uint64_t control_mask = 0, target_mask = 0;
    for (qsize_t c : controls) {
        if (c >= 63)
            throw std::runtime_error(std::string(kEngine) + "qubit " + std::to_string(c) + " is beyond the 63 qubits a state can hold.");
        control_mask |= std::uint64_t{1} << c;
    }
    for (qsize_t t : targets) {
        if (t >= 63)
            throw std::runtime_error(std::string(kEngine) + "qubit " + std::to_string(t) + " is beyond the 63 qubits a state can hold.");
        const std::uint64_t bit = std::uint64_t{1} << t;
        if ((target_mask | control_mask) & bit)
            throw std::runtime_error(std::string(kEngine) + "Repeated qubit positions found.");
        target_mask |= bit;
    }
    op.targets.assign(targets.begin(), targets.end());
    op.controls = control_mask;
    op.mask = control_mask | target_mask;
}

void set_matrix(PlanOp &op, std::vector<Complex> matrix, bool dagger)
{
    op.matrix = dagger ? adjoint_of(matrix) : std::move(matrix);
    op.inverse = adjoint_of(op.matrix);
}

/// A one-target matrix on `target`, as exchange, diagonal or general.
void one_target(PlanOp &op, std::vector<Complex> m, bool dagger)
{
    const Complex zero(0.0, 0.0), one(1.0, 0.0);
    if (m[0] == zero && m[1] == one && m[2] == one && m[3] == zero)
        op.kind = OpKind::X;
    else if (m[1] == zero && m[2] == zero)
        op.kind = OpKind::Diag;
    else
        op.kind = OpKind::Matrix1;
    set_matrix(op, std::move(m), dagger);
}

void check_unitary(const QMatrixXcd &m, const QGate &gate)
{
    const auto d = m.rows();
    if (m.cols() != d || d < 2 || (d & (d - 1)) != 0 ||
        static_cast<std::size_t>(d) != std::size_t{1} << gate.target_ref().size())
        throw std::runtime_error(std::string(kEngine) + "an ORACLE gate on " +
                                 std::to_string(gate.target_ref().size()) + " qubits has a matrix of " +
                                 std::to_string(m.rows()) + " x " + std::to_string(m.cols()) + ".");
    const QMatrixXcd product = m.adjoint() * m;
    const double deviation = (product - QMatrixXcd::Identity(d, d)).cwiseAbs().maxCoeff();
    if (!(deviation <= 1e-6))
        throw std::runtime_error(std::string(kEngine) +
                                 "an ORACLE gate whose matrix is not unitary cannot be run backward.");
}

/// The operation of a fixed gate, or none for gates that leave the state alone.
bool fixed_operation(const QGate &gate, PlanOp &op)
{
    const int type = gate.gate_type();
    if (type >= BARRIER_GATE || type == I_GATE)
        return false;
    if (type == P0_GATE || type == P1_GATE || type == P00_GATE || type == P11_GATE)
        throw std::runtime_error(std::string(kEngine) + "the " + type_text(type) +
                                 " gate is not unitary: a circuit holding it cannot be run backward.");

    Qubits targets = gate.target_ref();
    Qubits controls = distinct_controls(gate);
    const bool dagger = gate.is_dagger();
    set_qubits(op, targets, controls); // refuses repeated qubits as the gate lists them
    switch (type) {
    case CNOT_GATE:
    case CZ_GATE:
    case CP_GATE:
    case CU_GATE: {
        // The first target controls a one-qubit block on the second.
        if (targets.size() != 2)
            break;
        controls.push_back(targets[0]);
        set_qubits(op, {targets[1]}, controls);
        if (type == CNOT_GATE) {
            op.kind = OpKind::X;
            return true;
        }
        if (type == CZ_GATE) {
            op.kind = OpKind::Diag;
            set_matrix(op, {1.0, 0.0, 0.0, -1.0}, false);
            return true;
        }
        const std::vector<Complex> m = row_major(gate.matrix(false));
        one_target(op, {m[10], m[11], m[14], m[15]}, dagger);
        return true;
    }
    case TOFFOLI_GATE:
        if (targets.size() != 3)
            break;
        controls.push_back(targets[0]);
        controls.push_back(targets[1]);
        set_qubits(op, {targets[2]}, controls);
        op.kind = OpKind::X;
        return true;
    default:
        break;
    }

    if (type == ORACLE_GATE)
        check_unitary(gate.oracle_matrix(), gate);
    std::vector<Complex> m = row_major(gate.matrix(false));
    set_qubits(op, targets, controls);
    if (targets.size() == 1 && m.size() == 4) {
        one_target(op, std::move(m), dagger);
        return true;
    }
    if (targets.size() == 2 && m.size() == 16) {
        op.kind = OpKind::Matrix2;
        if (type == SWAP_GATE || type == ISWAP_GATE || type == SQISWAP_GATE) {
            // Their own index is 2 bit(first) + bit(second): exchange the bits.
            const std::size_t p[4] = {0, 2, 1, 3};
            std::vector<Complex> swapped(16);
            for (std::size_t r = 0; r < 4; ++r)
                for (std::size_t c = 0; c < 4; ++c)
                    swapped[r * 4 + c] = m[p[r] * 4 + p[c]];
            m = std::move(swapped);
        }
        set_matrix(op, std::move(m), dagger);
        return true;
    }
    if (type == ORACLE_GATE && m.size() == (std::size_t{1} << (2 * targets.size()))) {
        op.kind = OpKind::Dense;
        set_matrix(op, std::move(m), dagger);
        return true;
    }
    throw std::runtime_error(std::string(kEngine) + "the " + type_text(type) + " gate on " +
                             std::to_string(targets.size()) + " qubits cannot be applied.");
}

/// The operation of a variational gate: a rotation differentiated as the gate it is.
void rotation_operation(const VariationalQuantumGate &vgate, const TarnParamSystem::ExpressionNode &node,
                        PlanOp &op)
{
    switch (differentiated_rotation(vgate)) {
    case RX_GATE: op.kind = OpKind::RotX; break;
    case RY_GATE: op.kind = OpKind::RotY; break;
    default: op.kind = OpKind::RotZ; break;
    }
    const QGate &gate = vgate.gate();
    set_qubits(op, gate.target_ref(), distinct_controls(gate));
    op.node = node;
    op.sign = gate.is_dagger() ? -1.0 : 1.0;
}

/// The matrices of a rotation by `theta`, written as the gate matrices are.
void set_rotation(PlanOp &op, double theta)
{
    const double co = std::cos(theta / 2), si = std::sin(theta / 2);
    std::vector<Complex> m(4);
    switch (op.kind) {
    case OpKind::RotX:
        m = {co, Complex(0, -si), Complex(0, -si), co};
        break;
    case OpKind::RotY:
        m = {co, -si, si, co};
        break;
    default:
        m = {Complex(std::cos(-theta / 2), std::sin(-theta / 2)), 0.0, 0.0,
             Complex(std::cos(theta / 2), std::sin(theta / 2))};
        break;
    }
    set_matrix(op, std::move(m), op.sign < 0);
}

/// The two states of a run (psi and lambda), beside the `held` bytes of the
/// buffers the engine already owns.
void check_gradient_memory(std::uint64_t qubits, std::uint64_t held)
{
    check_state_memory("AdjointDiffEngine",
                       "a gradient run of " + std::to_string(qubits) + " qubits (two state vectors)", qubits, 2, held);
}

std::vector<Term> hamiltonian_terms(const Hamiltonian &hamiltonian, std::uint64_t qubits)
{
    // An I letter reads no qubit: only the qubits a term acts on must be on the state.
    for (const auto &entry : hamiltonian.pauli_operator().terms()) {
        const std::optional<std::uint64_t> highest = highest_acting_qubit(entry.second);
        if (highest && *highest >= qubits)
            throw std::runtime_error(std::string(kEngine) + "the Hamiltonian names qubit " +
                                     std::to_string(*highest) + ", but the circuit has " +
                                     std::to_string(qubits) + " qubits.");
    }
    const std::uint64_t low_mask = (std::uint64_t{1} << kChunkBits) - 1;
    std::vector<Term> terms;
    for (const auto &entry : hamiltonian.pauli_operator().terms()) {
        cancellation_point(low_mask + 1);
        const PauliTerm &pauli = entry.second;
        // Only the real part of a coefficient counts, in E as in its gradient.
        if (pauli.coef.real() == 0.0)
            continue;
        const PauliTermMasks masks = pauli_term_masks(pauli);
        Term term;
        term.x_high = masks.x_mask & ~low_mask;
        term.x_low = masks.x_mask & low_mask;
        term.z = masks.z_mask;
        const double c = pauli.coef.real();
        switch (masks.y_count & 3) {
        case 0: term.gr = c; break;
        case 1: term.gi = -c; break;
        case 2: term.gr = -c; break;
        default: term.gi = c; break;
        }
        for (std::uint64_t j = 0; j <= low_mask; ++j)
            term.sign_low[j] = parity_sign(j & masks.z_mask & low_mask);
        terms.push_back(term);
    }
    return terms;
}

/// The block size for a state of `qubits` qubits whose widest operation has
/// `widest` qubits: at most `limit`, and small enough to leave 16 blocks to share
/// between threads; a whole state when that is no smaller.
unsigned block_qubits(std::uint64_t qubits, unsigned limit, unsigned widest)
{
    const auto n = static_cast<unsigned>(qubits);
    unsigned k = n;
    if (n > limit)
        k = std::max(std::min(limit, n - 4), std::min(limit, 10u));
    k = std::max(k, widest);
    return std::min(k, n);
}

/// Operation `plan_op` in the positions of a block (or of the whole state).
void add_local(Segment &segment, const std::vector<PlanOp> &ops, std::size_t plan_op, std::uint64_t qubits_mask,
               bool in_place)
{
    const PlanOp &op = ops[plan_op];
    auto local = [&](std::uint64_t q) -> std::uint32_t {
        if (in_place)
            return static_cast<std::uint32_t>(q);
        return popcount(qubits_mask & ((std::uint64_t{1} << q) - 1));
    };
    LocalOp l;
    l.kind = op.kind;
    l.t0 = local(op.targets[0]);
    l.t1 = op.targets.size() > 1 ? local(op.targets[1]) : 0;
    for (std::uint64_t c = op.controls; c != 0; c &= c - 1)
        l.controls |= std::uint64_t{1} << local(static_cast<std::uint64_t>(__builtin_ctzll(c)));
    if (op.kind == OpKind::Dense) {
        std::vector<std::uint32_t> targets;
        for (std::uint64_t t : op.targets)
            targets.push_back(local(t));
        l.target_count = static_cast<std::uint32_t>(targets.size());
        segment.dense_targets.push_back(std::move(targets));
    }
    if (op.is_rotation()) {
        l.slot = static_cast<std::int32_t>(segment.rotations.size());
        segment.rotations.push_back(plan_op);
    }
    segment.ops.push_back(l);
    segment.plan_index.push_back(plan_op);
}

/// Points every local operation at its matrices and targets.
bool one_target_kind(OpKind kind) { return kind != OpKind::Matrix2 && kind != OpKind::Dense; }

/// The forward runs of a segment: consecutive one-target ops on one qubit and one
/// set of controls.
void plan_forward_runs(Segment &segment)
{
    segment.forward_runs.clear();
    const std::vector<LocalOp> &ops = segment.ops;
    for (std::size_t i = 0; i < ops.size();) {
        std::size_t j = i + 1;
        if (one_target_kind(ops[i].kind))
            while (j < ops.size() && one_target_kind(ops[j].kind) && ops[j].t0 == ops[i].t0 &&
                   ops[j].controls == ops[i].controls)
                ++j;
        segment.forward_runs.emplace_back(i, j);
        i = j;
    }
    segment.forward.assign(segment.forward_runs.size(), LocalOp());
    segment.products.assign(4 * segment.forward_runs.size(), Complex());
}

/// Points every local operation at its matrices and targets and, once the
/// rotations have theirs (`with_products`), forms the products of the forward runs.
void link(Segment &segment, std::vector<PlanOp> &ops, bool with_products)
{
    std::size_t dense = 0;
    for (std::size_t i = 0; i < segment.ops.size(); ++i) {
        LocalOp &l = segment.ops[i];
        PlanOp &op = ops[segment.plan_index[i]];
        l.matrix = op.matrix.data();
        l.inverse = op.inverse.data();
        if (l.kind == OpKind::Dense)
            l.targets = segment.dense_targets[dense++].data();
    }
    if (!with_products)
        return;
    const Complex x_matrix[4] = {0.0, 1.0, 1.0, 0.0};
    for (std::size_t r = 0; r < segment.forward_runs.size(); ++r) {
        const auto [first, last] = segment.forward_runs[r];
        LocalOp &f = segment.forward[r];
        f = segment.ops[first];
        if (last - first == 1)
            continue;
        Complex *m = segment.products.data() + 4 * r;
        const Complex *a = f.kind == OpKind::X ? x_matrix : f.matrix;
        std::copy(a, a + 4, m);
        for (std::size_t i = first + 1; i < last; ++i) {
            const Complex *b = segment.ops[i].kind == OpKind::X ? x_matrix : segment.ops[i].matrix;
            const Complex p[4] = {b[0] * m[0] + b[1] * m[2], b[0] * m[1] + b[1] * m[3], b[2] * m[0] + b[3] * m[2],
                                  b[2] * m[1] + b[3] * m[3]};
            std::copy(p, p + 4, m);
        }
        f.kind = m[1] == Complex() && m[2] == Complex() ? OpKind::Diag : OpKind::Matrix1;
        f.matrix = m;
        f.inverse = nullptr; // forward only
        f.slot = -1;
    }
}

void build_segments(AdjointDiffEngine::Plan &plan, unsigned limit)
{
    unsigned widest = 1;
    for (const PlanOp &op : plan.ops)
        widest = std::max(widest, popcount(op.mask));
    const std::uint64_t n = plan.qubits;
    plan.block = block_qubits(n, limit, widest);
    plan.in_place = plan.block >= n;
    plan.segments.clear();

    if (plan.in_place) {
        Segment segment;
        segment.qubits = n == 0 ? 0 : (std::uint64_t{1} << n) - 1;
        for (std::size_t i = 0; i < plan.ops.size(); ++i)
            add_local(segment, plan.ops, i, segment.qubits, true);
        plan.segments.push_back(std::move(segment));
    } else {
        const unsigned k = plan.block;
        const unsigned reserved = std::min(kLowRun, k - widest);
        std::vector<std::size_t> remaining(plan.ops.size());
        for (std::size_t i = 0; i < remaining.size(); ++i)
            remaining[i] = i;
        while (!remaining.empty()) {
            cancellation_point(kGateStepWork * remaining.size());
            std::uint64_t qubits = (std::uint64_t{1} << reserved) - 1, blocked = 0;
            std::vector<std::size_t> taken, rest;
            for (std::size_t i : remaining) {
                const std::uint64_t mask = plan.ops[i].mask;
                if ((mask & blocked) == 0 && popcount(qubits | mask) <= k) {
                    qubits |= mask;
                    taken.push_back(i);
                } else {
                    // Later operations on these qubits must wait for this one.
                    blocked |= mask;
                    rest.push_back(i);
                }
            }
            // Fill the block with the lowest free qubits: longer runs.
            for (std::uint64_t q = 0; q < n && popcount(qubits) < k; ++q)
                qubits |= std::uint64_t{1} << q;

            Segment segment;
            segment.qubits = qubits;
            segment.low_run = static_cast<unsigned>(__builtin_ctzll(~qubits));
            const std::uint64_t runs = std::uint64_t{1} << (k - segment.low_run);
            segment.run_offsets.resize(runs);
            for (std::uint64_t h = 0; h < runs; ++h)
                segment.run_offsets[h] = deposit_bits(h << segment.low_run, qubits);
            for (std::size_t i : taken)
                add_local(segment, plan.ops, i, qubits, false);
            plan.segments.push_back(std::move(segment));
            remaining = std::move(rest);
        }
    }
    plan.first_rotation_segment = plan.segments.size();
    for (std::size_t s = 0; s < plan.segments.size(); ++s) {
        plan_forward_runs(plan.segments[s]);
        link(plan.segments[s], plan.ops, false);
        if (!plan.segments[s].rotations.empty() && plan.first_rotation_segment == plan.segments.size())
            plan.first_rotation_segment = s;
    }
}

// ---- the passes ----

void gather(const double *state, std::uint64_t base, const Segment &segment, double *block)
{
    const std::size_t run_bytes = (std::size_t{16}) << segment.low_run;
    const std::size_t run_doubles = std::size_t{2} << segment.low_run;
    for (std::size_t h = 0; h < segment.run_offsets.size(); ++h)
        std::memcpy(block + h * run_doubles, state + 2 * (base + segment.run_offsets[h]), run_bytes);
}

void scatter(const double *block, std::uint64_t base, const Segment &segment, double *state)
{
    const std::size_t run_bytes = (std::size_t{16}) << segment.low_run;
    const std::size_t run_doubles = std::size_t{2} << segment.low_run;
    for (std::size_t h = 0; h < segment.run_offsets.size(); ++h)
        std::memcpy(state + 2 * (base + segment.run_offsets[h]), block + h * run_doubles, run_bytes);
}

void zero_state(double *psi, std::uint64_t qubits)
{
    const std::uint64_t amplitudes = std::uint64_t{1} << qubits;
    const unsigned threads = loop_threads(amplitudes, amplitudes);
    const auto zero = [&](std::uint64_t first, std::uint64_t last, unsigned) {
        std::memset(psi + 2 * first, 0, (last - first) * 2 * sizeof(double));
    };
    // A stop leaves a scratch state that the next run clears again.
    if (loop_wants_looks(amplitudes, 1))
        run_shares_with_looks(threads, amplitudes, 1, zero);
    else
        run_shares(threads, amplitudes, zero);
    psi[0] = 1.0;
}

/// psi := the segment's operations applied to psi.
void forward_segment(const AdjointDiffEngine::Plan &plan, const Segment &segment, double *psi, double *blocks)
{
    if (plan.in_place) {
        const std::uint64_t amplitudes = std::uint64_t{1} << plan.qubits;
        std::uint64_t pending = 0;
        for (const LocalOp &op : segment.forward) {
            if ((pending += amplitudes) >= kWorkBetweenLooks) {
                cancellation_point(pending);
                pending = 0;
            }
            adjoint::apply_forward(psi, static_cast<unsigned>(plan.qubits), op);
        }
        return;
    }
    const unsigned k = plan.block;
    const std::uint64_t outside = ((std::uint64_t{1} << plan.qubits) - 1) & ~segment.qubits;
    const std::uint64_t groups = std::uint64_t{1} << (plan.qubits - k);
    const unsigned threads = loop_threads(std::uint64_t{1} << plan.qubits, groups);
    const std::size_t stride = std::size_t{4} << k; // two buffers per thread
    const std::uint64_t group_work = (std::uint64_t{1} << k) * std::max<std::size_t>(1, segment.forward.size());
    TeamStop stop;
    run_shares_on_a_team(threads, groups, [&](std::uint64_t first, std::uint64_t last, unsigned slot) {
        double *block = blocks + std::size_t{slot} * stride;
        for (std::uint64_t g = first; g < last; ++g) {
            if (stop.poll(group_work))
                break;
            const std::uint64_t base = deposit_bits(g, outside);
            gather(psi, base, segment, block);
            for (const LocalOp &op : segment.forward)
                adjoint::apply_forward(block, k, op);
            scatter(block, base, segment, psi);
            count_kernel_work(group_work);
        }
    });
    stop.throw_if_raised();
}

/// Moves psi and lambda back through the segment, accumulating each rotation's
/// Im <lambda| Pc P |psi> into partial[slice * slots + slot]. The last segment
/// stops at its first rotation and is not written back.
void backward_segment(const AdjointDiffEngine::Plan &plan, const Segment &segment, double *psi, double *lambda,
                      double *blocks, std::vector<double> &partial, bool last)
{
    const std::size_t slots = segment.rotations.size();
    // The position after which nothing more is needed in the last segment.
    std::size_t stop = 0;
    if (last && slots != 0)
        for (std::size_t i = 0; i < segment.ops.size(); ++i)
            if (segment.ops[i].slot == 0) {
                stop = i;
                break;
            }
    // Whole states (in place) look at the stop check between operations.
    const std::uint64_t op_work = plan.in_place ? std::uint64_t{1} << plan.qubits : 0;
    auto sweep = [&](double *a, double *l, unsigned bits, double *sums) {
        std::uint64_t pending = 0;
        for (std::size_t i = segment.ops.size(); i-- > stop;) {
            if (op_work != 0 && (pending += 2 * op_work) >= kWorkBetweenLooks) {
                cancellation_point(pending);
                pending = 0;
            }
            const LocalOp &op = segment.ops[i];
            if (op.slot >= 0) {
                sums[op.slot] += adjoint::rotation_backward(a, l, bits, op);
            } else {
                adjoint::apply_inverse(a, bits, op);
                adjoint::apply_inverse(l, bits, op);
            }
        }
    };

    if (plan.in_place) {
        partial.assign(slots, 0.0);
        sweep(psi, lambda, static_cast<unsigned>(plan.qubits), partial.data());
        return;
    }
    const unsigned k = plan.block;
    const std::uint64_t outside = ((std::uint64_t{1} << plan.qubits) - 1) & ~segment.qubits;
    const std::uint64_t groups = std::uint64_t{1} << (plan.qubits - k);
    const std::uint64_t slices = std::min(groups, kSlices);
    partial.assign(slices * slots, 0.0);
    const unsigned threads = loop_threads(std::uint64_t{1} << plan.qubits, slices);
    const std::size_t block_doubles = std::size_t{2} << k;
    const std::uint64_t group_work = (std::uint64_t{2} << k) * std::max<std::size_t>(1, segment.ops.size());
    TeamStop team_stop;
    run_shares_on_a_team(threads, slices, [&](std::uint64_t first_slice, std::uint64_t last_slice, unsigned slot) {
        double *a = blocks + std::size_t{slot} * 2 * block_doubles;
        double *l = a + block_doubles;
        for (std::uint64_t s = first_slice; s < last_slice; ++s) {
            double *sums = partial.data() + s * slots;
            const auto [first, last_group] = share_of(groups, slices, s);
            for (std::uint64_t g = first; g < last_group; ++g) {
                if (team_stop.poll(group_work))
                    break;
                const std::uint64_t base = deposit_bits(g, outside);
                gather(psi, base, segment, a);
                gather(lambda, base, segment, l);
                sweep(a, l, k, sums);
                if (!last) {
                    scatter(a, base, segment, psi);
                    scatter(l, base, segment, lambda);
                }
                count_kernel_work(group_work);
            }
        }
    });
    team_stop.throw_if_raised();
    // Slice sums in order, into slice 0.
    for (std::uint64_t s = 1; s < slices; ++s)
        for (std::size_t j = 0; j < slots; ++j)
            partial[j] += partial[s * slots + j];
}

/// lambda := H psi; returns <psi|lambda>.
double apply_hamiltonian_pass(const AdjointDiffEngine::Plan &plan, const double *psi, double *lambda)
{
    const std::uint64_t amplitudes = std::uint64_t{1} << plan.qubits;
    const std::uint64_t width = std::min<std::uint64_t>(amplitudes, std::uint64_t{1} << kChunkBits);
    const std::uint64_t chunks = amplitudes / width;
    const std::uint64_t slices = std::min<std::uint64_t>(chunks, 256);
    std::vector<double> sums(slices, 0.0);
    const unsigned threads = loop_threads(amplitudes, slices);
    const std::vector<Term> &terms = plan.terms;
    // A chunk of a long operator is a long stretch: the team also looks between
    // runs of its terms. Summing in runs keeps the order of every sum.
    const std::size_t run_terms = std::max<std::uint64_t>(1, kWorkBetweenLooks / width);
    TeamStop stop;
    auto slice_pass = [&](std::uint64_t s) {
        const auto [first, last] = share_of(chunks, slices, s);
        double e = 0.0;
        double acc[2 << kChunkBits];
        std::uint64_t pending = 0;
        for (std::uint64_t chunk = first; chunk < last && !stop.raised(); ++chunk) {
            const std::uint64_t base = chunk * width;
            for (std::uint64_t j = 0; j < 2 * width; ++j)
                acc[j] = 0.0;
            for (std::size_t run = 0; run < terms.size(); run += run_terms) {
                const std::size_t run_end = std::min(terms.size(), run + run_terms);
                if ((pending += width * (run_end - run)) >= kWorkBetweenLooks) {
                    count_kernel_work(pending);
                    const bool stopped = stop.poll(pending);
                    pending = 0;
                    if (stopped)
                        break;
                }
                for (std::size_t i = run; i < run_end; ++i) {
                    const Term &t = terms[i];
                    const double cs = parity_sign(base & t.z);
                    const double gr = cs * t.gr, gi = cs * t.gi;
                    const double *src = psi + 2 * (base ^ t.x_high);
                    if (t.x_low == 0) {
                        for (std::uint64_t j = 0; j < width; ++j) {
                            const double pr = src[2 * j], pi = src[2 * j + 1], sg = t.sign_low[j];
                            acc[2 * j] += sg * (gr * pr - gi * pi);
                            acc[2 * j + 1] += sg * (gr * pi + gi * pr);
                        }
                    } else {
                        for (std::uint64_t j = 0; j < width; ++j) {
                            const double *p = src + 2 * (j ^ t.x_low);
                            const double pr = p[0], pi = p[1], sg = t.sign_low[j];
                            acc[2 * j] += sg * (gr * pr - gi * pi);
                            acc[2 * j + 1] += sg * (gr * pi + gi * pr);
                        }
                    }
                }
            }
            const double *p = psi + 2 * base;
            double *out = lambda + 2 * base;
            for (std::uint64_t j = 0; j < 2 * width; ++j) {
                out[j] = acc[j];
                e += p[j] * acc[j];
            }
        }
        count_kernel_work(pending);
        sums[s] = e;
    };
    run_shares_on_a_team(threads, slices, [&](std::uint64_t first, std::uint64_t last, unsigned) {
        for (std::uint64_t s = first; s < last; ++s)
            slice_pass(s);
    });
    stop.throw_if_raised();
    double total = 0.0;
    for (double e : sums)
        total += e;
    return total;
}

} // namespace

// ---- the engine ----

AdjointDiffEngine::AdjointDiffEngine() = default;

AdjointDiffEngine::AdjointDiffEngine(std::shared_ptr<BrantleTemplate> tmpl, std::shared_ptr<Parameter> parameter)
    : m_template(std::move(tmpl)), m_parameter(std::move(parameter))
{
}

AdjointDiffEngine::AdjointDiffEngine(const AdjointDiffEngine &other)
    : m_template(other.m_template), m_parameter(other.m_parameter), m_max_block_qubits(other.m_max_block_qubits)
{
}

AdjointDiffEngine &AdjointDiffEngine::operator=(const AdjointDiffEngine &other)
{
    if (this != &other) {
        m_template = other.m_template;
        m_parameter = other.m_parameter;
        m_max_block_qubits = other.m_max_block_qubits;
        m_blocks.clear();
        m_plan.reset();
        m_workspace.reset();
    }
    return *this;
}

AdjointDiffEngine::AdjointDiffEngine(AdjointDiffEngine &&other) noexcept = default;
AdjointDiffEngine &AdjointDiffEngine::operator=(AdjointDiffEngine &&other) noexcept = default;
AdjointDiffEngine::~AdjointDiffEngine() = default;

void AdjointDiffEngine::set_max_block_qubits(unsigned qubits)
{
    m_max_block_qubits = std::max(1u, qubits);
}

std::uint64_t AdjointDiffEngine::qubits_num() const { return m_plan ? m_plan->qubits : 0; }

std::size_t AdjointDiffEngine::pass_count() const { return m_plan ? m_plan->segments.size() : 0; }

void AdjointDiffEngine::split_parameterised_blocks()
{
    // The blocks and the plan depend on the template's gates alone (and the piece
    // size): an unchanged template would give them again.
    if (m_plan && m_template && m_template->stamp() == m_split_stamp && m_plan->limit == m_max_block_qubits)
        return;
    m_blocks.clear();
    m_plan.reset();
    if (!m_template)
        throw std::logic_error(std::string(kEngine) + "no template to differentiate.");
    const std::uint64_t stamp = m_template->stamp();
    const std::vector<VariationalQuantumGate> &gates = m_template->gates();

    // The blocks first: a number as a first angle is refused before anything else.
    std::vector<ParameterisedBlock> blocks;
    BrantleTemplate accumulator;
    // Safe points per gate: a stop leaves no plan, and the next call cuts it afresh.
    for (const VariationalQuantumGate &gate : gates) {
        cancellation_point(kGateStepWork);
        accumulator.append(gate);
        if (gate.is_mutable()) {
            blocks.push_back({differentiated_expression(gate), std::move(accumulator)});
            accumulator = BrantleTemplate();
        }
    }
    if (!blocks.empty())
        blocks.back().block.append_template(accumulator);

    auto plan = std::make_unique<Plan>();
    std::uint64_t qubits = 0;
    for (std::size_t g = 0; g < gates.size(); ++g) {
        cancellation_point(kGateStepWork);
        const VariationalQuantumGate &vgate = gates[g];
        const QGate &gate = vgate.gate();
        for (qsize_t q : gate.target_ref())
            qubits = std::max<std::uint64_t>(qubits, q + 1);
        for (qsize_t q : gate.control_ref())
            qubits = std::max<std::uint64_t>(qubits, q + 1);
        PlanOp op;
        if (vgate.is_mutable()) {
            rotation_operation(vgate, differentiated_expression(vgate), op);
            op.gate = g;
            for (const auto &variable : op.node->variables())
                if (variable->parameter == m_parameter)
                    op.elements.push_back(variable->index);
            std::sort(op.elements.begin(), op.elements.end());
            op.elements.erase(std::unique(op.elements.begin(), op.elements.end()), op.elements.end());
            ++plan->rotation_count;
        } else if (!fixed_operation(gate, op)) {
            continue;
        }
        plan->ops.push_back(std::move(op));
    }
    plan->qubits = qubits;
    check_gradient_memory(qubits, m_workspace ? sizeof(double) * (m_workspace->psi.count() +
                                                               m_workspace->lambda.count())
                                           : 0);
    build_segments(*plan, m_max_block_qubits);
    plan->limit = m_max_block_qubits;
    m_plan = std::move(plan);
    m_blocks = std::move(blocks);
    m_split_stamp = stamp;
}

namespace {

bool same_terms(const PauliOperator::TermMap &a, const PauliOperator::TermMap &b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](const auto &x, const auto &y) {
               cancellation_point(x.second.paulis.size() + 1);
               return x.first == y.first && x.second.paulis == y.second.paulis && x.second.coef == y.second.coef;
           });
}

} // namespace

void AdjointDiffEngine::run_adjoint_diff(const Hamiltonian &hamiltonian, bool with_expectation)
{
    if (!m_plan)
        throw std::logic_error(std::string(kEngine) + "run_adjoint_diff before split_parameterised_blocks.");
    Plan &plan = *m_plan;

    // The parameter groups of one gradient call share their operator: read it once.
    const PauliOperator::TermMap &observable = hamiltonian.pauli_operator().terms();
    if (!plan.has_observable || !same_terms(plan.observable, observable)) {
        plan.has_observable = false;
        plan.terms = hamiltonian_terms(hamiltonian, plan.qubits);
        plan.observable = observable;
        plan.has_observable = true;
    }

    // Angles first: an expression error, or an angle an overflow made infinite
    // or NaN, leaves the states untouched.
    for (PlanOp &op : plan.ops) {
        if (!op.is_rotation())
            continue;
        op.node->forward();
        const double angle = op.node->value();
        if (!std::isfinite(angle))
            throw NonFiniteAngle(op.gate, angle);
        set_rotation(op, angle);
        op.gradient = 0.0;
    }
    for (Segment &segment : plan.segments)
        link(segment, plan.ops, true);
    if (plan.rotation_count == 0 && !with_expectation)
        return;

    if (!m_workspace)
        m_workspace = std::make_unique<Workspace>();
    Workspace &work = *m_workspace;
    const std::uint64_t amplitudes = std::uint64_t{1} << plan.qubits;
    work.psi.ensure(2 * amplitudes);
    work.lambda.ensure(2 * amplitudes);
    if (!plan.in_place) {
        const std::size_t threads = team_size(amplitudes);
        work.blocks.ensure(threads * (std::size_t{4} << plan.block));
    }
    double *psi = work.psi.data();
    double *lambda = work.lambda.data();

    // The passes are one call's loops: one team serves them all.
    with_call_team(team_size(amplitudes), [&] {
        zero_state(psi, plan.qubits);
        // Safe points between passes: a stopped run leaves only the engine's
        // scratch states behind, and the next run starts them afresh.
        for (const Segment &segment : plan.segments) {
            cancellation_point(amplitudes * std::max<std::size_t>(1, segment.ops.size()));
            forward_segment(plan, segment, psi, work.blocks.data());
        }
        cancellation_point(amplitudes * std::max<std::size_t>(1, plan.terms.size()));

        const double expectation = apply_hamiltonian_pass(plan, psi, lambda);
        if (with_expectation && m_parameter)
            m_parameter->add_expectation(expectation);

        // Without rotations, first_rotation_segment is the segment count: no backward pass.
        for (std::size_t s = plan.segments.size(); s-- > plan.first_rotation_segment;) {
            const Segment &segment = plan.segments[s];
            cancellation_point(amplitudes * std::max<std::size_t>(1, segment.ops.size()));
            backward_segment(plan, segment, psi, lambda, work.blocks.data(), work.partial,
                             s == plan.first_rotation_segment);
            for (std::size_t j = 0; j < segment.rotations.size(); ++j) {
                PlanOp &op = plan.ops[segment.rotations[j]];
                op.gradient = op.sign * work.partial[j];
            }
        }
    });
    if (plan.rotation_count == 0)
        return;

    // Into the Parameter through each angle's expression, last gate first. A
    // finite angle may still have a derivative that overflows (a product of
    // large and small factors), or push a sum of derivatives beyond the largest
    // double: refused at the gate where an entry the gate reads stops being finite.
    for (std::size_t i = plan.ops.size(); i-- > 0;) {
        const PlanOp &op = plan.ops[i];
        if (!op.is_rotation())
            continue;
        op.node->backward(op.gradient);
        if (!m_parameter)
            continue;
        const std::vector<double> &gradients = m_parameter->get_gradients();
        for (std::uint64_t element : op.elements)
            if (element < gradients.size() && !std::isfinite(gradients[element]))
                throw NonFiniteAngle(op.gate, gradients[element], element);
    }
}

} // namespace Hexlume
