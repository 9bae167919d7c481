// Noisy runs of the processor machine, compiled once per run, against the walk
// of a noisy copy rebuilt for every shot (make_noisy_prog, kept as the
// reference): with every engine seeded alike, both give the same counts, the
// same final state and leave every engine in the same place. Runs without gate
// errors whose measurements all come at the end are sampled from one state; their
// counts are checked against the sampling of a run without noise (identity and
// swapped readout rows) and against exact probabilities (5 standard deviations).

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Core/Noise/NoiseCircuit.h"
#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/GateType.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/RandomEngines.h"

namespace {

using namespace Hexlume;
using Counts = std::map<std::string, std::uint64_t>;

void seed_engines(std::uint64_t seed)
{
    random_engine().seed(seed);
    readout_engine_cpu().seed(seed + 1);
    pauli_error_engine().seed(seed + 2);
}

struct Engines {
    DrawEngine shared, readout, pauli;
    bool operator==(const Engines &o) const
    {
        return shared == o.shared && readout == o.readout && pauli == o.pauli;
    }
};

Engines engines_now() { return {random_engine(), readout_engine_cpu(), pauli_error_engine()}; }

struct RunOutcome {
    Counts counts;
    std::uint64_t shots = 0;
    std::vector<std::complex<double>> state;
    Engines engines;
};

RunOutcome outcome_of(const QResult &result)
{
    RunOutcome out;
    out.counts = Counts(result.counts.begin(), result.counts.end());
    out.shots = result.shots;
    out.state = result.state;
    out.engines = engines_now();
    return out;
}

/// The per-shot noisy run as it was: a noisy copy built for every shot (its
/// Pauli errors drawn while it is built), then walked.
RunOutcome run_with_copies(const QProg &prog, std::uint64_t shots, const NoiseModel &noise, std::uint64_t seed)
{
    seed_engines(seed);
    CPUQVM<double> machine;
    machine.reset_walk();
    const std::uint64_t n = prog.qubits_num();
    machine.pre_process_operations(prog.operations());
    machine.result.qubits.resize(n);
    machine.result.clear();
    for (std::uint64_t shot = 0; shot < shots; ++shot) {
        machine.state.qubits_num = n;
        machine.state.init_state();
        machine.sample_at_end = false;
        const QProg &copy = make_noisy_prog(prog, noise);
        machine.process_operations(copy.operations(), false);
        machine.result.set_state(machine.state.copy_state());
        machine.result.record_shot();
    }
    return outcome_of(machine.result);
}

RunOutcome run(const QProg &prog, std::uint64_t shots, const NoiseModel &noise, std::uint64_t seed)
{
    seed_engines(seed);
    CPUQVM<double> machine;
    machine.run_program(prog, shots, noise);
    return outcome_of(machine.result);
}

QuantumError pauli(PauliErrorMap map) { return QuantumError::pauli(std::move(map)); }

QuantumError amplitude_damping(double gamma)
{
    return QuantumError::kraus({{1, 0, 0, std::sqrt(1 - gamma)}, {0, std::sqrt(gamma), 0, 0}});
}

/// Two-qubit Kraus error: amplitude damping on the first listed qubit, nothing on the second.
QuantumError damping_on_first_of_two(double gamma)
{
    const double k = std::sqrt(1 - gamma), g = std::sqrt(gamma);
    FlatMatrix k0(16, 0.0), k1(16, 0.0);
    // Bit 0 of the index is the first qubit: K0 = diag(1, k) on it, K1 = |0><1| on it.
    for (int high = 0; high < 2; ++high) {
        const int zero = 2 * high, one = 2 * high + 1;
        k0[static_cast<std::size_t>(zero * 4 + zero)] = 1;
        k0[static_cast<std::size_t>(one * 4 + one)] = k;
        k1[static_cast<std::size_t>(zero * 4 + one)] = g;
    }
    return QuantumError::kraus({k0, k1});
}

const PauliErrorMap kDepolarising{{"I", 0.7}, {"X", 0.1}, {"Y", 0.1}, {"Z", 0.1}};

NoiseModel depolarising_everywhere()
{
    NoiseModel m;
    for (int type : {HADAMARD_GATE, RY_GATE, RZ_GATE, RX_GATE, S_GATE, T_GATE})
        m.add_single_qubit_error(type, {pauli(kDepolarising)});
    m.add_double_qubit_error(CNOT_GATE, {pauli(kDepolarising)}); // one-qubit map on both qubits
    m.add_double_qubit_error(CZ_GATE, {pauli({{"II", 0.6}, {"XZ", 0.2}, {"YI", 0.1}, {"ZY", 0.1}})});
    m.set_readout_error(-1, {{0.9, 0.1}, {0.2, 0.8}});
    m.set_readout_error(1, {{0.8, 0.2}, {0.05, 0.95}});
    return m;
}

/// Most shots draw no error at all, many draw exactly one.
NoiseModel weak_depolarising()
{
    NoiseModel m;
    const PauliErrorMap weak{{"I", 0.97}, {"X", 0.01}, {"Y", 0.01}, {"Z", 0.01}};
    for (int type : {HADAMARD_GATE, RY_GATE, RZ_GATE, RX_GATE})
        m.add_single_qubit_error(type, {pauli(weak)});
    m.add_double_qubit_error(CNOT_GATE, {pauli(weak)});
    m.set_readout_error(-1, {{0.95, 0.05}, {0.1, 0.9}});
    return m;
}

NoiseModel mixed_kraus_and_pauli()
{
    NoiseModel m;
    m.add_single_qubit_error(HADAMARD_GATE, {amplitude_damping(0.3), pauli(kDepolarising)});
    m.add_single_qubit_error(RY_GATE, {pauli({{"I", 0.5}, {"Y", 0.5}})}, 0);
    m.add_double_qubit_error(CNOT_GATE, {damping_on_first_of_two(0.25)});
    m.add_double_qubit_error(CZ_GATE, {pauli({{"IZ", 0.5}, {"XX", 0.5}})}, {0, 2});
    m.set_readout_error(2, {{0.7, 0.3}, {0.1, 0.9}});
    return m;
}

NoiseModel readout_only(ReadoutMatrix matrix)
{
    NoiseModel m;
    m.set_readout_error(-1, std::move(matrix));
    return m;
}

/// Ansatz layers with measurements at the end.
QProg ansatz(std::uint64_t n, bool measured)
{
    QProg prog;
    for (int layer = 0; layer < 2; ++layer) {
        for (std::uint64_t q = 0; q < n; ++q)
            prog << ry_gate(q, 0.4 + 0.3 * static_cast<double>(q + layer)) << rz_gate(q, 0.2 * static_cast<double>(q + 1));
        for (std::uint64_t q = 0; q + 1 < n; ++q)
            prog << cnot_gate(q, q + 1);
    }
    if (measured)
        for (std::uint64_t q = 0; q < n; ++q)
            prog.append_measure(QMeasure(q, q));
    return prog;
}

/// Nested and daggered circuits, circuits with controls, a nested program, a
/// barrier, a three-target gate, a mid-circuit measurement followed by a gate
/// on its qubit, and two measurements into one classical bit.
QProg structured()
{
    QCircuit inner;
    inner << h_gate(0) << s_gate(1) << t_gate(2).dagger() << cnot_gate(0, 1);
    QCircuit controlled;
    controlled << rx_gate(0, 0.7) << pauli_x_gate(1).control({0});
    controlled.add_controls({3});
    QCircuit outer;
    outer << ry_gate(1, 1.1) << inner.dagger() << gate_implementation.implement(CZ_GATE, {0, 2}, {}, {});

    QProg nested;
    nested << h_gate(2) << gate_implementation.implement(TOFFOLI_GATE, {0, 1, 2}, {}, {});
    QProg prog;
    prog << h_gate(3) << outer.dagger() << QGate(BARRIER_GATE, {0, 1, 2, 3}, {}) << controlled;
    prog.append_prog(nested);
    prog << pauli_y_gate(0); // noisy under no model here: it follows the last error
    prog.append_measure(QMeasure(0, 0));
    prog << h_gate(0) << ry_gate(0, 0.3) << gate_implementation.implement(CZ_GATE, {0, 2}, {}, {});
    prog.append_measure(QMeasure(0, 1));
    prog.append_measure(QMeasure(1, 2));
    prog.append_measure(QMeasure(2, 2));
    prog.append_measure(QMeasure(3, 3));
    return prog;
}

TEST(NoisyShots, SameCountsStatesAndDrawsAsNoisyCopiesPerShot)
{
    QProg unmeasured_ansatz = ansatz(3, false);
    QProg late_gate = ansatz(3, true);
    late_gate << h_gate(1); // a gate after the measurement of its qubit
    const struct {
        const char *name;
        QProg prog;
        NoiseModel noise;
    } cases[] = {
        {"ansatz, depolarising and readout", ansatz(3, true), depolarising_everywhere()},
        {"structured, depolarising and readout", structured(), depolarising_everywhere()},
        {"ansatz, weak depolarising", ansatz(3, true), weak_depolarising()},
        {"structured, weak depolarising", structured(), weak_depolarising()},
        {"structured, Kraus and Pauli errors", structured(), mixed_kraus_and_pauli()},
        {"ansatz without measurements, errors", unmeasured_ansatz, depolarising_everywhere()},
        {"ansatz without measurements, readout only", unmeasured_ansatz, readout_only({{0.9, 0.1}, {0.3, 0.7}})},
        {"gate after a measurement, readout only", late_gate, readout_only({{0.9, 0.1}, {0.3, 0.7}})},
        {"structured, readout only", structured(), readout_only({{0.9, 0.1}, {0.3, 0.7}})},
    };
    constexpr std::uint64_t kShots = 300;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const RunOutcome expected = run_with_copies(c.prog, kShots, c.noise, 41);
        const RunOutcome got = run(c.prog, kShots, c.noise, 41);
        EXPECT_EQ(got.counts, expected.counts);
        EXPECT_EQ(got.shots, expected.shots);
        EXPECT_EQ(got.state, expected.state); // exact, amplitude by amplitude
        EXPECT_TRUE(got.engines == expected.engines) << "the runs drew differently";
    }
}

TEST(NoisyShots, RefusesWhatTheNoisyCopyRefusesAndNothingWithoutShots)
{
    NoiseModel unmatched = depolarising_everywhere();
    unmatched.single_qubit_gates[U1_GATE] = {}; // noisy, but no error entry for it
    QProg uses_u1 = ansatz(2, true);
    uses_u1 << u1_gate(1, 0.5);

    QProg repeats; // refused when walked, after the copy's draws
    repeats << h_gate(0) << QGate(CNOT_GATE, {1, 1}, {});
    NoiseModel controlled_kraus;
    controlled_kraus.add_single_qubit_error(HADAMARD_GATE, {amplitude_damping(0.2)});
    QProg controlled_h;
    controlled_h << h_gate(0) << h_gate(1).control({0});

    const struct {
        const char *name;
        QProg prog;
        NoiseModel noise;
    } cases[] = {
        {"noisy gate without an error entry", uses_u1, unmatched},
        {"a target listed twice", repeats, depolarising_everywhere()},
        {"one-qubit Kraus error on a controlled gate", controlled_h, controlled_kraus},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        std::string expected, got;
        testing::internal::CaptureStderr();
        try {
            run_with_copies(c.prog, 3, c.noise, 5);
        } catch (const std::exception &e) {
            expected = e.what();
        }
        const std::string expected_log = testing::internal::GetCapturedStderr();
        testing::internal::CaptureStderr();
        try {
            run(c.prog, 3, c.noise, 5);
        } catch (const std::exception &e) {
            got = e.what();
        }
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected_log); // the same error line, once
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(got, expected);
        EXPECT_NO_THROW(run(c.prog, 0, c.noise, 5)); // no shot, no copy, nothing to refuse
    }
}

/// Counts of a run without noise, with every key's bits mapped through `flip`.
Counts noiseless_counts(const QProg &prog, std::uint64_t shots, std::uint64_t seed, bool flip)
{
    Counts counts = run(prog, shots, NoiseModel(), seed).counts;
    if (!flip)
        return counts;
    Counts flipped;
    for (const auto &[key, m] : counts) {
        std::string k = key;
        for (char &c : k)
            c = c == '0' ? '1' : '0';
        flipped[k] = m;
    }
    return flipped;
}

TEST(NoisyShots, ReadoutOnlyRunsSampleOneStateThroughTheReadoutRows)
{
    QProg wide = ansatz(18, false); // prepared for its size, as a run without noise is
    for (std::uint64_t q : {0u, 5u, 17u})
        wide.append_measure(QMeasure(q, q));
    const struct {
        const char *name;
        QProg prog;
        ReadoutMatrix readout;
        bool flips;
    } cases[] = {
        {"identity rows", ansatz(4, true), {{1, 0}, {0, 1}}, false},
        {"swapped rows", ansatz(4, true), {{0, 1}, {1, 0}}, true},
        {"identity rows, 18 qubits", wide, {{1, 0}, {0, 1}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const RunOutcome noisy = run(c.prog, 2000, readout_only(c.readout), 77);
        EXPECT_EQ(noisy.counts, noiseless_counts(c.prog, 2000, 77, c.flips));
        EXPECT_EQ(noisy.shots, 2000u);
        EXPECT_EQ(noisy.state, run(c.prog, 1, NoiseModel(), 77).state); // the unmeasured final state
    }
}

TEST(NoisyShots, ReadoutOnlySamplingFollowsTheExactDistribution)
{
    // q0 = 1 with probability sin^2(a/2), q1 copies q0, q2 = 1 with sin^2(b/2).
    // Bit 0 is written by q0 and then by q2, which is also measured into bit 2.
    const double a = 1.1, b = 2.3;
    QProg prog;
    prog << ry_gate(0, a) << cnot_gate(0, 1) << ry_gate(2, b);
    prog.append_measure(QMeasure(0, 0));
    prog.append_measure(QMeasure(1, 1));
    prog.append_measure(QMeasure(2, 0)); // replaces qubit 0 in bit 0
    prog.append_measure(QMeasure(2, 2));

    NoiseModel noise;
    const ReadoutMatrix r_any{{0.9, 0.1}, {0.25, 0.75}}, r_two{{0.6, 0.4}, {0.05, 0.95}};
    noise.set_readout_error(-1, r_any);
    noise.set_readout_error(2, r_two);

    const double p0 = std::pow(std::sin(a / 2), 2), p2 = std::pow(std::sin(b / 2), 2);
    // Recorded bits: bit 0 and bit 2 read q2 (rows of qubit 2), bit 1 reads q1 = q0.
    std::map<std::string, double> expected;
    for (int t0 = 0; t0 < 2; ++t0)
        for (int t2 = 0; t2 < 2; ++t2) {
            const double p_true = (t0 ? p0 : 1 - p0) * (t2 ? p2 : 1 - p2);
            for (int r0 = 0; r0 < 2; ++r0)
                for (int r1 = 0; r1 < 2; ++r1)
                    for (int r2 = 0; r2 < 2; ++r2) {
                        const std::string key{static_cast<char>('0' + r2), static_cast<char>('0' + r1),
                                              static_cast<char>('0' + r0)};
                        expected[key] += p_true * r_two[static_cast<std::size_t>(t2)][static_cast<std::size_t>(r0)] *
                                         r_any[static_cast<std::size_t>(t0)][static_cast<std::size_t>(r1)] *
                                         r_two[static_cast<std::size_t>(t2)][static_cast<std::size_t>(r2)];
                    }
        }

    constexpr std::uint64_t kShots = 40000;
    const RunOutcome got = run(prog, kShots, noise, 3);
    EXPECT_EQ(got.shots, kShots);
    std::uint64_t total = 0;
    for (const auto &[key, p] : expected) {
        const auto it = got.counts.find(key);
        const double seen = it == got.counts.end() ? 0.0 : static_cast<double>(it->second);
        total += static_cast<std::uint64_t>(seen);
        const double mean = kShots * p, sigma = std::sqrt(kShots * p * (1 - p));
        EXPECT_NEAR(seen, mean, 5 * sigma + 1) << key;
    }
    EXPECT_EQ(total, kShots); // no key outside the eight
}

} // namespace
