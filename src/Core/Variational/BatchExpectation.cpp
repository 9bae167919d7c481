#include "Core/Variational/BatchExpectation.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <string>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/Utilities/CallTeam.h"
#include "Core/Utilities/Cancellation.h"
#include "Core/Utilities/MemoryBudget.h"
#include "Core/Utilities/ThreadBudget.h"

namespace Hexlume {

namespace {

// A plain array: a call still running at exit goes on reading it.
constexpr char kProcessor[] = "CPU";

double exact_value_of(QProg &&prog, const PauliOperator &op, std::uint64_t used_threads)
{
    return expval_pauli_operator_on_prog(std::move(prog), op, 1, NoiseModel(), used_threads, kProcessor);
}

std::uint64_t team_size(std::uint64_t used_threads, std::size_t programs)
{
    const std::uint64_t most = openmp_thread_maximum();
    const auto wanted = static_cast<unsigned>(std::clamp<std::uint64_t>(std::min<std::uint64_t>(used_threads, programs), 1, most));
    return team_within_address_space(wanted);
}

std::uint64_t qubits_of(const QProg &prog) { return prog.qubits_num(); }
std::uint64_t qubits_of(const QCircuit &circuit) { return circuit_qubit_count(circuit); }

/// A program is run as it is; a circuit becomes its own program only on the
/// thread that runs it, so that no copy of the whole batch is held at once.
double exact_value_of(const QProg &prog, const PauliOperator &op, std::uint64_t used_threads)
{
    return exact_value_of(QProg(prog), op, used_threads);
}

double exact_value_of(const QCircuit &circuit, const PauliOperator &op, std::uint64_t used_threads)
{
    return exact_circuit_value(circuit, op, used_threads);
}

/// Lowers `first` to `index` unless it already names an earlier program.
void note_failure(std::atomic<std::size_t> &first, std::size_t index)
{
    std::size_t seen = first.load();
    while (index < seen && !first.compare_exchange_weak(seen, index)) {
    }
}

template <class Program>
std::vector<double> across_programs(const std::vector<Program> &programs, const std::vector<std::uint64_t> &qubits,
                                    const PauliOperator &op, std::uint64_t team)
{
    const std::size_t count = programs.size();
    std::vector<double> values(count, 0.0);
    std::vector<std::exception_ptr> errors(count);
    // The lowest index that failed (or was stopped before it started); `count` while none has.
    std::atomic<std::size_t> first_failure{count};
    // A stop asked before the batch starts needs no team; inside, the calling
    // thread looks again before each program it runs.
    cancellation_point();
    const int outside = omp_get_level();

    // Each program runs on one thread; the batch's team takes them one by one.
    run_items_on_a_team(static_cast<unsigned>(team), count, [&](std::uint64_t item, unsigned) {
        const auto i = static_cast<std::size_t>(item);
        // The loop in order would never have reached a program after a failure.
        if (i > first_failure.load())
            return;
        // Kernels and sums inside the team's region see one thread, whatever rule
        // picks their team from the OpenMP maximum; the caller's setting is
        // untouched (each implicit task of the region has its own).
        if (omp_get_level() > outside)
            omp_set_num_threads(1);
        try {
            const std::uint64_t amplitudes = std::uint64_t{1} << std::min<std::uint64_t>(qubits[i], 63);
            if (team_stop_point(amplitudes))
                throw OperationCancelled();
            // A long program stops at its own safe points; the stop lands below.
            const SafePointsInThisPart stops;
            values[i] = exact_value_of(programs[i], op, 1);
        } catch (...) {
            errors[i] = std::current_exception();
            note_failure(first_failure, i);
        }
    });
    if (first_failure.load() < count)
        std::rethrow_exception(errors[first_failure.load()]);
    return values;
}

} // namespace

bool batch_runs_across(std::uint64_t qubits, std::size_t programs, std::uint64_t threads)
{
    // Measured with bench_batch_expectation (8-18 qubits, 2-64 sets, 2-8
    // threads): up to 14 qubits one program per thread was ahead in every
    // case, as a team inside a small state spends more on meeting than on
    // amplitudes. At 15-16 qubits it still was once the batch filled half the
    // threads; at 17-18 only with a program for every thread (with fewer, the
    // states' own teams were faster). Past 18 qubits the states stay whole.
    if (threads < 2 || programs < 2 || qubits > 18)
        return false;
    if (qubits <= 14)
        return true;
    if (qubits <= 16)
        return 2 * programs >= threads;
    return programs >= threads;
}

namespace {

template <class Program>
std::vector<double> batch_values(const std::vector<Program> &programs, const PauliOperator &op,
                                 std::uint64_t used_threads, BatchThreads threads)
{
    const std::uint64_t team = team_size(used_threads, programs.size());
    const std::uint64_t available = team_size(used_threads, std::numeric_limits<std::size_t>::max());
    bool across = threads == BatchThreads::across_programs;
    std::vector<std::uint64_t> qubits;
    if (threads != BatchThreads::inside_states && team >= 2 && !omp_in_parallel()) {
        qubits.reserve(programs.size());
        for (const Program &program : programs)
            qubits.push_back(qubits_of(program));
        const std::uint64_t widest = qubits.empty() ? 0 : *std::max_element(qubits.begin(), qubits.end());
        across = across || batch_runs_across(widest, programs.size(), available);
    }
    if (across && !qubits.empty())
        return across_programs(programs, qubits, op, team);

    std::vector<double> values(programs.size(), 0.0);
    for (std::size_t i = 0; i < programs.size(); ++i)
        values[i] = exact_value_of(programs[i], op, used_threads);
    return values;
}

} // namespace

std::vector<double> exact_batch_values(const std::vector<QProg> &programs, const PauliOperator &op,
                                       std::uint64_t used_threads, BatchThreads threads)
{
    return batch_values(programs, op, used_threads, threads);
}

std::vector<double> exact_batch_values(const std::vector<QCircuit> &circuits, const PauliOperator &op,
                                       std::uint64_t used_threads, BatchThreads threads)
{
    return batch_values(circuits, op, used_threads, threads);
}

} // namespace Hexlume
