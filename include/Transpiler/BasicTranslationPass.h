#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "Core/QuantumCircuit/QProg.h"
#include "Transpiler/TranslationRuleTable.h"
#include "Transpiler/TranspilationPass.h"

namespace Hexlume {

/// Rewrites gates into the basic gate types of the transpilation parameter.
///
/// Both entries first turn one-control gates into plain two-qubit types, build one
/// translation plan over the pass's own rule table and apply it gate by gate. Large
/// inputs are split into chunks translated by `std::async` tasks; their results are
/// joined in input order on the calling thread.
class BasicTranslationPass : public TranspilationPass {
public:
    /// Above this many gates `run` translates in ten chunks.
    static constexpr std::size_t kGraphChunkThreshold = 2000;
    static constexpr std::size_t kGraphChunks = 10;
    /// The gate-list form chunks above this many gates of type 26 or higher ...
    static constexpr std::size_t kWideGateThreshold = 2000;
    /// ... or above this many gates in all, into at most four chunks.
    static constexpr std::size_t kGateListThreshold = 20000;
    static constexpr std::size_t kGateListChunks = 4;

    BasicTranslationPass(std::string name, int flag);

    /// Always throws: this pass works on graphs only.
    DAGQCircuit operate(const QCircuit &circuit, const TranspilationParameter &param) const override;

    /// Replaces every gate of the graph by its translation into `param.basic_gate_types`
    /// (plus Measure and BARRIER); the graph keeps no edges and is renumbered from 0.
    /// Nothing happens for an empty basis.
    void run(DAGQCircuit &dag, const TranspilationParameter &param) const override;

    /// A one-qubit gate with one control becomes its two-qubit form (CNOT, CZ, CP, CU,
    /// or the unnamed types 38-52, control first). More than two qubits in all throws.
    static void normalize_controlled_gate(QGate &gate);

    /// Translates normalised `gates` into `basic_gate_types` (plus Measure, BARRIER,
    /// ECHO and IDLE), appending gates and measurements to `program`. `sources` holds
    /// the types present; at a non-zero level each run of one-qubit gates on a qubit is
    /// fused into one U4 gate first (and U4 is added to `sources`). `max_qubit` is the
    /// highest qubit index, `wide_gate_count` the number of gates of type 26 or higher.
    void translate_gate_list(const std::vector<QGate> &gates, QProg &program, GateTypeSet &sources,
                             qsize_t max_qubit, qsize_t wide_gate_count, const int &optimization_level,
                             const std::vector<int> &basic_gate_types) const;

    /// The [begin, end) ranges of `count` items cut into `chunks` pieces of
    /// ceil(count / chunks) items, the last one ending at `count`.
    static std::vector<std::pair<std::size_t, std::size_t>> chunk_ranges(std::size_t count, std::size_t chunks);

    const TranslationRuleTable &rules() const { return m_rules; }

private:
    TranslationRuleTable m_rules;
};

/// Appends the gate as a gate node of the program.
void append_gate_node(QProg &program, QGate gate);

/// The process-wide pass ("default", 1), built when the library is loaded; no pass
/// list holds it.
const BasicTranslationPass &default_basic_translation_pass();

} // namespace Hexlume
