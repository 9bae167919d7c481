/*
 * Holds a register's name and its qubit indices. An unnamed register receives a generated name,
 * and a register built without a list gets the indices 0 to size - 1. add_qubit keeps the indices
 * distinct and keeps the count at least one past the highest index.
 */
#include "Core/QuantumCircuit/QuantumRegister.h"

#include <algorithm>
#include <atomic>
#include <numeric>

#include "Core/Utilities/ErrorLine.h"

namespace Hexlume {

namespace {
// Registers are built on any thread that builds circuits, the transpiler's
// worker threads among them.
std::atomic<std::uint64_t> register_name_counter{0};
} // namespace

QuantumRegister::QuantumRegister(int size, std::string name, std::vector<std::uint64_t> qubits)
{
    // A given list must hold exactly size qubits; an empty list asks for the default indices.
    if (!qubits.empty() && qubits.size() != static_cast<std::size_t>(size))
        throw_logged({"include/Core/QuantumCircuit/QuantumRegister", 107,
                      "Hexlume::QuantumRegister::QuantumRegister"},
                     "error number of qubits provided.");
    m_name = std::move(name);
    m_qubits_num = static_cast<std::uint64_t>(static_cast<std::int64_t>(size));
    if (m_name.empty())
        m_name = "QuantumRegister" + std::to_string(register_name_counter.fetch_add(1));
    if (!qubits.empty()) {
        m_qubits = std::move(qubits);
    } else if (size > 0) {
        m_qubits.resize(static_cast<std::size_t>(size));
        std::iota(m_qubits.begin(), m_qubits.end(), std::uint64_t{0});
    }
}

void QuantumRegister::add_qubit(std::uint64_t q)
{
    // A qubit already present is ignored. Otherwise the count grows to cover it: adding qubit 5 to
    // a two-qubit register makes the count 6.
    if (std::find(m_qubits.begin(), m_qubits.end(), q) != m_qubits.end())
        return;
    m_qubits.push_back(q);
    m_qubits_num = std::max(m_qubits_num, q + 1);
}

} // namespace Hexlume
