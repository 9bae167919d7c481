#pragma once

#include <set>
#include <vector>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"

namespace Hexlume {

/// Base of every program walker (the simulator states, the noise-circuit writer).
///
/// The walk visits program nodes in order and hands each to one of five slots.
/// While it is inside a circuit, `dagger` and `controls` describe what the
/// enclosing circuits add to the operation being visited, so a gate reaches
/// `process_gate` unchanged and the subclass combines the two:
/// effective dagger = gate.is_dagger() XOR dagger, effective controls =
/// gate's controls followed by `controls` (duplicates possible).
///
/// Circuits carrying dagger or control marks are walked exactly as
/// `QCircuit::gate_operations` flattens them: marks apply range by range, so
/// operations appended after a toggle are not daggered and controls added
/// before later appends cover only the earlier operations.
///
/// The measurement pre-pass (`pre_process_operations`) records the measured
/// (qubit, classical bit) pairs and clears `sample_at_end` as soon as a gate
/// touches a qubit measured earlier: such a program needs one walk per shot.
class QProgProcessor {
public:
    QProgProcessor() = default;
    QProgProcessor(const QProgProcessor &) = default;
    QProgProcessor &operator=(const QProgProcessor &) = default;
    QProgProcessor(QProgProcessor &&) = default;
    QProgProcessor &operator=(QProgProcessor &&) = default;
    virtual ~QProgProcessor() = default;

    // Slots, in this order.
    virtual void process_gate(const QGate &gate) = 0;
    /// The base has no Kraus support: logs and throws "must be implemented by subclass.".
    virtual void process_karus(const QKarus &karus);
    virtual void process_measure(const QMeasure &measure) = 0;
    /// Walks a static program's `operations()` forward; a dynamic one visits nothing.
    virtual void process_prog(const QProg &prog);
    /// Walks the circuit with its marks on top of the inherited `dagger` and
    /// `controls`, which are back to their entry values on every return or throw.
    virtual void process_circuit(const QCircuit &circuit);

    /// Dispatches each node by kind, last to first when `backward`. A nested
    /// program is always walked first to last.
    void process_operations(const std::vector<QProgNode> &nodes, bool backward);
    /// Measurement pre-pass over `nodes`; stops once `sample_at_end` is false.
    /// A Kraus node met while it is still true is refused ("invalid node.").
    void pre_process_operations(const std::vector<QProgNode> &nodes);
    /// Records the measure's (qubit, classical bit); a reused classical bit keeps
    /// its position and takes the new qubit.
    void record_measure(const QMeasure &measure);

    bool get_sample_at_end() const { return sample_at_end; }
    void set_sample_at_end(bool value) { sample_at_end = value; }

    /// Start of a run: no dagger, no controls, `sample_at_end` true, nothing recorded.
    void reset_walk();

    /// XOR of the dagger states the enclosing circuits give the visited operation.
    bool dagger = false;
    /// Control qubits the enclosing circuits give the visited operation, outermost first.
    Qubits controls;
    /// True while every measurement can be deferred to one final state.
    bool sample_at_end = false;
    /// Measured qubit of each recorded classical bit (parallel to `measure_cbits`).
    Qubits measure_qubits;
    /// Each recorded classical bit once, in the order first written.
    Qubits measure_cbits;
    /// Every qubit ever recorded as measured, including those whose classical
    /// bit was later taken over by another qubit.
    std::set<qsize_t> all_measured_qubits;

private:
    void pre_process_circuit(const QCircuit &circuit);
    void pre_process_gate(const QGate &gate);
    bool is_measured(const Qubits &qubits) const;
};

} // namespace Hexlume
