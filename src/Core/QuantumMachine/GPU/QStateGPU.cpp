/*
 * Passes state setup, gate application and measurement to a DeviceQPU that holds the amplitudes.
 * Controlled gates are sent as one qubit list with the controls first and the targets last, along
 * with a count matching the number of targets. Expectation values and state reads go through a
 * host copy of the device state.
 */
#include "Core/QuantumMachine/GPU/QStateGPU.h"

#include <stdexcept>

#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumMachine/CPUQVM/QStateCPU.h"

QStateGPU::QStateGPU() : m_device(std::make_unique<DeviceQPU>()) {}

QStateGPU::~QStateGPU() = default;

void QStateGPU::init_state()
{
    // Never destroyed: a call still running at exit goes on reading it.
    static const Amplitudes &no_state = *new Amplitudes;
    // Without a host state, an empty amplitude list is passed in its place.
    m_device->init_state(qubits_num, has_init_state ? host_state : no_state);
}

void QStateGPU::apply_single_gate(std::uint64_t target, const Amplitudes &matrix, bool dagger, int gate_type)
{
    // The count passed here is 1 for single gates, 2 for double gates and the target count for
    // multi gates, always matching the targets placed at the end of the list.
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
    // Controls {0,1} with first 3 and second 4 give the list {0,1,3,4}.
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
    // The bound is checked here, before the device is called, and an index equal to qubits_num is
    // also refused.
    if (qubit >= qubits_num)
        throw std::runtime_error("qubit measure error.");
    // Any nonzero device result reads as outcome 1.
    return m_device->measure_qubit(qubit) != 0;
}

double QStateGPU::get_expectation_value(const QubitList &qubits, const Amplitudes &matrix) const
{
    // The expectation is computed on the host, from a fresh copy of the whole device state made on
    // each call.
    Hexlume::QStateCPU<double> host;
    host.set_init_state(qubits_num, get_state());
    return host.get_expectation_value(qubits, matrix);
}

QStateGPU::Amplitudes QStateGPU::get_state() const
{
    // The copy starts empty and is filled by the device.
    Amplitudes copy;
    m_device->copy_state_to_host(copy);
    return copy;
}
