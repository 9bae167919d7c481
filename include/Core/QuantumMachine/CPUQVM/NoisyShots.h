#pragma once

#include <cstdint>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"

namespace Hexlume {

/// The noisy shots of CPUQVM::run_program, after its pre-pass over `prog` and
/// the reset of its result. The program and the model are compiled once
/// (NoisyProgram); each shot then applies the resolved gates and draws its
/// Pauli errors, Kraus choices and measurements inline. Every engine sees the
/// draws the per-shot noisy copies gave it: the Pauli strings in program order
/// from pauli_error_engine(), Kraus choices and outcomes from random_engine(),
/// readout from readout_engine_cpu().
///
/// Two cases need no per-shot walk. Without errors and without measurements
/// every shot is the same, so the program runs once and records `shots` empty
/// shots. Without errors and with every measurement deferrable (the pre-pass
/// kept sample_at_end), the program runs once as a run without noise does and
/// the shots are sampled from its state (sample_outcomes), after which every
/// classical bit of every shot passes through its readout row: the same
/// distribution of counts as measuring shot by shot, from readout draws made
/// in another order (ascending true outcome, then bit by bit).
///
/// `nodes` is `prog.operations()`, the list the pre-pass ran over.
void run_noisy_shots(CPUQVM<double> &machine, const QProg &prog, const std::vector<QProgNode> &nodes,
                     std::uint64_t qubits_num, std::uint64_t shots, const NoiseModel &noise);

} // namespace Hexlume
