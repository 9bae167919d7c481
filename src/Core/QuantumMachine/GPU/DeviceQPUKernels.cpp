// Gates and measurement on the cards: the functor registry of every card, the
// launches of a gate on every card holding a slice, and the collapse of a
// measured qubit.

#include "Core/QuantumMachine/GPU/DeviceQPU.h"

#include <cmath>
#include <stdexcept>
#include <string>

#include "Core/QuantumMachine/GPU/GateFunctors.h"
#include "Core/QuantumMachine/GPU/GateLaunch.h"
#include "Core/QuantumMachine/RandomEngines.h"
#include "../CPUQVM/GateKernels.h"

using QCuda::check_device;
using QCuda::GateKernel;

namespace {

// This gate type, when it has more qubits than targets, goes to the controlled functor instead of
// the type map.
constexpr int kOracleType = 36;

template <class F>
void add_functor(DeviceContext &context, QCuda::DeviceRuntime &runtime, int gate_type)
{
    // A type already present keeps its first functor.
    context.functors.emplace(gate_type, std::make_shared<F>(runtime));
}

// Every index must lie below qubits_num; an empty list passes.
void check_qubits(const DeviceQPU::QubitList &qubits, std::uint64_t qubits_num)
{
    for (std::uint64_t q : qubits)
        if (q >= qubits_num)
            throw std::runtime_error("qubit " + std::to_string(q) + " lies beyond the state's " +
                                     std::to_string(qubits_num) + " qubits");
}

[[noreturn]] void unknown_gate_type(int gate_type)
{
    throw std::runtime_error("Error: gate type: " + std::to_string(gate_type));
}

/// The kernel of record R for `target_count` targets (the functor's set_qubits
/// or set_controls has refused any other count).
template <template <std::uint64_t> class R>
QCuda::DeviceStatus launch_k_targets(const BaseGateFun &f, std::size_t target_count, const QCuda::LaunchShape &shape,
                                     QCuda::DeviceStream stream, std::uint64_t tasks, const QCuda::TaskWindow &w)
{
    // A change to the maximum target count breaks the build until the switch has a case for each
    // count.
    static_assert(QCuda::kMaxDeviceTargets == 8, "one case per target count");
    switch (target_count) {
    case 1: return f.launch_as<R<1>>(shape, stream, tasks, w.first, w.count);
    case 2: return f.launch_as<R<2>>(shape, stream, tasks, w.first, w.count);
    case 3: return f.launch_as<R<3>>(shape, stream, tasks, w.first, w.count);
    case 4: return f.launch_as<R<4>>(shape, stream, tasks, w.first, w.count);
    case 5: return f.launch_as<R<5>>(shape, stream, tasks, w.first, w.count);
    case 6: return f.launch_as<R<6>>(shape, stream, tasks, w.first, w.count);
    case 7: return f.launch_as<R<7>>(shape, stream, tasks, w.first, w.count);
    case 8: return f.launch_as<R<8>>(shape, stream, tasks, w.first, w.count);
    }
    // Reached for zero targets or for more than the maximum.
    throw std::runtime_error("the graphics cards apply gates on 1 to " + std::to_string(QCuda::kMaxDeviceTargets) +
                             " targets, not " + std::to_string(target_count));
}

} // namespace

// Rebuilds, on every card, a map from gate type to functor plus the measure, normalize and
// controlled-oracle functors, each bound to that card's buffers. The return value is always true,
// and failures surface as exceptions.
bool DeviceQPU::init_gate_functors()
{
    for (auto &owned : contexts) {
        DeviceContext &c = *owned;
        // Each functor is created while its card is current.
        check_device(m_runtime, m_runtime.set_device(c.id));
        // Cleared first, or emplace would keep the functors of an earlier build.
        c.functors.clear();
        add_functor<SFun>(c, m_runtime, 11);
        add_functor<PFun>(c, m_runtime, 13);
        add_functor<U1Fun>(c, m_runtime, 10);
        add_functor<U1Fun>(c, m_runtime, 18);
        add_functor<RZFun>(c, m_runtime, 16);
        add_functor<RZFun>(c, m_runtime, 8);
        add_functor<HFun>(c, m_runtime, 9);
        add_functor<XFun>(c, m_runtime, 3);
        add_functor<YFun>(c, m_runtime, 4);
        add_functor<ZFun>(c, m_runtime, 5);
        for (int type : {2, 53, 0, 1, 14, 15, 19, 20, 21, 6, 7, 17})
            add_functor<SingleGateFun>(c, m_runtime, type);
        add_functor<CPFun>(c, m_runtime, 27);
        add_functor<CZFun>(c, m_runtime, 25);
        add_functor<CNOTFun>(c, m_runtime, 24);
        add_functor<CRFun>(c, m_runtime, 27);
        add_functor<CUFun>(c, m_runtime, 26);
        add_functor<SWAPFun>(c, m_runtime, 35);
        add_functor<ISWAPFun>(c, m_runtime, 33);
        add_functor<ISWAPThetaFun>(c, m_runtime, 34);
        for (int type : {22, 23, 30, 29, 31, 32, 28})
            add_functor<DoubleGateFun>(c, m_runtime, type);
        add_functor<ORACLEFun>(c, m_runtime, kOracleType);
        c.measure_fun = std::make_shared<MeasureFun>(m_runtime);
        c.normalize_fun = std::make_shared<NormlizeFun>(m_runtime);
        // Controlled gates of any number of targets go through this one.
        c.controlled_oracle_fun = std::make_shared<CORACLEFun>(m_runtime);

        // The choice between the two bindings depends only on whether the state spans several
        // cards.
        const bool multi = contexts.size() > 1;
        auto bind = [&](BaseGateFun &f) { multi ? f.bind_buffers_multi(c) : f.bind_buffers(c); };
        for (auto &entry : c.functors)
            bind(*entry.second);
        bind(*c.measure_fun);
        bind(*c.normalize_fun);
        bind(*c.controlled_oracle_fun);
    }
    return true;
}

// The last target_count entries of qubits are targets and the ones before them are controls;
// returns the number of cards launched on.
int DeviceQPU::apply_gate(int gate_type, const Amplitudes &matrix, const QubitList &qubits,
                          std::size_t target_count, bool dagger)
{
    require_state("DeviceQPU::apply_gate");
    if (target_count == 0 || target_count > qubits.size())
        throw std::runtime_error("DeviceQPU::apply_gate: " + std::to_string(target_count) + " targets among " +
                                 std::to_string(qubits.size()) + " qubits");
    check_qubits(qubits, qubits_num);
    const auto split = qubits.end() - static_cast<std::ptrdiff_t>(target_count);
    // The processor state's refusal: no target twice, none also a control.
    Hexlume::check_gate_qubits(qubits_num, QubitList(split, qubits.end()), QubitList(qubits.begin(), split));
    // An ORACLE under controls needs the controlled functor, whatever its width.
    if (gate_type == kOracleType && qubits.size() > target_count) {
        return apply_controlled_oracle(gate_type, matrix, QubitList(split, qubits.end()),
                                       QubitList(qubits.begin(), split), dagger);
    }
    // One task for each setting of the non-target qubits: 10 qubits with 2 targets give 2^8 = 256
    // tasks, the same count on every card.
    const std::uint64_t tasks = std::uint64_t{1} << (qubits_num - target_count);
    // Every card gets a launch, limited by its own task window; streams are synchronized only
    // after all launches are queued.
    for (std::size_t card = 0; card < contexts.size(); ++card) {
        DeviceContext &c = *contexts[card];
        check_device(m_runtime, m_runtime.set_device(c.id));
        const auto found = c.functors.find(gate_type);
        if (found == c.functors.end())
            throw std::runtime_error("gate type");
        launch_gate_kernel(found->second, gate_type, matrix, qubits, target_count, dagger, tasks, card);
    }
    for (auto &c : contexts)
        check_device(m_runtime, m_runtime.stream_synchronize(c->stream));
    return static_cast<int>(contexts.size());
}

void DeviceQPU::launch_gate_kernel(const std::shared_ptr<BaseGateFun> &functor, int gate_type,
                                   const Amplitudes &matrix, const QubitList &qubits, std::size_t target_count,
                                   bool dagger, std::uint64_t tasks, std::size_t card)
{
    require_state("DeviceQPU::launch_gate_kernel");
    DeviceContext &c = *contexts[card];
    // The k-qubit set_matrix reads the target count set_qubits leaves.
    functor->set_qubits(qubits, target_count, c.stream);
    functor->set_matrix(matrix, dagger, c.stream);

    // task_window limits the tasks to this card's slice, and the last card is told that it is
    // last.
    const QCuda::LaunchShape shape = QCuda::launch_shape(tasks);
    const QCuda::TaskWindow w =
        QCuda::task_window(c.offset, c.count, target_count, tasks, card + 1 == contexts.size());
    const BaseGateFun &f = *functor;
    QCuda::DeviceStatus status;
    // The kernel record is chosen by gate type: none returns without launching, and unknown
    // throws.
    switch (QCuda::gate_kernel_of(gate_type)) {
    case GateKernel::none: return;
    case GateKernel::single: status = f.launch_as<QCuda::SingleGateRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::x: status = f.launch_as<QCuda::XRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::y: status = f.launch_as<QCuda::YRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::z: status = f.launch_as<QCuda::ZRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::rz: status = f.launch_as<QCuda::RZRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::h: status = f.launch_as<QCuda::HRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::u1: status = f.launch_as<QCuda::U1Record>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::s: status = f.launch_as<QCuda::SRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::p: status = f.launch_as<QCuda::PRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::double_gate: status = f.launch_as<QCuda::DoubleGateRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::cnot: status = f.launch_as<QCuda::CNOTRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::cz: status = f.launch_as<QCuda::CZRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::cu: status = f.launch_as<QCuda::CURecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::cp: status = f.launch_as<QCuda::CPRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::iswap: status = f.launch_as<QCuda::ISWAPRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::iswap_theta: status = f.launch_as<QCuda::ISWAPThetaRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::swap: status = f.launch_as<QCuda::SWAPRecord>(shape, c.stream, tasks, w.first, w.count); break;
    case GateKernel::oracle:
        // Only the oracle chooses its record by target count as well.
        status = launch_k_targets<QCuda::ORACLERecord>(f, target_count, shape, c.stream, tasks, w);
        break;
    case GateKernel::unknown: unknown_gate_type(gate_type);
    }
    // A refused launch (no image for the card, a bad configuration) must not pass silently.
    check_device(m_runtime, status);
}

// Repeats the target and control checks of apply_gate and uses the same task count, one per
// setting of the non-target qubits.
int DeviceQPU::apply_controlled_oracle(int gate_type, const Amplitudes &matrix, const QubitList &targets,
                                       const QubitList &controls, bool dagger)
{
    require_state("DeviceQPU::apply_controlled_oracle");
    if (targets.empty())
        throw std::runtime_error("DeviceQPU::apply_controlled_oracle: the gate has no target");
    check_qubits(targets, qubits_num);
    check_qubits(controls, qubits_num);
    Hexlume::check_gate_qubits(qubits_num, targets, controls);
    const std::uint64_t tasks = std::uint64_t{1} << (qubits_num - targets.size());
    for (std::size_t card = 0; card < contexts.size(); ++card) {
        DeviceContext &c = *contexts[card];
        check_device(m_runtime, m_runtime.set_device(c.id));
        if (!c.controlled_oracle_fun)
            throw std::runtime_error("gate type");
        launch_controlled_oracle(c.controlled_oracle_fun, gate_type, matrix, targets, controls, dagger, tasks,
                                 card);
    }
    for (auto &c : contexts)
        check_device(m_runtime, m_runtime.stream_synchronize(c->stream));
    return static_cast<int>(contexts.size());
}

void DeviceQPU::launch_controlled_oracle(const std::shared_ptr<CORACLEFun> &functor, int,
                                         const Amplitudes &matrix, const QubitList &targets,
                                         const QubitList &controls, bool dagger, std::uint64_t tasks,
                                         std::size_t card)
{
    require_state("DeviceQPU::launch_controlled_oracle");
    DeviceContext &c = *contexts[card];
    // The functor receives the full list as controls followed by targets, the same order that
    // apply_gate takes.
    QubitList qubits = controls;
    qubits.insert(qubits.end(), targets.begin(), targets.end());
    functor->set_controls(targets, qubits, c.stream);
    functor->set_matrix(matrix, dagger, c.stream);
    const QCuda::TaskWindow w =
        QCuda::task_window(c.offset, c.count, targets.size(), tasks, card + 1 == contexts.size());
    check_device(m_runtime, launch_k_targets<QCuda::CORACLERecord>(*functor, targets.size(),
                                                                   QCuda::launch_shape(tasks), c.stream, tasks, w));
}

int DeviceQPU::measure_qubit(std::uint64_t qubit)
{
    require_state("DeviceQPU::measure_qubit");
    // The first card at which the slices so far reach 2^q amplitudes.
    DeviceContext *chosen = nullptr;
    std::uint64_t reached = 0;
    for (auto &c : contexts) {
        reached += c->count;
        // The qubit < 64 test keeps the shift defined: with slices of 4 and 4, qubit 2 picks the
        // first card (4 ≥ 4) and qubit 3 the second (8 ≥ 8).
        if (qubit < 64 && reached >= (std::uint64_t{1} << qubit)) {
            chosen = c.get();
            break;
        }
    }
    // Checked after the scan, so a qubit beyond the state throws this same error.
    if (chosen == nullptr || qubit >= qubits_num)
        throw std::runtime_error("qubit measure error.");
    DeviceContext &c = *chosen;
    check_device(m_runtime, m_runtime.set_device(c.id));

    // Tasks cover the other qubits_num − 1 qubits.
    const std::uint64_t tasks = std::uint64_t{1} << (qubits_num - 1);
    c.measure_fun->set_qubits({qubit}, 1, c.stream);
    const double p0 = c.measure_fun->measure_probability(tasks, 0, c.stream);
    const double p1 = c.measure_fun->measure_probability(tasks, 1, c.stream);
    check_device(m_runtime, m_runtime.stream_synchronize(c.stream));
    // Written as negations, so NaN probabilities also count as not positive.
    if (!(p0 > 0) && !(p1 > 0))
        throw std::runtime_error("measure_qubit: the state has zero norm.");

    // The processor's rule on the same single draw: an outcome of probability
    // zero is never taken, and the kept half is renormalised by its own weight.
    const double r = Hexlume::canonical_draw(Hexlume::random_engine());
    // With p0 0.3 and p1 0.7, r 0.5 gives 1 and r 0.2 gives 0; with p0 0, the outcome is 1 for any
    // r.
    const int outcome = (!(p0 > 0) || (p1 > 0 && r > p0)) ? 1 : 0;
    // The kept amplitudes are scaled by one over the square root of their probability: p1 0.25
    // scales them by 2.
    c.normalize_fun->set(1.0 / std::sqrt(outcome == 1 ? p1 : p0), outcome);
    c.normalize_fun->set_qubits({qubit}, 1, c.stream);
    c.normalize_fun->normalize_state(tasks, c.stream);
    check_device(m_runtime, m_runtime.stream_synchronize(c.stream));
    return outcome;
}
