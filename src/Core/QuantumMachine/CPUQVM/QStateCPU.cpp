#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

#include "GateKernels.h"
#include "Core/QuantumMachine/RandomEngines.h"
#include "Core/Utilities/ErrorLine.h"
#include "Core/Utilities/LoopsWithLooks.h"
#include "Core/Utilities/MemoryBudget.h"
#include "Core/Utilities/StateBufferCache.h"

namespace Hexlume {

double uniform_random(double a, double b) { return canonical_draw(random_engine()) * (b - a) + a; }

namespace {

using Complex = std::complex<double>;

// Refuses, before any allocation, a state that cannot be addressed, or `states`
// vectors of it that do not fit in the memory available beside the `held` bytes
// the state already owns.
void check_state_size(std::uint64_t qubits_num, std::uint64_t states, std::uint64_t held)
{
    if (qubits_num >= 64)
        throw std::runtime_error("QStateCPU: a state of " + std::to_string(qubits_num) +
                                 " qubits cannot be addressed (at most 63).");
    check_state_memory("QStateCPU",
                       "a state of " + std::to_string(qubits_num) + " qubits" +
                           (states > 1 ? " with its saved initial copy (" + std::to_string(states) + " state vectors)"
                                       : std::string()),
                       qubits_num, states, held);
}

void parallel_copy(const Complex *from, Complex *to, std::uint64_t count)
{
    const unsigned threads = kernel_thread_count(count);
    // A region, even of one thread, allocates a team: small states open none.
    if (threads <= 1) {
        std::copy(from, from + count, to);
        return;
    }
    run_shares(threads, count, [&](std::uint64_t first, std::uint64_t last, unsigned) {
        std::copy(from + first, from + last, to + first);
    });
}

void parallel_zero(Complex *to, std::uint64_t count)
{
    const unsigned threads = kernel_thread_count(count);
    // Small states are reset once per shot: no thread team for them.
    if (threads <= 1) {
        std::fill(to, to + count, Complex{});
        return;
    }
    run_shares(threads, count, [&](std::uint64_t first, std::uint64_t last, unsigned) {
        std::fill(to + first, to + last, Complex{});
    });
}

/// Gives `amps` exactly `size` amplitudes: kept when it has that length, else
/// swapped for a buffer from the cache or a fresh one (the old one goes to the
/// cache). True when the contents are known to be zeros.
bool resize_for_overwrite(std::vector<Complex> &amps, std::uint64_t size)
{
    if (amps.size() == size)
        return false;
    bool zeroed = false;
    std::vector<Complex> buffer = take_state_buffer(size, zeroed);
    give_back_state_buffer(std::move(amps));
    amps = std::move(buffer);
    return zeroed;
}

// One pass over the state at most: a fresh buffer is already zero, a reused
// one is cleared by the threads that will work on its pages. At the start of a
// run (`run_start`) a long pass looks for a stop as it goes: a stopped run's
// state is read no more, and the next run clears it again.
void reset_to_zero_state(std::vector<Complex> &amps, std::uint64_t qubits_num, bool run_start = false)
{
    const std::uint64_t size = std::uint64_t{1} << qubits_num;
    if (!resize_for_overwrite(amps, size)) {
        if (run_start && loop_wants_looks(size, 1)) {
            Complex *to = amps.data();
            run_shares_with_looks(kernel_thread_count(size), size, 1,
                                  [to](std::uint64_t first, std::uint64_t last, unsigned) {
                                      std::fill(to + first, to + last, Complex{});
                                  });
        } else {
            parallel_zero(amps.data(), size);
        }
    }
    amps[0] = Complex(1, 0);
}

struct Weights {
    double zero = 0, one = 0;
    Weights &operator+=(const Weights &w)
    {
        zero += w.zero;
        one += w.one;
        return *this;
    }
};

struct Norm {
    double value = 0;
    Norm &operator+=(const Norm &n)
    {
        value += n.value;
        return *this;
    }
};

} // namespace

template <typename T>
QStateCPU<T>::~QStateCPU()
{
    give_back_state_buffer(std::move(amplitudes));
    give_back_state_buffer(std::move(init_amplitudes));
}

template <typename T>
void QStateCPU<T>::copy_state_to(std::vector<Amplitude> &out) const
{
    if (&out == &amplitudes)
        return;
    resize_for_overwrite(out, amplitudes.size());
    parallel_copy(amplitudes.data(), out.data(), amplitudes.size());
}

template <typename T>
void QStateCPU<T>::init_state()
{
    if (!has_init_state) {
        check_state_size(qubits_num, 1, sizeof(Complex) * amplitudes.capacity());
        reset_to_zero_state(amplitudes, qubits_num, true);
        return;
    }
    const std::uint64_t size = init_amplitudes.size();
    const auto saved_qubits = static_cast<std::uint64_t>(std::log2(static_cast<double>(size)));
    if (saved_qubits < qubits_num)
        throw_logged({"QStateCPU", 217, "Hexlume::QStateCPU<double>::init_state"}, "init_state qubits num error.");
    resize_for_overwrite(amplitudes, size);
    qubits_num = saved_qubits;
    parallel_copy(init_amplitudes.data(), amplitudes.data(), size);
}

template <typename T>
void QStateCPU<T>::set_init_state(std::uint64_t n, const std::vector<Amplitude> &state)
{
    check_state_size(n, state.empty() ? 1 : 2,
                     sizeof(Complex) * (amplitudes.capacity() + (state.empty() ? 0 : init_amplitudes.capacity())));
    if (state.empty()) {
        reset_to_zero_state(amplitudes, n);
        qubits_num = n;
        has_init_state = false;
        return;
    }
    const std::uint64_t size = std::uint64_t{1} << n;
    if (state.size() != size)
        throw std::runtime_error("Error: init_state size.");
    // Only taking the buffers can fail; it changes nothing that can be seen.
    bool zeroed = false;
    std::vector<Complex> new_init, new_amplitudes;
    if (init_amplitudes.size() != size)
        new_init = take_state_buffer(size, zeroed);
    if (amplitudes.size() != size) {
        try {
            new_amplitudes = take_state_buffer(size, zeroed);
        } catch (...) {
            give_back_state_buffer(std::move(new_init));
            throw;
        }
    }
    // `state` may be one of the two vectors: then it has the length already and
    // keeps its buffer, and the saved copy is taken before the state is written.
    if (!new_init.empty()) {
        parallel_copy(state.data(), new_init.data(), size);
        give_back_state_buffer(std::move(init_amplitudes));
        init_amplitudes = std::move(new_init);
    } else {
        parallel_copy(state.data(), init_amplitudes.data(), size);
    }
    if (!new_amplitudes.empty()) {
        give_back_state_buffer(std::move(amplitudes));
        amplitudes = std::move(new_amplitudes);
    }
    parallel_copy(init_amplitudes.data(), amplitudes.data(), size);
    qubits_num = n;
    has_init_state = true;
}

template <typename T>
bool QStateCPU<T>::measure_qubit(std::uint64_t qubit)
{
    check_state_layout(qubits_num, amplitudes.size());
    if (qubit >= qubits_num) // the list is built only to refuse it
        check_qubits_in_range(qubits_num, {qubit});

    const std::uint64_t b = std::uint64_t{2} << qubit; // offset of a1 in doubles
    double *a = reinterpret_cast<double *>(amplitudes.data());
    const GroupLayout pairs = group_layout(qubits_num, std::uint64_t{1} << qubit, 0);
    const unsigned threads = kernel_thread_count(pairs.count);
    // A group is a pair of amplitudes.
    const Weights w = sum_over_groups<Weights>(pairs, threads, 2, [a, b](Weights &acc, std::uint64_t base,
                                                                         std::uint64_t n) {
        const double *x = a + 2 * base;
        for (std::uint64_t j = 0; j < 2 * n; j += 2) {
            acc.zero += x[j] * x[j] + x[j + 1] * x[j + 1];
            acc.one += x[j + b] * x[j + b] + x[j + b + 1] * x[j + b + 1];
        }
    });
    if (!(w.zero > 0) && !(w.one > 0))
        throw std::runtime_error("measure_qubit: the state has zero norm.");

    const double r = uniform_random(0.0, 1.0);
    // An outcome of zero probability is never taken, and the kept half is renormalised
    // by its own weight rather than by 1 - p0.
    const bool one = !(w.zero > 0) || (w.one > 0 && r > w.zero);
    const double scale = 1.0 / std::sqrt(one ? w.one : w.zero);
    const std::uint64_t keep = one ? b : 0, drop = one ? 0 : b;
    const auto collapse = [a, keep, drop, scale](std::uint64_t base, std::uint64_t n) {
        double *x = a + 2 * base;
        for (std::uint64_t j = 0; j < 2 * n; j += 2) {
            x[j + keep] *= scale;
            x[j + keep + 1] *= scale;
            x[j + drop] = 0;
            x[j + drop + 1] = 0;
        }
    };
    // A stop here leaves the state half collapsed: the stopped run reads it no more.
    if (loop_wants_looks(pairs.count, 2))
        run_shares_with_looks(threads, pairs.count, 2, [&](std::uint64_t first, std::uint64_t last, unsigned) {
            walk_groups(pairs, first, last, collapse);
        });
    else
        for_each_group(pairs, threads, collapse);
    return one;
}

template <typename T>
double QStateCPU<T>::get_expectation_value(const StateQubits &qubits, const FlatMatrix &matrix) const
{
    if (qubits.empty() || qubits.size() > 2)
        throw_logged({"QStateCPU", 1793, "Hexlume::QStateCPU<double>::get_expectation_value"},
                     "get_expectation_value error");
    check_state_layout(qubits_num, amplitudes.size());
    check_gate_qubits(qubits_num, qubits, {});
    check_matrix_size(matrix, qubits.size());

    // || M psi ||^2 group by group: no copy of the state is needed.
    const double *a = reinterpret_cast<const double *>(amplitudes.data());
    std::uint64_t off[4] = {0, 0, 0, 0};
    for (std::size_t i = 0; i < qubits.size(); ++i)
        off[std::size_t{1} << i] = std::uint64_t{2} << qubits[i];
    off[3] = off[1] + off[2];
    const std::uint64_t d = std::uint64_t{1} << qubits.size();
    double mr[16], mi[16];
    for (std::uint64_t e = 0; e < d * d; ++e) {
        mr[e] = matrix[e].real();
        mi[e] = matrix[e].imag();
    }
    const GroupLayout groups = group_layout(qubits_num, std::uint64_t{1} << qubits[0] |
                                                            (qubits.size() > 1 ? std::uint64_t{1} << qubits[1] : 0),
                                            0);
    // A group reads d amplitudes through a d x d matrix: 2^(k-1) per amplitude, as a dense gate.
    const Norm norm = sum_over_groups<Norm>(groups, kernel_thread_count(groups.count), d * d / 2,
                                            [&](Norm &acc, std::uint64_t base, std::uint64_t n) {
        for (std::uint64_t g = 0; g < n; ++g) {
            const double *x = a + 2 * (base + g);
            for (std::uint64_t r = 0; r < d; ++r) {
                double re = 0, im = 0;
                for (std::uint64_t c = 0; c < d; ++c) {
                    const double vr = x[off[c]], vi = x[off[c] + 1];
                    re += mr[r * d + c] * vr - mi[r * d + c] * vi;
                    im += mr[r * d + c] * vi + mi[r * d + c] * vr;
                }
                acc.value += re * re + im * im;
            }
        }
    });
    return norm.value;
}

template class QStateCPU<double>;

} // namespace Hexlume
