// Exact results on fixed inputs, held against values stored from an earlier
// build: states, expectation values, gradients, batch values and seeded shot
// counts must not move by a single bit when the simulator is made faster.
//
// Each value is reduced to a 64-bit FNV-1a digest of its bytes (states, lists)
// or kept as the bits of the double. To record a new table after a change that
// is meant to move results, run the suite with HEXLUME_PRINT_STORED=1 and paste
// what it prints into the table of that build.

#include <gtest/gtest.h>

#include <omp.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"
#include "Core/QuantumMachine/Expectation.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/QuantumMachine/RandomEngines.h"
#include "Core/Variational/BrantleResultOld.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"
#include "Support/RandomGates.h"
#include "Transpiler/SwapInsertion.h"
#include "Utils/SimultaneousDiagonalization.h"

namespace {

using namespace Hexlume;
using Stored = std::map<std::string, std::uint64_t>;

// The sums over the state are vectorised as the optimisation level allows, so
// their last bits belong to a build: a table is kept for each build the test
// command makes (Release, and the sanitized one at -O1).
#ifdef HEXLUME_STORED_RESULTS
const Stored kStored = {
#include HEXLUME_STORED_RESULTS
};
#endif

struct Digest {
    std::uint64_t value = 1469598103934665603ULL;
    void add(const void *data, std::size_t bytes)
    {
        const auto *p = static_cast<const unsigned char *>(data);
        for (std::size_t i = 0; i < bytes; ++i) {
            value ^= p[i];
            value *= 1099511628211ULL;
        }
    }
    void add(const std::string &text) { add(text.data(), text.size()); }
    void add(std::uint64_t x) { add(&x, sizeof x); }
};

std::uint64_t bits_of(double x)
{
    std::uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits;
}

template <class T>
std::uint64_t digest_of(const std::vector<T> &values)
{
    Digest d;
    d.add(values.data(), values.size() * sizeof(T));
    return d.value;
}

std::uint64_t digest_of(const std::unordered_map<std::string, std::uint64_t> &counts)
{
    const std::map<std::string, std::uint64_t> ordered(counts.begin(), counts.end());
    Digest d;
    for (const auto &[key, count] : ordered) {
        d.add(key);
        d.add(count);
    }
    return d.value;
}

/// Angles from a fixed generator, independent of the standard library's distributions.
std::vector<double> fixed_angles(std::size_t count, std::uint64_t seed)
{
    std::vector<double> angles(count);
    std::uint64_t x = seed;
    for (double &a : angles) {
        x += 0x9E3779B97F4A7C15ULL;
        std::uint64_t z = x;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        a = (static_cast<double>(z >> 11) * 0x1.0p-53 * 2.0 - 1.0) * 3.141592653589793;
    }
    return angles;
}

constexpr std::uint64_t kLayers = 4;

/// RY and RZ on every qubit, then a CNOT ladder, `kLayers` times.
QCircuit ansatz_circuit(std::uint64_t qubits, const std::vector<double> &angles)
{
    QCircuit c;
    std::size_t k = 0;
    for (std::uint64_t layer = 0; layer < kLayers; ++layer) {
        for (std::uint64_t q = 0; q < qubits; ++q) {
            c << ry_gate(q, angles[k++]);
            c << rz_gate(q, angles[k++]);
        }
        for (std::uint64_t q = 0; q + 1 < qubits; ++q)
            c << cnot_gate(q, q + 1);
    }
    return c;
}

VariationalQuantumCircuit variational_ansatz(std::uint64_t qubits)
{
    VariationalQuantumCircuit c;
    c.set_Param({kLayers, qubits, 2});
    for (std::uint64_t layer = 0; layer < kLayers; ++layer) {
        for (std::uint64_t q = 0; q < qubits; ++q) {
            c << make_variational_ry(q, c.Param({layer, q, 0}));
            c << make_variational_rz(q, c.Param({layer, q, 1}));
        }
        for (std::uint64_t q = 0; q + 1 < qubits; ++q)
            c << cnot_gate(q, q + 1);
    }
    return c;
}

/// Transverse-field Ising terms plus a few X and Y strings.
Hamiltonian ising(std::uint64_t qubits)
{
    std::vector<std::pair<std::string, double>> terms;
    for (std::uint64_t q = 0; q + 1 < qubits; ++q)
        terms.emplace_back("Z" + std::to_string(q) + " Z" + std::to_string(q + 1), -1.0 + 0.01 * q);
    for (std::uint64_t q = 0; q < qubits; ++q)
        terms.emplace_back("X" + std::to_string(q), -0.7 + 0.003 * q);
    terms.emplace_back("Y0 Y" + std::to_string(qubits - 1), 0.25);
    terms.emplace_back("X1 Y2 Z3", -0.4);
    return Hamiltonian::from_terms(terms);
}

/// Every unitary gate kind, with controls and dagger flags, on `qubits` qubits.
QCircuit random_circuit(std::uint64_t qubits, std::size_t gates, std::uint64_t seed)
{
    std::mt19937_64 rng(seed);
    return TestSupport::random_circuit(rng, qubits, gates, 4);
}

std::vector<std::complex<double>> final_state(const QProg &prog)
{
    CPUQVM<double> machine;
    machine.run_program(prog, 1, NoiseModel());
    return machine.result.state;
}

void seed_engines(std::uint64_t seed)
{
    random_engine().seed(seed);
    readout_engine_cpu().seed(seed + 1);
    pauli_error_engine().seed(seed + 2);
}

QuantumError pauli_depolarizing(double p)
{
    return QuantumError::pauli({{"I", 1 - p}, {"X", p / 3}, {"Y", p / 3}, {"Z", p / 3}});
}

QuantumError amplitude_damping(double gamma)
{
    return QuantumError::kraus({{1, 0, 0, std::sqrt(1 - gamma)}, {0, std::sqrt(gamma), 0, 0}});
}

NoiseModel gate_noise()
{
    NoiseModel m;
    m.add_single_qubit_error(RY_GATE, {pauli_depolarizing(0.05)});
    m.add_single_qubit_error(RZ_GATE, {amplitude_damping(0.03)});
    m.add_double_qubit_error(CNOT_GATE, {pauli_depolarizing(0.08)});
    m.set_readout_error(-1, {{0.97, 0.03}, {0.05, 0.95}});
    return m;
}

NoiseModel readout_noise()
{
    NoiseModel m;
    m.set_readout_error(-1, {{0.9, 0.1}, {0.2, 0.8}});
    return m;
}

/// Every value, under its name; computed afresh at each call.
Stored compute_all()
{
    // Programs of 18 qubits and more are transpiled, and the two-qubit synthesis
    // and the routing draw their own random numbers: fixed here so the states repeat.
    testing_hooks::override_diagonalization_seed(2024);
    const ScopedRoutingSeed routing([] { return 2025u; });
    struct Restore {
        ~Restore() { testing_hooks::override_diagonalization_seed(std::nullopt); }
    } restore;
    Stored out;

    for (const auto &[name, qubits, gates] : {std::tuple<const char *, std::uint64_t, std::size_t>{"random_7", 7, 300},
                                              {"random_12", 12, 400},
                                              {"random_19", 19, 120}})
        out[std::string("state.") + name] = digest_of(final_state(QProg(random_circuit(qubits, gates, qubits))));

    for (const std::uint64_t qubits : {6u, 11u, 14u, 18u}) {
        const std::vector<double> angles = fixed_angles(2 * kLayers * qubits, qubits);
        const QCircuit circuit = ansatz_circuit(qubits, angles);
        const std::string tag = std::to_string(qubits);
        const std::vector<std::complex<double>> psi = final_state(QProg(circuit));
        out["state.ansatz_" + tag] = digest_of(psi);
        const Hamiltonian h = ising(qubits);
        for (const std::uint64_t threads : {1u, 4u})
            out["expval.ansatz_" + tag + ".threads_" + std::to_string(threads)] =
                bits_of(expval_hamiltonian_on_prog(QProg(circuit), h, 1, NoiseModel(), threads, "CPU"));
        std::vector<std::complex<double>> h_psi;
        apply_hamiltonian(psi, h, h_psi);
        out["apply_hamiltonian.ansatz_" + tag] = digest_of(h_psi);
    }

    for (const std::uint64_t qubits : {5u, 10u}) {
        VariationalQuantumCircuit c = variational_ansatz(qubits);
        const std::vector<double> x = fixed_angles(2 * kLayers * qubits, 100 + qubits);
        const auto result = c.get_gradients_and_expectation(x.data(), x.size(), ising(qubits));
        std::vector<double> values = result.data().second;
        values.push_back(result.data().first);
        out["gradients.ansatz_" + std::to_string(qubits)] = digest_of(values);
    }

    {
        const std::uint64_t qubits = 8, sets = 6;
        VariationalQuantumCircuit c = variational_ansatz(qubits);
        const std::vector<double> x = fixed_angles(sets * 2 * kLayers * qubits, 7);
        BrantleResultOld batch = c(x.data(), {sets, kLayers, qubits, 2});
        out["batch.ansatz_8"] = digest_of(batch.expval_hamiltonian(ising(qubits), 1, NoiseModel(), 4, "CPU"));
    }

    // Seeded shots: the sampled path, the per-shot path with mid-circuit
    // measurements, and gate plus readout noise.
    {
        const std::uint64_t qubits = 5;
        const QCircuit circuit = ansatz_circuit(qubits, fixed_angles(2 * kLayers * qubits, 55));
        QProg at_end(circuit);
        for (std::uint64_t q = 0; q < qubits; ++q)
            at_end << QMeasure(q, q);
        QProg mid_circuit(circuit);
        mid_circuit << QMeasure(1, 0);
        mid_circuit << h_gate(1) << cnot_gate(1, 2);
        for (std::uint64_t q = 0; q < qubits; ++q)
            mid_circuit << QMeasure(q, q);

        const std::vector<std::tuple<const char *, const QProg *, NoiseModel, std::uint64_t>> runs = {
            {"sampled", &at_end, NoiseModel(), 2000},
            {"mid_circuit", &mid_circuit, NoiseModel(), 300},
            {"gate_noise", &at_end, gate_noise(), 300},
            {"gate_noise_mid_circuit", &mid_circuit, gate_noise(), 200},
        };
        for (const auto &[name, prog, noise, shots] : runs) {
            seed_engines(1234);
            CPUQVM<double> machine;
            machine.run_program(*prog, shots, noise);
            out[std::string("counts.") + name] = digest_of(machine.result.counts);
            out[std::string("state.") + name] = digest_of(machine.result.state);
        }

        seed_engines(99);
        out["noisy_expval.gate_noise"] =
            bits_of(expval_hamiltonian_on_prog(QProg(circuit), ising(qubits), 400, gate_noise(), 4, "CPU"));
        // Readout errors with a gate after a measurement: every shot is walked.
        seed_engines(77);
        CPUQVM<double> machine;
        machine.run_program(mid_circuit, 300, readout_noise());
        out["counts.readout_mid_circuit"] = digest_of(machine.result.counts);
    }
    return out;
}

const Stored &results_at_default_threads()
{
    static const Stored results = compute_all();
    return results;
}

TEST(StoredResults, ExactValuesAndSeededCountsAreUnchanged)
{
    const Stored &actual = results_at_default_threads();
    if (std::getenv("HEXLUME_PRINT_STORED") != nullptr)
        for (const auto &[name, value] : actual)
            std::printf("    {\"%s\", 0x%016llxULL},\n", name.c_str(), static_cast<unsigned long long>(value));
#ifndef HEXLUME_STORED_RESULTS
    GTEST_SKIP() << "no stored table for this build";
#else
    for (const auto &[name, value] : actual) {
        const auto stored = kStored.find(name);
        ASSERT_NE(stored, kStored.end()) << name << " has no stored value";
        EXPECT_EQ(stored->second, value) << name;
    }
    EXPECT_EQ(kStored.size(), actual.size());
#endif
}

TEST(StoredResults, ThreadCountsDoNotMoveAnyValue)
{
    const Stored &reference = results_at_default_threads();
    const int most = omp_get_max_threads();
    for (const int threads : {1}) {
        omp_set_num_threads(threads);
        const Stored actual = compute_all();
        omp_set_num_threads(most);
        for (const auto &[name, value] : actual)
            EXPECT_EQ(reference.at(name), value) << name << " with " << threads << " threads";
    }
}

} // namespace
