/*
 * Prepares gate functors for the device kernels. From a gate's qubit list it builds control and
 * target bit masks, and from its matrix a possibly daggered copy. Both are queued for copy into
 * buffers of a shared `DeviceContext`. Each `set_matrix` keeps and checks the matrix, conjugates
 * it if needed, and copies it on the given stream. The `*_rule` methods set masks and copy qubit
 * indices. `record` packs the state and the context's current buffer addresses for a launch, and
 * measure and normalise passes wrap it in their own records.
 */
#include "Core/QuantumMachine/GPU/GateFunctors.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include "Core/QuantumMachine/GPU/DeviceQPU.h"

using QCuda::check_device;
using QCuda::CopyKind;

namespace {

// Throws for qubits of 64 or more, so every mask fits in 64 bits; qubit 5 gives 32.
std::uint64_t bit_of(std::uint64_t qubit)
{
    if (qubit >= 64)
        throw std::runtime_error("qubit " + std::to_string(qubit) + " lies beyond the 63 a state can hold");
    return std::uint64_t{1} << qubit;
}

// Row-major in place: diagonal entries are conjugated, and each pair (r, c) and (c, r) is swapped
// and conjugated. For d = 2, entries 1 and 2 trade places.
void conjugate_transpose(BaseGateFun::Amplitudes &m, std::uint64_t d)
{
    for (std::uint64_t r = 0; r < d; ++r) {
        m[r * d + r] = std::conj(m[r * d + r]);
        for (std::uint64_t c = r + 1; c < d; ++c) {
            const std::complex<double> upper = m[r * d + c];
            m[r * d + c] = std::conj(m[c * d + r]);
            m[c * d + r] = std::conj(upper);
        }
    }
}

} // namespace

// A matrix for a gate on k qubits must hold 4^k entries (`matrix_dimension()` squared); the dagger
// flag is stored even when the size check throws.
void BaseGateFun::keep_matrix(const Amplitudes &matrix, bool dagger_flag)
{
    dagger = dagger_flag;
    const std::uint64_t d = matrix_dimension();
    if (matrix.size() != d * d)
        throw std::runtime_error("a gate on " + std::to_string(qubit_count) + " qubit(s) needs a matrix of " +
                                 std::to_string(d * d) + " entries, not " + std::to_string(matrix.size()));
    m_matrix = matrix;
}

void BaseGateFun::set_matrix(const Amplitudes &matrix, bool dagger_flag, QCuda::DeviceStream stream)
{
    keep_matrix(matrix, dagger_flag);
    // General case: a full conjugate transpose. The subclasses below touch only the entries their
    // gates use.
    if (dagger)
        conjugate_transpose(m_matrix, matrix_dimension());
    copy_matrix(stream);
}

void BaseGateFun::set_controls(const QubitList &, const QubitList &, QCuda::DeviceStream) {}

void BaseGateFun::set_qubits(const QubitList &qubits, std::size_t target_count, QCuda::DeviceStream stream)
{
    one_qubit_rule(qubits, target_count, stream);
}

// The last qubit is the target and all earlier ones are controls. With {3, 5, 1}, `target_mask` is
// 2 and `control_mask` is 8 | 32 = 40.
void BaseGateFun::one_qubit_rule(const QubitList &qubits, std::size_t k, QCuda::DeviceStream stream)
{
    if (qubits.empty())
        throw std::runtime_error("a one-qubit gate needs a target");
    qubit_count = k;
    control_mask = 0;
    target_mask = bit_of(qubits.back());
    m_qubits.assign(1, qubits.back());
    copy_qubits(stream);
    for (std::size_t i = 0; i + 1 < qubits.size(); ++i)
        control_mask |= bit_of(qubits[i]);
}

// The last two qubits are the targets in order, and earlier ones are controls. With {0, 4, 2},
// `target_mask` is 16, `second_target_mask` is 4 and `control_mask` is 1.
void BaseGateFun::two_qubit_rule(const QubitList &qubits, std::size_t k, QCuda::DeviceStream stream)
{
    if (qubits.size() < 2)
        throw std::runtime_error("a two-qubit gate needs two targets");
    const std::size_t n = qubits.size();
    qubit_count = k;
    control_mask = 0;
    target_mask = bit_of(qubits[n - 2]);
    second_target_mask = bit_of(qubits[n - 1]);
    m_qubits.assign(qubits.end() - 2, qubits.end());
    copy_qubits(stream);
    for (std::size_t i = 0; i + 2 < n; ++i)
        control_mask |= bit_of(qubits[i]);
}

void BaseGateFun::k_qubit_rule(const QubitList &targets, QCuda::DeviceStream stream)
{
    if (targets.empty() || targets.size() > QCuda::kMaxDeviceTargets)
        throw std::runtime_error("the graphics cards apply gates on 1 to " +
                                 std::to_string(QCuda::kMaxDeviceTargets) + " targets, not " +
                                 std::to_string(targets.size()));
    // Every target is checked before any field changes, so an out-of-range qubit throws and leaves
    // the functor as it was.
    for (std::uint64_t q : targets)
        bit_of(q);
    qubit_count = targets.size();
    // The list order gives the matrix's bit order; the ascending copy after it
    // tells the kernel where to insert the target bits.
    m_qubits = targets;
    // Targets {5, 2} give `m_qubits` {5, 2, 2, 5}: the matrix order followed by the ascending
    // order.
    QubitList ascending = targets;
    std::sort(ascending.begin(), ascending.end());
    m_qubits.insert(m_qubits.end(), ascending.begin(), ascending.end());
    copy_qubits(stream);
}

void BaseGateFun::copy_matrix(QCuda::DeviceStream stream)
{
    // The shared buffer only grows, so a larger gate's matrix can still be read by later launches.
    auto &buffer = m_context->matrix_buffer;
    if (buffer.size() < m_matrix.size())
        buffer.resize(m_matrix.size());
    check_device(*m_runtime, m_runtime->memcpy_async(buffer.data(), m_matrix.data(),
                                                     m_matrix.size() * sizeof(QCuda::device_complex),
                                                     CopyKind::host_to_device, stream));
}

void BaseGateFun::copy_qubits(QCuda::DeviceStream stream)
{
    auto &buffer = m_context->qubit_buffer;
    if (buffer.size() < m_qubits.size())
        buffer.resize(m_qubits.size());
    check_device(*m_runtime, m_runtime->memcpy_async(buffer.data(), m_qubits.data(),
                                                     m_qubits.size() * sizeof(std::uint64_t),
                                                     CopyKind::host_to_device, stream));
}

// Single-card binding: `record` then hands over the context's slice rather than its slice table.
void BaseGateFun::bind_buffers(DeviceContext &context)
{
    m_context = &context;
    m_multi = false;
}

void BaseGateFun::bind_buffers_multi(DeviceContext &context)
{
    m_context = &context;
    m_multi = true;
}

// Exactly one of `slice_table` and `slice_data` is set, chosen by how the functor was bound.
QCuda::GateRecord BaseGateFun::record() const
{
    QCuda::GateRecord r{};
    r.control_mask = control_mask;
    r.target_mask = target_mask;
    r.second_target_mask = second_target_mask;
    r.dagger = dagger ? 1 : 0;
    r.qubit_count = qubit_count;
    // Read at launch time: the buffers may have grown since the functor was bound.
    r.slice_table = m_multi ? m_context->slice_table.data() : nullptr;
    r.slice_data = m_multi ? nullptr : m_context->slice.data();
    r.matrix_buffer = m_context->matrix_buffer.data();
    r.qubit_buffer = m_context->qubit_buffer.data();
    return r;
}

void RZFun::set_matrix(const Amplitudes &matrix, bool dagger_flag, QCuda::DeviceStream stream)
{
    keep_matrix(matrix, dagger_flag);
    // Dagger conjugates only diagonal entries 0 and 3 of the 2×2 matrix.
    if (dagger) {
        m_matrix[0] = std::conj(m_matrix[0]);
        m_matrix[3] = std::conj(m_matrix[3]);
    }
    copy_matrix(stream);
}

void U1Fun::set_matrix(const Amplitudes &matrix, bool dagger_flag, QCuda::DeviceStream stream)
{
    keep_matrix(matrix, dagger_flag);
    // Dagger conjugates only the phase entry 3; entry 0 is kept as given.
    if (dagger)
        m_matrix[3] = std::conj(m_matrix[3]);
    copy_matrix(stream);
}

double MeasureFun::measure_probability(std::uint64_t tasks, int outcome, QCuda::DeviceStream stream) const
{
    QCuda::MeasureRecord r{};
    // Fills the shared base part of the measure record from `record()`, then sets the outcome.
    static_cast<QCuda::GateRecord &>(r) = record();
    r.outcome = static_cast<std::uint8_t>(outcome);
    double sum = 0.0;
    // Returns the sum of the functor over `tasks` indices.
    check_device(*m_runtime, m_runtime->transform_reduce(stream, tasks, r, sum));
    return sum;
}

void NormlizeFun::normalize_state(std::uint64_t tasks, QCuda::DeviceStream stream) const
{
    QCuda::NormlizeRecord r{};
    // Fills the shared base part from `record()`; `factor` and `outcome` come from the functor's
    // own fields.
    static_cast<QCuda::GateRecord &>(r) = record();
    r.factor = factor;
    r.outcome = outcome;
    check_device(*m_runtime, m_runtime->for_each(stream, tasks, r));
}

void CPFun::set_matrix(const Amplitudes &matrix, bool dagger_flag, QCuda::DeviceStream stream)
{
    keep_matrix(matrix, dagger_flag);
    // Dagger conjugates only entry 15, the (3, 3) phase of the 4×4 matrix.
    if (dagger)
        m_matrix[15] = std::conj(m_matrix[15]);
    copy_matrix(stream);
}

void CUFun::set_matrix(const Amplitudes &matrix, bool dagger_flag, QCuda::DeviceStream stream)
{
    keep_matrix(matrix, dagger_flag);
    // Conjugate-transposes only the lower-right 2×2 block: 10 = (2, 2), 11 = (2, 3), 14 = (3, 2)
    // and 15 = (3, 3).
    if (dagger) {
        m_matrix[10] = std::conj(m_matrix[10]);
        m_matrix[15] = std::conj(m_matrix[15]);
        const std::complex<double> upper = m_matrix[11];
        m_matrix[11] = std::conj(m_matrix[14]);
        m_matrix[14] = std::conj(upper);
    }
    copy_matrix(stream);
}

void ISWAPFun::set_matrix(const Amplitudes &matrix, bool dagger_flag, QCuda::DeviceStream stream)
{
    keep_matrix(matrix, dagger_flag);
    // Dagger sets entries 6 = (1, 2) and 9 = (2, 1) to -i, whatever the given matrix held there.
    if (dagger)
        m_matrix[6] = m_matrix[9] = {0.0, -1.0};
    copy_matrix(stream);
}

void ISWAPThetaFun::set_matrix(const Amplitudes &matrix, bool dagger_flag, QCuda::DeviceStream stream)
{
    keep_matrix(matrix, dagger_flag);
    // Dagger conjugates entries 6 and 9 in place without swapping them.
    if (dagger) {
        m_matrix[6] = std::conj(m_matrix[6]);
        m_matrix[9] = std::conj(m_matrix[9]);
    }
    copy_matrix(stream);
}

void ORACLEFun::set_matrix(const Amplitudes &matrix, bool dagger_flag, QCuda::DeviceStream stream)
{
    BaseGateFun::set_matrix(matrix, dagger_flag, stream);
}

void ORACLEFun::set_qubits(const QubitList &qubits, std::size_t target_count, QCuda::DeviceStream stream)
{
    if (target_count > qubits.size())
        throw std::runtime_error("a gate on " + std::to_string(target_count) + " targets was given " +
                                 std::to_string(qubits.size()) + " qubits");
    // Only the first `target_count` qubits become targets; {1, 4, 7} with 2 gives targets {1, 4},
    // and 7 is ignored.
    k_qubit_rule(QubitList(qubits.begin(), qubits.begin() + static_cast<std::ptrdiff_t>(target_count)), stream);
}

void CORACLEFun::set_controls(const QubitList &targets, const QubitList &qubits, QCuda::DeviceStream stream)
{
    if (targets.size() > qubits.size())
        throw std::runtime_error("the qubit list of a controlled gate must end with its targets");
    // Reset before `k_qubit_rule`, which leaves the mask alone. The leading qubits before the
    // targets become controls: targets {6, 7} in {0, 2, 6, 7} give mask 1 | 4 = 5.
    control_mask = 0;
    k_qubit_rule(targets, stream);
    for (std::size_t i = 0; i + targets.size() < qubits.size(); ++i)
        control_mask |= bit_of(qubits[i]);
}
