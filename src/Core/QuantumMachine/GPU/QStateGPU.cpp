#include "Core/QuantumMachine/GPU/QStateGPU.h"

#include <cmath>
#include <stdexcept>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"
#include "Core/QuantumMachine/RandomEngines.h"

namespace {

[[noreturn]] void no_device() { throw std::runtime_error("can't find gpu."); }

} // namespace

// Until the device code exists no card is ever found, so nothing below can run
// on one.

int DeviceQPU::device_count() { return 0; }

void DeviceQPU::init_state(std::uint64_t, const Amplitudes &) { no_device(); }

void DeviceQPU::apply_gate(int, const Amplitudes &, const QubitList &, std::size_t, bool) { no_device(); }

void DeviceQPU::apply_controlled_oracle(int, const Amplitudes &, const QubitList &, const QubitList &, bool)
{
    no_device();
}

double DeviceQPU::probability_of_zero(std::uint64_t) { no_device(); }

void DeviceQPU::collapse(std::uint64_t, bool, double) { no_device(); }

DeviceQPU::Amplitudes DeviceQPU::copy_to_host() const { no_device(); }

QStateGPU::QStateGPU() : m_device(std::make_unique<DeviceQPU>()) {}

QStateGPU::~QStateGPU() = default;

void QStateGPU::init_state()
{
    if (DeviceQPU::device_count() == 0)
        no_device();
    static const Amplitudes no_state;
    m_device->init_state(qubits_num, has_init_state ? init_state_host : no_state);
}

void QStateGPU::apply_single_gate(std::uint64_t target, const Amplitudes &matrix, bool dagger, int gate_type)
{
    m_device->apply_gate(gate_type, matrix, {target}, 1, dagger);
}

void QStateGPU::apply_controlled_single_gate(std::uint64_t target, const QubitList &controls,
                                             const Amplitudes &matrix, bool dagger, int gate_type)
{
    // The device reads the last listed qubit as the target.
    QubitList qubits = controls;
    qubits.push_back(target);
    m_device->apply_gate(gate_type, matrix, qubits, 1, dagger);
}

void QStateGPU::apply_double_gate(std::uint64_t first, std::uint64_t second, const Amplitudes &matrix, bool dagger,
                                  int gate_type)
{
    m_device->apply_gate(gate_type, matrix, {first, second}, 2, dagger);
}

void QStateGPU::apply_controlled_double_gate(std::uint64_t first, std::uint64_t second, const QubitList &controls,
                                             const Amplitudes &matrix, bool dagger, int gate_type)
{
    QubitList qubits = controls;
    qubits.push_back(first);
    qubits.push_back(second);
    m_device->apply_gate(gate_type, matrix, qubits, 2, dagger);
}

void QStateGPU::apply_multi_gate(const QubitList &targets, const Amplitudes &matrix, bool dagger)
{
    m_device->apply_gate(Hexlume::ORACLE_GATE, matrix, targets, targets.size(), dagger);
}

void QStateGPU::apply_controlled_multi_gate(const QubitList &targets, const QubitList &controls,
                                            const Amplitudes &matrix, bool dagger)
{
    m_device->apply_controlled_oracle(Hexlume::ORACLE_GATE, matrix, targets, controls, dagger);
}

bool QStateGPU::measure_qubit(std::uint64_t qubit)
{
    if (qubit >= qubits_num)
        throw std::runtime_error("qubit measure error.");
    const double p0 = m_device->probability_of_zero(qubit);
    const double r = Hexlume::canonical_draw(Hexlume::random_engine());
    // As on the processor: an outcome of probability zero is never taken.
    const bool one = !(p0 > 0) || (p0 < 1 && r > p0);
    m_device->collapse(qubit, one, 1.0 / std::sqrt(one ? 1.0 - p0 : p0));
    return one;
}

double QStateGPU::get_expectation_value(const QubitList &qubits, const Amplitudes &matrix) const
{
    Hexlume::QStateCPU<double> host;
    host.set_init_state(qubits_num, get_state());
    return host.get_expectation_value(qubits, matrix);
}

QStateGPU::Amplitudes QStateGPU::get_state() const { return m_device->copy_to_host(); }
