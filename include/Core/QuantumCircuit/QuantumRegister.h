#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Hexlume {

/// Used-qubit bookkeeping of a circuit or program: the qubits in order of first
/// use and the qubit count (highest used index + 1), cached behind a flag.
class QuantumRegister {
public:
    /// `qubits` empty means 0 .. size-1; an empty name draws "QuantumRegister<n>".
    explicit QuantumRegister(int size = 0, std::string name = "", std::vector<std::uint64_t> qubits = {});

    const std::string &name() const { return m_name; }
    std::uint64_t qubits_num() const { return m_qubits_num; }
    const std::vector<std::uint64_t> &qubits() const { return m_qubits; }
    bool is_up_to_date() const { return m_up_to_date; }
    std::uint64_t scanned_nodes() const { return m_scanned_nodes; }

    void set_up_to_date(bool up_to_date) { m_up_to_date = up_to_date; }
    void set_scanned_nodes(std::uint64_t count) { m_scanned_nodes = count; }

    /// Appends q when it is not yet listed, raising the count to at least q + 1.
    void add_qubit(std::uint64_t q);

private:
    std::string m_name;
    std::uint64_t m_qubits_num;
    std::vector<std::uint64_t> m_qubits;
    bool m_up_to_date = false;
    std::uint64_t m_scanned_nodes = 0;
};

} // namespace Hexlume
