#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <random>
#include <vector>

#include "Core/QuantumMachine/DrawEngine.h"

namespace Hexlume {

// The process-wide engines every random choice of a run draws from. Each is
// made while the library loads and seeded from the clock on first use.
// Draw through canonical_draw and discrete_draw, which take one process-wide
// lock per draw, so runs on several threads may draw at the same time.

/// Shot sampling, measurement outcomes and Kraus selection.
DrawEngine &random_engine();
/// Readout errors of the processor simulator.
DrawEngine &readout_engine_cpu();
/// Readout errors of the graphics-card simulator.
DrawEngine &readout_engine_gpu();
/// Pauli-error strings of the noise model.
DrawEngine &pauli_error_engine();

/// A uniform double in [0, 1) from one 64-bit output (x * 2^-64, kept below 1).
double canonical_draw(DrawEngine &engine);
/// `count` canonical draws in a row under one take of the lock: the values
/// that many canonical_draw calls would give, in order.
void canonical_draws(DrawEngine &engine, double *out, std::size_t count);

/// Index j drawn with probability weights[j] / sum(weights), from one canonical draw:
/// the first j below the last whose cumulative share reaches the draw, else the last.
/// Throws std::invalid_argument for an empty list or a sum that is not positive.
std::size_t discrete_draw(DrawEngine &engine, const std::vector<double> &weights);

/// discrete_draw for weights used again and again, with the draw taken apart:
/// the cumulative shares are computed once, and pick(u) gives the index that
/// discrete_draw gives for the canonical draw u. Refuses what discrete_draw
/// refuses, when it is built.
class DiscreteDrawTable {
public:
    DiscreteDrawTable() = default;
    explicit DiscreteDrawTable(const std::vector<double> &weights);
    std::size_t pick(double u) const;

private:
    std::vector<double> m_shares; // all but the last entry's: it takes what is left
    bool m_sorted = true;
};

namespace testing_hooks {
/// The lock every draw takes, for tests that hold it while another thread forks.
std::mutex &draw_lock();
/// Has the engines' seeding read `ticks` in place of the clock (nullptr
/// restores the clock), so that a test can pin the seeds or hold a seeding.
void read_seed_clock_with(std::uint64_t (*ticks)());
/// Puts the engines back as the library loads them, for tests that need
/// engines no caller seeded: none counts as the caller's, and each seeds itself
/// from the clock again on its next use.
void start_engines_afresh();
} // namespace testing_hooks

} // namespace Hexlume
