// The column test of an ORACLE's matrix M asks, for every pair of columns j < i,
// |col_j^H col_i| <= kUnitaryTolerance, and for every column a squared norm
// within a relative kUnitaryTolerance of 1. Taken pair by pair it streams the
// whole matrix once per column: minutes at 12 qubits.
//
// A matrix of up to 8 qubits is still tested pair by pair. A larger one has its
// column products taken as the entries of M^H M above the diagonal, in square
// tiles: each tile is one Eigen product (blocked, cache-friendly) on one thread,
// about a hundredth of a second of one core at 12 qubits, shared by the run's
// team from 9 qubits on; a stop is seen between tiles. A tile adds up the
// products in another order than the dot product of two columns, so the two may
// differ by rounding: an entry that close to the tolerance is taken again as the
// dot product, and every matrix is taken or refused exactly as pair by pair.

#include "Core/QuantumCircuit/QuantumGate/OracleUnitarity.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <exception>
#include <mutex>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/ThreadBudget.h"
#include "Transpiler/UnitaryCheck.h"

namespace Hexlume {

namespace {

using Eigen::Index;

/// Columns on a side of one tile of M^H M.
constexpr Index kTileColumns = 64;

/// A matrix of up to this many columns (1 MiB, which stays in cache) is tested
/// pair by pair: as fast as in tiles.
constexpr Index kPairByPairColumns = 256;

/// A matrix of fewer columns is tested on the calling thread: its few tiles take
/// milliseconds, less than meeting a team on busy cores.
constexpr Index kTeamColumns = 512;

/// Keeps Eigen's products outside a team on the calling thread for the scope's
/// life. Eigen would give every product a team of omp_get_max_threads() of its
/// own, which waits for each member at every step: on busy cores a tile then
/// costs many times its work. The setting is the calling thread's alone.
class EigenOnOneThread {
public:
    EigenOnOneThread() : m_saved(omp_get_max_threads()) { omp_set_num_threads(1); }
    ~EigenOnOneThread() { omp_set_num_threads(m_saved); }
    EigenOnOneThread(const EigenOnOneThread &) = delete;
    EigenOnOneThread &operator=(const EigenOnOneThread &) = delete;

private:
    int m_saved;
};

// Both tests are written as "passes when within", so a NaN fails them.
bool has_unit_norm(double squared_norm)
{
    return std::abs(squared_norm - 1) <= kUnitaryTolerance * std::min(std::abs(squared_norm), 1.0);
}

bool are_orthogonal(const QMatrixXcd &m, Index j, Index i)
{
    return std::abs(m.col(j).dot(m.col(i))) <= kUnitaryTolerance;
}

/// Whether the pairs j < i of the tile at (`row`, `col`) of M^H M pass.
/// `rounding` |col_j| |col_i| bounds how far a tile's entry and the dot product
/// of the same columns may lie apart: each adds up 2n real products per part, in
/// whatever order, so each lies within 2 sqrt(2) n u |col_j| |col_i| of the
/// exact value (u, the unit roundoff, is half the machine epsilon).
bool tile_is_orthogonal(const QMatrixXcd &m, const std::vector<double> &norms, double rounding, Index row, Index col)
{
    const Index n = m.cols();
    const Index rows = std::min(kTileColumns, n - row);
    const Index cols = std::min(kTileColumns, n - col);
    const QMatrixXcd products = m.middleCols(row, rows).adjoint() * m.middleCols(col, cols);
    for (Index b = 0; b < cols; ++b) {
        const Index i = col + b;
        for (Index a = 0; a < rows && row + a < i; ++a) {
            const Index j = row + a;
            const double margin = rounding * norms[j] * norms[i];
            const double product = std::abs(products(a, b));
            if (product <= kUnitaryTolerance - margin)
                continue;
            if (product > kUnitaryTolerance + margin || !are_orthogonal(m, j, i))
                return false;
        }
    }
    return true;
}

/// The column test pair by pair.
bool is_unitary_pair_by_pair(const QMatrixXcd &m)
{
    for (Index i = 0; i < m.cols(); ++i) {
        if (!has_unit_norm(m.col(i).squaredNorm()))
            return false;
        for (Index j = 0; j < i; ++j)
            if (!are_orthogonal(m, j, i))
                return false;
    }
    return true;
}

} // namespace

bool is_oracle_unitary(const QMatrixXcd &m)
{
    if (m.rows() != m.cols())
        return false;
    const Index n = m.cols();
    if (n <= kPairByPairColumns)
        return is_unitary_pair_by_pair(m);
    const auto column_work = static_cast<std::uint64_t>(n) * kTileColumns;

    // The norms first: they bound the rounding of every product, and once they
    // pass, every entry is finite.
    std::vector<double> norms(static_cast<std::size_t>(n));
    for (Index first = 0; first < n; first += kTileColumns) {
        cancellation_point(column_work);
        for (Index i = first; i < std::min(n, first + kTileColumns); ++i) {
            const double squared_norm = m.col(i).squaredNorm();
            if (!has_unit_norm(squared_norm))
                return false;
            norms[static_cast<std::size_t>(i)] = std::sqrt(squared_norm);
        }
    }

    std::vector<std::pair<Index, Index>> tiles;
    for (Index col = 0; col < n; col += kTileColumns)
        for (Index row = 0; row <= col; row += kTileColumns)
            tiles.emplace_back(row, col);
    // 8 (n + 4) u: more than the 4 sqrt(2) n u the two roundings may add up to.
    const double rounding = 4.0 * static_cast<double>(n + 4) * std::numeric_limits<double>::epsilon();
    const auto count = static_cast<std::ptrdiff_t>(tiles.size());
    std::atomic<bool> refused{false};
    std::exception_ptr error;
    const unsigned threads = thread_budget(); // the calling run's team size
    const bool on_a_team = threads > 1 && n >= kTeamColumns;
    std::optional<EigenOnOneThread> one_thread;
    if (!on_a_team)
        one_thread.emplace();
    std::mutex error_mutex;
    TeamStop stop;
    // Tiles differ in cost: each is a part of its own, which the threads take one
    // at a time as they come (and which a fork lets nobody take after it began).
    run_items_on_a_team(on_a_team ? threads : 1u, static_cast<std::uint64_t>(count), [&](std::uint64_t t, unsigned) {
        // Once stopped or refused, the rest of the tiles are passed over without a look.
        if (refused.load(std::memory_order_relaxed) || stop.raised() || stop.poll(column_work * kTileColumns))
            return;
        const auto [row, col] = tiles[static_cast<std::size_t>(t)];
        try {
            if (!tile_is_orthogonal(m, norms, rounding, row, col))
                refused.store(true, std::memory_order_relaxed);
        } catch (...) {
            const std::lock_guard<std::mutex> hold(error_mutex);
            if (!error)
                error = std::current_exception();
            refused.store(true, std::memory_order_relaxed);
        }
    });
    stop.throw_if_raised();
    if (error)
        std::rethrow_exception(error);
    return !refused.load();
}

} // namespace Hexlume
