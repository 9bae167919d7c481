#include "Core/QuantumMachine/Expectation.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/GPU/GPUQVM.h"
#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/ErrorLine.h"
#include "Core/Utilities/LoopsWithLooks.h"
#include "Core/Utilities/StateBufferCache.h"
#include "Core/Utilities/ThreadBudget.h"

namespace Hexlume {

namespace {

constexpr char kSource[] = "src/Core/QuantumMachine/Expectation";

// The state loops run in chunks of this many amplitudes (or pairs): the sign of an
// index splits into a per-chunk popcount and a table over the chunk's low bits.
constexpr std::uint64_t kChunk = 64;
constexpr std::uint64_t kChunkBits = 6;

// The sums run over at most this many fixed slices of chunks, each summed in
// order, then the slice sums in order: the same rounding for any thread count.
constexpr std::uint64_t kSumSlices = 256;

/// Sum over chunks 0 .. count-1 of chunk_sum(c), in fixed slices. A chunk
/// touches `chunk_work` amplitudes; a long sum looks for a stop between pieces of
/// its slices (loop_wants_looks), each piece added on in order.
template <class ChunkSum>
double sliced_sum(std::uint64_t count, std::uint64_t chunk_work, int threads, bool parallel, ChunkSum chunk_sum)
{
    const std::uint64_t slices = std::min(count, kSumSlices);
    std::array<double, kSumSlices> sums{};
    const auto slice_count = static_cast<std::int64_t>(slices);
    const std::uint64_t size = count / slices, extra = count % slices;
    // One compiled body for every path, so a serial sum rounds as a team's does,
    // and a slice summed in pieces as one summed at once.
    const auto range_sum = [&](std::uint64_t first, std::uint64_t last, double part) __attribute__((noinline)) {
        for (std::uint64_t c = first; c < last; ++c)
            part += chunk_sum(c);
        return part;
    };
    const auto slice_first = [&](std::uint64_t slice) { return slice * size + std::min(slice, extra); };
    const auto slice_sum = [&](std::int64_t s) {
        const auto slice = static_cast<std::uint64_t>(s);
        const std::uint64_t first = slice_first(slice);
        sums[static_cast<std::size_t>(s)] = range_sum(first, first + size + (slice < extra ? 1 : 0), 0.0);
    };
    if (loop_wants_looks(count, chunk_work)) {
        sum_slices_with_looks(parallel ? static_cast<unsigned>(threads) : 1u, count, slices, chunk_work, sums.data(),
                              range_sum);
    } else if (parallel) {
        run_shares(static_cast<unsigned>(threads), slices, [&](std::uint64_t first, std::uint64_t last, unsigned) {
            for (std::uint64_t s = first; s < last; ++s)
                slice_sum(static_cast<std::int64_t>(s));
        });
    } else {
        // A serial sum opens no region: a small state's call pays for every one.
        for (std::int64_t s = 0; s < slice_count; ++s)
            slice_sum(s);
    }
    double total = 0.0;
    for (std::uint64_t i = 0; i < slices; ++i)
        total += sums[i];
    return total;
}

inline double parity_sign(std::uint64_t v)
{
    // Folded in place: without the popcnt instruction in the baseline build,
    // __builtin_popcountll is a library call, and small states take it for
    // every amplitude of a term's tables.
    v ^= v >> 32;
    v ^= v >> 16;
    v ^= v >> 8;
    v ^= v >> 4;
    return ((0x6996u >> (v & 0xf)) & 1) ? -1.0 : 1.0;
}

/// `i` with a 0 inserted at bit m.
inline std::uint64_t insert_zero(std::uint64_t i, std::uint64_t m)
{
    const std::uint64_t low = (std::uint64_t{1} << m) - 1;
    return ((i << 1) & ~((low << 1) | 1)) | (i & low);
}

/// The error line of one of this file's operations: the qualified name, then the message.
[[noreturn]] void refuse(int line, const char *operation, const std::string &message)
{
    const std::string function = std::string("Hexlume::") + operation;
    throw_logged({kSource, line, function.c_str()}, std::string(operation) + ": " + message);
}

/// Qubits of a state of `length` amplitudes; anything but 2^n is refused.
std::uint64_t state_qubits(std::size_t length, const char *operation)
{
    if (length == 0 || (length & (length - 1)) != 0)
        refuse(__LINE__, operation,
               "a state of " + std::to_string(length) + " amplitudes is not 2^n amplitudes long.");
    return static_cast<std::uint64_t>(__builtin_ctzll(length));
}

/// Every qubit the term acts on must be on the state: the pair loops index it with
/// the term's masks. I letters are in no mask.
void check_term_qubits(const PauliTerm &term, std::uint64_t qubits, const char *operation)
{
    const std::optional<std::uint64_t> highest = highest_acting_qubit(term);
    if (highest && *highest >= qubits)
        refuse(__LINE__, operation,
               "the Pauli term names qubit " + std::to_string(*highest) + ", but the state has " +
                   std::to_string(qubits) + " qubits.");
}

/// (-i)^(y mod 4)
std::complex<double> y_phase(std::uint64_t y_count)
{
    switch (y_count & 3) {
    case 1: return {0.0, -1.0};
    case 2: return {-1.0, 0.0};
    case 3: return {0.0, 1.0};
    default: return {1.0, 0.0};
    }
}

/// The team of a loop over `length` amplitudes for a caller asking for `threads`:
/// the library's loop rule within the call's budget, never more than asked.
int team_for(std::uint64_t length, std::uint64_t threads)
{
    return static_cast<int>(std::min<std::uint64_t>(std::max<std::uint64_t>(threads, 1), kernel_thread_count(length)));
}

/// The pairs (b, b ^ x_mask), b with bit m clear, grouped in chunks of `width`
/// consecutive pair indices. Chunk c covers b = b_base(c) + off_b[j] and
/// d = d_base(c) + off_d[j], with s(b) = chunk_sign(c) * sign[j].
///
/// m >= 6: the chunk's b are 64 consecutive amplitudes, its d the same block
/// XOR the low bits of x_mask (consecutive too when those are 0).
/// m < 6: a chunk covers one aligned block of 128 amplitudes holding 64 whole pairs.
struct PairChunks {
    std::uint64_t m = 0, x = 0, z = 0;
    std::uint64_t width = 0, count = 0;
    bool contiguous = false;
    std::uint64_t off_b[kChunk] = {}, off_d[kChunk] = {};
    double sign[kChunk] = {};

    PairChunks(const PauliTermMasks &masks, std::uint64_t qubits)
        : m(masks.max_flip_qubit), x(masks.x_mask), z(masks.z_mask)
    {
        const std::uint64_t pairs = std::uint64_t{1} << (qubits - 1);
        width = std::min(pairs, kChunk);
        count = pairs / width;
        contiguous = m >= kChunkBits && (x & (kChunk - 1)) == 0;
        for (std::uint64_t j = 0; j < width; ++j) {
            off_b[j] = m >= kChunkBits ? j : insert_zero(j, m);
            off_d[j] = m >= kChunkBits ? j ^ (x & (kChunk - 1)) : off_b[j] ^ x;
            sign[j] = parity_sign(off_b[j] & z);
        }
    }

    std::uint64_t b_base(std::uint64_t c) const
    {
        return m >= kChunkBits ? insert_zero(c * kChunk, m) : c * 2 * kChunk;
    }
    std::uint64_t d_base(std::uint64_t b) const { return m >= kChunkBits ? b ^ (x & ~(kChunk - 1)) : b; }
    double chunk_sign(std::uint64_t b) const { return parity_sign(b & z); }
};

/// Sum over b of s(b) * Re(conj(psi_b) psi_d) or, with `imaginary`, s(b) * Im(conj(psi_b) psi_d).
template <bool imaginary, bool contiguous>
double pair_sum(const double *psi, const PairChunks &chunks, int threads, bool parallel)
{
    const std::uint64_t width = chunks.width;
    // A chunk reads its pairs' two amplitudes each.
    return sliced_sum(chunks.count, 2 * width, threads, parallel, [&](std::uint64_t c) {
        const std::uint64_t b0 = chunks.b_base(c);
        const double *pb = psi + 2 * b0;
        const double *pd = psi + 2 * chunks.d_base(b0);
        double acc = 0.0;
        if constexpr (contiguous) {
#pragma omp simd reduction(+ : acc)
            for (std::uint64_t j = 0; j < width; ++j) {
                const double br = pb[2 * j], bi = pb[2 * j + 1], dr = pd[2 * j], di = pd[2 * j + 1];
                acc += chunks.sign[j] * (imaginary ? br * di - bi * dr : br * dr + bi * di);
            }
        } else {
            for (std::uint64_t j = 0; j < width; ++j) {
                const double *b = pb + 2 * chunks.off_b[j], *d = pd + 2 * chunks.off_d[j];
                acc += chunks.sign[j] * (imaginary ? b[0] * d[1] - b[1] * d[0] : b[0] * d[0] + b[1] * d[1]);
            }
        }
        return chunks.chunk_sign(b0) * acc;
    });
}

/// Sum over k of s(k) |psi_k|^2.
double diagonal_sum(const double *psi, std::uint64_t length, std::uint64_t z, int threads, bool parallel)
{
    const std::uint64_t width = std::min(length, kChunk);
    double sign[kChunk];
    for (std::uint64_t j = 0; j < kChunk; ++j)
        sign[j] = parity_sign(j & z);
    return sliced_sum(length / width, width, threads, parallel, [&](std::uint64_t c) {
        const std::uint64_t base = c * width;
        const double *p = psi + 2 * base;
        double acc = 0.0;
#pragma omp simd reduction(+ : acc)
        for (std::uint64_t j = 0; j < width; ++j)
            acc += sign[j] * (p[2 * j] * p[2 * j] + p[2 * j + 1] * p[2 * j + 1]);
        return parity_sign(base & z) * acc;
    });
}

/// out[b] += g s(b) psi[d] and out[d] += g s(d) psi[b], with s(d) = s(b) * d_sign.
template <bool contiguous>
void pair_update(const double *psi, double *out, const PairChunks &chunks, std::complex<double> g, double d_sign,
                 int threads, bool parallel)
{
    const std::uint64_t width = chunks.width;
    const double gr = g.real(), gi = g.imag();
    auto chunk_update = [&](std::uint64_t c) {
        const std::uint64_t b0 = chunks.b_base(c);
        const std::uint64_t d0 = chunks.d_base(b0);
        const double cs = chunks.chunk_sign(b0);
        // The b and d of a chunk differ in bit m: no two iterations touch the same entry.
#pragma omp simd
        for (std::uint64_t j = 0; j < width; ++j) {
            const std::uint64_t b = 2 * (b0 + (contiguous ? j : chunks.off_b[j]));
            const std::uint64_t d = 2 * (d0 + (contiguous ? j : chunks.off_d[j]));
            const double sb = cs * chunks.sign[j], sd = sb * d_sign;
            const double br = psi[b], bi = psi[b + 1], dr = psi[d], di = psi[d + 1];
            out[b] += sb * (gr * dr - gi * di);
            out[b + 1] += sb * (gr * di + gi * dr);
            out[d] += sd * (gr * br - gi * bi);
            out[d + 1] += sd * (gr * bi + gi * br);
        }
    };
    run_shares(parallel ? static_cast<unsigned>(threads) : 1u, chunks.count,
               [&](std::uint64_t first, std::uint64_t last, unsigned) {
                   for (std::uint64_t c = first; c < last; ++c)
                       chunk_update(c);
               });
}

/// out[k] += g s(k) psi[k]; z = 0 makes it the identity's out += g psi.
void diagonal_update(const double *psi, double *out, std::uint64_t length, std::uint64_t z, std::complex<double> g,
                     int threads, bool parallel)
{
    const std::uint64_t width = std::min(length, kChunk);
    double sign[kChunk];
    for (std::uint64_t j = 0; j < kChunk; ++j)
        sign[j] = parity_sign(j & z);
    const double gr = g.real(), gi = g.imag();
    auto chunk_update = [&](std::uint64_t c) {
        const std::uint64_t base = 2 * c * width;
        const double cs = parity_sign((base / 2) & z);
        const double *p = psi + base;
        double *o = out + base;
#pragma omp simd
        for (std::uint64_t j = 0; j < width; ++j) {
            const double s = cs * sign[j], pr = p[2 * j], pi = p[2 * j + 1];
            o[2 * j] += s * (gr * pr - gi * pi);
            o[2 * j + 1] += s * (gr * pi + gi * pr);
        }
    };
    run_shares(parallel ? static_cast<unsigned>(threads) : 1u, length / width,
               [&](std::uint64_t first, std::uint64_t last, unsigned) {
                   for (std::uint64_t c = first; c < last; ++c)
                       chunk_update(c);
               });
}

bool is_identity(const PauliTermMasks &masks) { return masks.x_mask == 0 && masks.z_mask == 0; }

} // namespace

PauliTermMasks pauli_term_masks(const PauliTerm &term)
{
    PauliTermMasks masks;
    for (const auto &[qubit, letter] : term.paulis) {
        if (is_pauli_i(letter))
            continue;
        if (qubit >= 63)
            refuse(__LINE__, "pauli_term_masks",
                   "the Pauli term names qubit " + std::to_string(qubit) + "; terms reach qubits 0 to 62 only.");
        const std::uint64_t bit = std::uint64_t{1} << qubit;
        if (is_pauli_x(letter)) {
            masks.x_mask |= bit;
            masks.max_flip_qubit = std::max(masks.max_flip_qubit, qubit);
            continue;
        }
        masks.z_mask |= bit;
        if (is_pauli_y(letter)) {
            masks.x_mask |= bit;
            masks.max_flip_qubit = std::max(masks.max_flip_qubit, qubit);
            ++masks.y_count;
        }
    }
    return masks;
}

std::optional<std::uint64_t> highest_acting_qubit(const PauliTerm &term)
{
    for (auto it = term.paulis.rbegin(); it != term.paulis.rend(); ++it)
        if (!is_pauli_i(it->second))
            return it->first;
    return std::nullopt;
}

double expval_pauli_term(const StateVector &state, const PauliTerm &term, std::uint64_t threads,
                         std::complex<double> factor)
{
    const std::uint64_t qubits = state_qubits(state.size(), "expval_pauli_term");
    check_term_qubits(term, qubits, "expval_pauli_term");
    const PauliTermMasks masks = pauli_term_masks(term);
    if (is_identity(masks))
        return term.coef.real();

    const std::complex<double> f = factor * y_phase(masks.y_count);
    const int team = team_for(state.size(), threads);
    const bool parallel = team > 1;
    const auto *psi = reinterpret_cast<const double *>(state.data());

    double value = 0.0;
    if (masks.x_mask == 0) {
        // y_count is 0 here, so f is the factor itself.
        value = f.real() * diagonal_sum(psi, state.size(), masks.z_mask, team, parallel);
    } else {
        // s(d) = s(b) (-1)^y_count: the two halves of a pair add up to
        // 2 Re(f) s(b) Re(conj(psi_b) psi_d) for even y_count and to
        // -2 Im(f) s(b) Im(conj(psi_b) psi_d) for odd y_count.
        const PairChunks chunks(masks, qubits);
        const bool odd = (masks.y_count & 1) != 0;
        double sum;
        if (odd)
            sum = chunks.contiguous ? pair_sum<true, true>(psi, chunks, team, parallel)
                                    : pair_sum<true, false>(psi, chunks, team, parallel);
        else
            sum = chunks.contiguous ? pair_sum<false, true>(psi, chunks, team, parallel)
                                    : pair_sum<false, false>(psi, chunks, team, parallel);
        value = odd ? -2.0 * f.imag() * sum : 2.0 * f.real() * sum;
    }
    return value * term.coef.real();
}

void apply_pauli_term(const StateVector &state, const PauliTerm &term, StateVector &out, std::uint64_t threads,
                      std::complex<double> factor)
{
    const std::uint64_t qubits = state_qubits(state.size(), "apply_pauli_term");
    check_term_qubits(term, qubits, "apply_pauli_term");
    if (out.size() != state.size())
        refuse(__LINE__, "apply_pauli_term",
               "the output has " + std::to_string(out.size()) + " amplitudes, the state " +
                   std::to_string(state.size()) + ".");
    // The pair loop reads psi[b] after writing out[b]; in place it would read its own update.
    if (&out == &state)
        refuse(__LINE__, "apply_pauli_term", "the output must not be the state itself.");

    const PauliTermMasks masks = pauli_term_masks(term);
    const auto *psi = reinterpret_cast<const double *>(state.data());
    auto *o = reinterpret_cast<double *>(out.data());
    const int team = static_cast<int>(kernel_thread_count(state.size()));

    if (is_identity(masks)) {
        diagonal_update(psi, o, state.size(), 0, term.coef, team, team > 1);
        return;
    }
    const bool parallel = threads >= 2 && team > 1;
    const std::complex<double> g = term.coef * factor * y_phase(masks.y_count);
    if (masks.x_mask == 0) {
        diagonal_update(psi, o, state.size(), masks.z_mask, g, team, parallel);
        return;
    }
    const PairChunks chunks(masks, qubits);
    const double d_sign = (masks.y_count & 1) ? -1.0 : 1.0;
    if (chunks.contiguous)
        pair_update<true>(psi, o, chunks, g, d_sign, team, parallel);
    else
        pair_update<false>(psi, o, chunks, g, d_sign, team, parallel);
}

void apply_hamiltonian(const StateVector &state, const PauliOperator &op, StateVector &out)
{
    const std::uint64_t qubits = state_qubits(state.size(), "apply_hamiltonian");
    for (const auto &entry : op.terms())
        check_term_qubits(entry.second, qubits, "apply_hamiltonian");
    if (&out == &state)
        refuse(__LINE__, "apply_hamiltonian", "the output must not be the state itself.");

    out.resize(state.size());
    const std::uint64_t threads = thread_budget();
    for (const auto &entry : op.terms()) {
        cancellation_point(state.size());
        apply_pauli_term(state, entry.second, out, threads, 1.0);
    }
}

void apply_hamiltonian(const StateVector &state, const Hamiltonian &hamiltonian, StateVector &out)
{
    apply_hamiltonian(state, hamiltonian.pauli_operator(), out);
}

namespace {

constexpr char kProgOperation[] = "expval_pauli_operator_on_prog";
constexpr double kHalfPi = 1.5707963267948966;

enum class Backend { cpu, gpu };

Backend backend_of(const std::string &name)
{
    if (name == "CPU")
        return Backend::cpu;
    if (name == "GPU")
        return Backend::gpu;
    refuse(__LINE__, kProgOperation, "unknown backend \"" + name + "\": use \"CPU\" or \"GPU\".");
}

void check_program_qubits(const PauliOperator &op, std::uint64_t qubits, const char *what)
{
    for (const auto &entry : op.terms()) {
        const std::optional<std::uint64_t> highest = highest_acting_qubit(entry.second);
        if (highest && *highest >= qubits)
            refuse(__LINE__, kProgOperation,
                   "the Pauli term names qubit " + std::to_string(*highest) + ", but " + what + " has " +
                       std::to_string(qubits) + " qubits.");
    }
}

/// The machine of a backend; the "GPU" one only on real cards.
template <class Machine>
void require_backend()
{
    if constexpr (std::is_same_v<Machine, GPUQVM>)
        require_gpu_backend();
}

template <class Machine>
StateVector final_state(QProg prog)
{
    require_backend<Machine>();
    Machine machine;
    machine.run_program(std::move(prog), 1, NoiseModel());
    return std::move(machine.result.state);
}

/// On the processor the state itself is taken: the run holds no copy of it.
template <>
StateVector final_state<CPUQVM<double>>(QProg prog)
{
    CPUQVM<double> machine;
    machine.copy_final_state = false;
    machine.run_program(std::move(prog), 1, NoiseModel());
    return std::move(machine.state.amplitudes);
}

/// True when the program holds gates and circuits only: its own gates are then
/// the program of gates, in the same order.
bool gates_only(const QProg &prog)
{
    if (prog.is_dynamic())
        return false;
    for (const QProgNode &node : prog.nodes())
        if (node.index() != QProgNode::GATE && node.index() != QProgNode::CIRCUIT)
            return false;
    return true;
}

/// The sum of the terms on the final state that `run` returns for a state of
/// `qubits` qubits, with the team that state can keep busy. A run on the
/// processor keeps that team for all its loops and the sums' (with_call_team);
/// a run on the card has no loops of the team's.
template <class Run>
double exact_value_of_run(std::uint64_t qubits, const PauliOperator &op, std::uint64_t threads, bool on_processor,
                          Run run)
{
    check_program_qubits(op, qubits, "the program's state");
    // The team the state can keep busy, for the run and the sums alike.
    const ThreadBudgetScope team(call_thread_count(std::uint64_t{1} << std::min<std::uint64_t>(qubits, 63)));
    threads = std::min<std::uint64_t>(threads, thread_budget());
    double sum = 0.0;
    with_call_team(on_processor ? thread_budget() : 1u, [&] {
        StateVector psi = run();
        // The next call of this size reuses the pages.
        const StateBufferReturn recycle(psi);
        for (const auto &entry : op.terms()) {
            cancellation_point(psi.size());
            sum += expval_pauli_term(psi, entry.second, threads, 1.0);
        }
    });
    return sum;
}

double exact_value(QProg prog, const PauliOperator &op, std::uint64_t threads, Backend backend)
{
    // Measurements and Kraus nodes are dropped: the terms are read off the final state.
    // A program of gates alone is run as it is, without copies of its gates.
    QProg gates = gates_only(prog) ? std::move(prog) : QProg(prog.to_circuit());
    return exact_value_of_run(gates.qubits_num(), op, threads, backend == Backend::cpu, [&] {
        return backend == Backend::cpu ? final_state<CPUQVM<double>>(std::move(gates))
                                       : final_state<GPUQVM>(std::move(gates));
    });
}

/// What one shot records: a count key holds one character per written classical
/// bit, the highest bit first, so a qubit is read at the rank of its bit.
struct MeasuredBits {
    std::vector<QMeasure> measures;
    std::map<std::uint64_t, std::uint64_t> rank_of_qubit;
    std::size_t key_length = 0;
};

MeasuredBits measured_bits(const std::vector<QProgNode> &nodes)
{
    MeasuredBits bits;
    std::map<std::uint64_t, std::uint64_t> writer; // classical bit -> qubit of its last measurement
    for (const auto &node : nodes) {
        bits.measures.push_back(std::get<QMeasure>(node));
        writer[bits.measures.back().cbit().index] = bits.measures.back().qubit();
    }
    // A qubit overwritten in its bit by another qubit no longer owns it; a qubit
    // measured into several bits may be read from any of them.
    std::uint64_t rank = 0;
    for (const auto &[cbit, qubit] : writer)
        bits.rank_of_qubit[qubit] = rank++;
    bits.key_length = writer.size();
    return bits;
}

/// Counts of one run read as the average of (-1)^(number of '1' at `positions` of the key).
double parity_average(const QResult &result, const std::vector<std::size_t> &positions, std::size_t key_length)
{
    std::int64_t balance = 0;
    std::uint64_t total = 0;
    for (const auto &[key, count] : result.counts) {
        if (key.size() != key_length)
            refuse(__LINE__, kProgOperation,
                   "a shot recorded " + std::to_string(key.size()) + " classical bits, the program measures " +
                       std::to_string(key_length) + ".");
        bool odd = false;
        for (std::size_t p : positions)
            odd ^= key[p] == '1';
        balance += odd ? -static_cast<std::int64_t>(count) : static_cast<std::int64_t>(count);
        total += count;
    }
    if (total == 0)
        refuse(__LINE__, kProgOperation, "the run recorded no shots.");
    return static_cast<double>(balance) / static_cast<double>(total);
}

template <class Machine>
double noisy_value(const QProg &prog, const PauliOperator &op, std::uint64_t shots, const NoiseModel &noise,
                   Backend backend)
{
    QProg measured = prog;
    std::vector<QProgNode> nodes = measured.measure_operations();
    if (nodes.empty()) {
        std::cerr << (backend == Backend::cpu
                          ? "Warning: There is no measure nodes for excuting expectation with noise model. Here, "
                            "append all measure operations for all qubits\n"
                          : "Warning: There is no measure nodes for excuting expectation with noise model. Here, "
                            "append measure operations for all qubits\n");
        for (qsize_t q : measured.qubits())
            measured.append_measure(QMeasure(q, q));
        nodes = measured.measure_operations();
    }
    check_program_qubits(op, measured.qubits_num(), "the program");
    const MeasuredBits bits = measured_bits(nodes);

    // Every term is checked before the first shot.
    struct Plan {
        const PauliTerm *term;
        std::vector<std::size_t> positions; // in the count keys
        std::vector<QGate> basis_change;
    };
    std::vector<Plan> plans;
    for (const auto &entry : op.terms()) {
        Plan plan{&entry.second, {}, {}};
        for (const auto &[qubit, letter] : entry.second.paulis) {
            if (is_pauli_i(letter))
                continue;
            const auto found = bits.rank_of_qubit.find(qubit);
            if (found == bits.rank_of_qubit.end())
                refuse(__LINE__, kProgOperation,
                       "the Pauli term names qubit " + std::to_string(qubit) +
                           ", which the program does not measure into a classical bit it keeps.");
            plan.positions.push_back(bits.key_length - 1 - found->second);
            if (is_pauli_x(letter))
                plan.basis_change.push_back(h_gate(qubit));
            else if (is_pauli_y(letter))
                plan.basis_change.push_back(rx_gate(qubit, kHalfPi));
        }
        plans.push_back(std::move(plan));
    }

    const QCircuit gates = measured.to_circuit();
    require_backend<Machine>();
    Machine machine;
    // Only the counts are read: no shot needs a copy of its final state.
    machine.copy_final_state = false;
    double sum = 0.0;
    for (const Plan &plan : plans) {
        cancellation_point();
        if (plan.positions.empty()) { // identity: every shot reads +1
            sum += plan.term->coef.real();
            continue;
        }
        QProg run;
        run.append_circuit(gates);
        for (const QGate &gate : plan.basis_change)
            run.append_gate(gate);
        for (const QMeasure &measure : bits.measures)
            run.append_measure(measure);
        machine.run_program(std::move(run), shots, noise);
        sum += parity_average(machine.result, plan.positions, bits.key_length) * plan.term->coef.real();
    }
    return sum;
}

} // namespace

double expval_pauli_operator_on_prog(QProg prog, const PauliOperator &op, std::uint64_t shots, NoiseModel noise,
                                     std::uint64_t used_threads, std::string backend)
{
    const Backend machine = backend_of(backend);
    // One team size for the whole call: the gate kernels and the sums alike.
    const ThreadBudgetScope budget(used_threads);
    if (!noise.is_enabled())
        return exact_value(std::move(prog), op, thread_budget(), machine);
    // No shot, no estimate: the machine would only report whatever state it held.
    if (shots == 0)
        refuse(__LINE__, kProgOperation, "a noisy estimate needs at least one shot.");
    return machine == Backend::cpu ? noisy_value<CPUQVM<double>>(prog, op, shots, noise, machine)
                                   : noisy_value<GPUQVM>(prog, op, shots, noise, machine);
}

double exact_circuit_value(const QCircuit &circuit, const PauliOperator &op, std::uint64_t used_threads)
{
    const ThreadBudgetScope budget(used_threads);
    return exact_value_of_run(circuit_qubit_count(circuit), op, thread_budget(), true, [&] {
        CPUQVM<double> machine;
        machine.copy_final_state = false;
        machine.run_circuit(circuit);
        return std::move(machine.state.amplitudes);
    });
}

double expval_hamiltonian_on_prog(QProg prog, const Hamiltonian &hamiltonian, std::uint64_t shots,
                                  NoiseModel noise, std::uint64_t used_threads, std::string backend)
{
    return expval_pauli_operator_on_prog(std::move(prog), hamiltonian.pauli_operator(), shots, std::move(noise),
                                         used_threads, std::move(backend));
}

} // namespace Hexlume
