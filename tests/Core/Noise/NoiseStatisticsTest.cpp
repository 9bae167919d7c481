// Noisy runs on the processor machine against a density-matrix reference: each
// case is a small program whose gates are followed, in the reference, by the
// channels the noise model should attach to them (rho -> sum_k K rho K^H), and
// whose measurements go through the readout matrices the model should give them.
// Every recorded bit string's frequency over a fixed number of shots must lie
// within 5 standard deviations of the reference probability; strings of
// probability 0 must never be recorded.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/CircuitTestUtils.h"
#include "Core/QuantumCircuit/QMeasure.h"
#include "Core/QuantumCircuit/QProg.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/CPUQVM/CPUQVM.h"

namespace {

using namespace Hexlume;
using Matrix = QMatrixXcd;

constexpr std::uint64_t kShots = 20000;
constexpr double kSigmas = 5;

/// A channel of the reference: Kraus matrices over `qubits`, bit i of their
/// index on qubits[i].
struct Channel {
    Qubits qubits;
    std::vector<Matrix> operators;
};
using Step = std::variant<QGate, Channel>;

Matrix matrix2(qcomplex_t a, qcomplex_t b, qcomplex_t c, qcomplex_t d)
{
    Matrix m(2, 2);
    m << a, b, c, d;
    return m;
}

Matrix pauli_matrix(char letter)
{
    const qcomplex_t i(0, 1);
    switch (letter) {
    case 'X': return matrix2(0, 1, 1, 0);
    case 'Y': return matrix2(0, -i, i, 0);
    case 'Z': return matrix2(1, 0, 0, -1);
    default: return matrix2(1, 0, 0, 1);
    }
}

/// The Pauli channel of `map` on `qubits`: letter i acts on qubits[i].
Channel pauli_channel(const PauliErrorMap &map, Qubits qubits)
{
    Channel channel{std::move(qubits), {}};
    for (const auto &[string, p] : map) {
        Matrix local = pauli_matrix(string[0]);
        for (std::size_t i = 1; i < string.size(); ++i)
            local = circuit_test::kron(pauli_matrix(string[i]), local); // letter i on bit i
        channel.operators.push_back(std::sqrt(p) * local);
    }
    return channel;
}

/// The stored form of a Kraus operator: row-major.
FlatMatrix flat(const Matrix &m)
{
    FlatMatrix out;
    for (Eigen::Index r = 0; r < m.rows(); ++r)
        for (Eigen::Index c = 0; c < m.cols(); ++c)
            out.push_back(m(r, c));
    return out;
}

QuantumError kraus_error(const std::vector<Matrix> &operators)
{
    std::vector<FlatMatrix> flats;
    for (const auto &op : operators)
        flats.push_back(flat(op));
    return QuantumError::kraus(flats);
}

std::vector<Matrix> bit_flip(double p)
{
    return {std::sqrt(1 - p) * pauli_matrix('I'), std::sqrt(p) * pauli_matrix('X')};
}

std::vector<Matrix> depolarizing(double p)
{
    return {std::sqrt(1 - 3 * p / 4) * pauli_matrix('I'), std::sqrt(p / 4) * pauli_matrix('X'),
            std::sqrt(p / 4) * pauli_matrix('Y'), std::sqrt(p / 4) * pauli_matrix('Z')};
}

std::vector<Matrix> amplitude_damping(double gamma)
{
    return {matrix2(1, 0, 0, std::sqrt(1 - gamma)), matrix2(0, std::sqrt(gamma), 0, 0)};
}

/// A one-qubit operator on bit 0 of a two-qubit index, the identity on bit 1.
std::vector<Matrix> on_first_of_two(const std::vector<Matrix> &operators)
{
    std::vector<Matrix> out;
    for (const auto &op : operators)
        out.push_back(circuit_test::kron(pauli_matrix('I'), op));
    return out;
}

/// Two-qubit depolarising as a Pauli map: II with 1 - p, each other string p / 15.
PauliErrorMap two_qubit_depolarizing(double p)
{
    PauliErrorMap map;
    const std::string letters = "IXYZ";
    for (char a : letters)
        for (char b : letters)
            map[std::string{a, b}] = (a == 'I' && b == 'I') ? 1 - p : p / 15;
    return map;
}

/// `op` (bit i on qubits[i]) on an n-qubit index, the identity elsewhere.
Matrix embed(const Matrix &op, const Qubits &qubits, qsize_t n)
{
    const Eigen::Index dim = Eigen::Index{1} << n;
    Eigen::Index mask = 0;
    for (qsize_t q : qubits)
        mask |= Eigen::Index{1} << q;
    auto local = [&](Eigen::Index index) {
        Eigen::Index l = 0;
        for (std::size_t i = 0; i < qubits.size(); ++i)
            l |= ((index >> qubits[i]) & 1) << i;
        return l;
    };
    Matrix full = Matrix::Zero(dim, dim);
    for (Eigen::Index r = 0; r < dim; ++r)
        for (Eigen::Index c = 0; c < dim; ++c)
            if ((r & ~mask) == (c & ~mask))
                full(r, c) = op(local(r), local(c));
    return full;
}

/// rho after the steps, from |0...0><0...0|; channels skipped when `noiseless`.
Matrix final_density(const std::vector<Step> &steps, qsize_t n, bool noiseless)
{
    const Eigen::Index dim = Eigen::Index{1} << n;
    Matrix rho = Matrix::Zero(dim, dim);
    rho(0, 0) = 1;
    for (const auto &step : steps) {
        if (const auto *gate = std::get_if<QGate>(&step)) {
            const Matrix u = circuit_test::embed_gate(*gate, n);
            rho = u * rho * u.adjoint();
        } else if (!noiseless) {
            const auto &channel = std::get<Channel>(step);
            Matrix next = Matrix::Zero(dim, dim);
            for (const auto &op : channel.operators) {
                const Matrix k = embed(op, channel.qubits, n);
                next += k * rho * k.adjoint();
            }
            rho = next;
        }
    }
    return rho;
}

struct StatisticsCase {
    const char *name;
    qsize_t qubits_num;
    std::vector<Step> steps;
    /// Measured qubit of classical bit j (bits 0 .. m-1).
    Qubits measured;
    std::function<NoiseModel()> model;
    /// The readout matrix each measured qubit should see (none: perfect).
    std::map<qsize_t, ReadoutMatrix> readout;
};

/// Probability of every recorded bit string (classical bit m-1 first).
std::map<std::string, double> reference_distribution(const StatisticsCase &c, bool noiseless)
{
    const Matrix rho = final_density(c.steps, c.qubits_num, noiseless);
    const std::size_t m = c.measured.size();
    std::map<std::string, double> distribution;
    for (Eigen::Index index = 0; index < rho.rows(); ++index) {
        const double p = rho(index, index).real();
        for (std::uint64_t recorded = 0; recorded < (std::uint64_t{1} << m); ++recorded) {
            double weight = p;
            std::string key(m, '0');
            for (std::size_t j = 0; j < m; ++j) {
                const qsize_t q = c.measured[j];
                const int truth = static_cast<int>((index >> q) & 1);
                const int value = static_cast<int>((recorded >> j) & 1);
                if (!noiseless && c.readout.count(q))
                    weight *= c.readout.at(q)[truth][value];
                else if (truth != value)
                    weight = 0;
                key[m - 1 - j] = value ? '1' : '0';
            }
            distribution[key] += weight;
        }
    }
    return distribution;
}

double sigma(double p) { return std::sqrt(p * (1 - p) / static_cast<double>(kShots)); }

TEST(NoiseStatistics, MeasuredFrequenciesMatchTheDensityMatrixReference)
{
    const ReadoutMatrix readout_zero{{0.9, 0.1}, {0.2, 0.8}};
    const ReadoutMatrix readout_any{{0.95, 0.05}, {0.3, 0.7}};
    const PauliErrorMap flip_pauli{{"I", 0.8}, {"X", 0.2}};
    const PauliErrorMap depolarizing_pair = two_qubit_depolarizing(0.3);
    const auto damping_first = on_first_of_two(amplitude_damping(0.35));

    const std::vector<StatisticsCase> cases = {
        {"readout errors: a qubit's own matrix, else the one for any qubit",
         2,
         {ry_gate(0, 1.1), pauli_x_gate(1)},
         {1, 0}, // qubit 1 into bit 0, qubit 0 into bit 1
         [&] {
             NoiseModel m;
             m.set_readout_error(0, readout_zero);
             m.set_readout_error(-1, readout_any);
             return m;
         },
         {{0, readout_zero}, {1, readout_any}}},
        {"bit flip as a Kraus error after each RY",
         2,
         {ry_gate(0, 0.6), Channel{{0}, bit_flip(0.15)}, cnot_gate(0, 1), ry_gate(1, 0.9),
          Channel{{1}, bit_flip(0.15)}},
         {0, 1},
         [] {
             NoiseModel m;
             m.add_single_qubit_error(RY_GATE, {kraus_error(bit_flip(0.15))});
             return m;
         },
         {}},
        {"bit flip as a one-qubit Pauli error on both qubits of a CNOT",
         2,
         {pauli_x_gate(0), cnot_gate(0, 1), pauli_channel(flip_pauli, {0}), pauli_channel(flip_pauli, {1})},
         {0, 1},
         [&] {
             NoiseModel m;
             m.add_double_qubit_error(CNOT_GATE, {QuantumError::pauli(flip_pauli)});
             return m;
         },
         {}},
        {"depolarising as a Kraus error on one qubit only, with a readout error",
         2,
         {h_gate(0), Channel{{0}, depolarizing(0.4)}, ry_gate(1, 0.7), h_gate(0), Channel{{0}, depolarizing(0.4)},
          h_gate(1), cnot_gate(0, 1)},
         {0, 1},
         [&] {
             NoiseModel m;
             m.add_single_qubit_error(HADAMARD_GATE, {kraus_error(depolarizing(0.4))}, 0);
             m.set_readout_error(1, readout_zero);
             return m;
         },
         {{1, readout_zero}}},
        {"two-qubit depolarising as a Pauli error",
         2,
         {ry_gate(0, 1.2), cnot_gate(0, 1), pauli_channel(depolarizing_pair, {0, 1}), ry_gate(1, 0.4)},
         {0, 1},
         [&] {
             NoiseModel m;
             m.add_double_qubit_error(CNOT_GATE, {QuantumError::pauli(depolarizing_pair)});
             return m;
         },
         {}},
        {"amplitude damping on one qubit",
         1,
         {pauli_x_gate(0), Channel{{0}, amplitude_damping(0.3)}, ry_gate(0, 0.5), Channel{{0}, amplitude_damping(0.3)}},
         {0},
         [] {
             NoiseModel m;
             m.add_single_qubit_error(PAULI_X_GATE, {kraus_error(amplitude_damping(0.3))});
             m.add_single_qubit_error(RY_GATE, {kraus_error(amplitude_damping(0.3))});
             return m;
         },
         {}},
        {"two-qubit Kraus error: bit 0 of its operators is the gate's first listed qubit",
         2,
         {pauli_x_gate(1), cnot_gate(1, 0), Channel{{1, 0}, damping_first}, ry_gate(0, 0.3)},
         {0, 1},
         [&] {
             NoiseModel m;
             m.add_double_qubit_error(CNOT_GATE, {kraus_error(damping_first)});
             return m;
         },
         {}},
        {"a controlled one-qubit gate is a two-qubit gate: its Kraus error lists the control as bit 0",
         2,
         {pauli_y_gate(1), pauli_x_gate(0).control({1}), Channel{{1, 0}, damping_first}},
         {0, 1},
         [&] {
             NoiseModel m; // the fill helpers keep one-qubit types to one-qubit errors
             m.single_qubit_gates[PAULI_X_GATE] = {};
             m.single_qubit_errors.push_back({{kraus_error(damping_first)}, -1, PAULI_X_GATE});
             return m;
         },
         {}},
    };

    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QProg prog;
        for (const auto &step : c.steps)
            if (const auto *gate = std::get_if<QGate>(&step))
                prog << *gate;
        for (std::size_t j = 0; j < c.measured.size(); ++j)
            prog << QMeasure(c.measured[j], j);

        CPUQVM<double> machine;
        machine.run_program(prog, kShots, c.model());
        const QResult result = machine.get_result();
        EXPECT_EQ(result.shots, kShots);

        const auto expected = reference_distribution(c, false);
        const auto noiseless = reference_distribution(c, true);
        std::uint64_t total = 0;
        for (const auto &[key, count] : result.counts) {
            EXPECT_TRUE(expected.count(key)) << "unexpected key " << key;
            total += count;
        }
        EXPECT_EQ(total, kShots);

        double separation = 0; // how far, in standard deviations, the noise moves the distribution
        for (const auto &[key, p] : expected) {
            const auto it = result.counts.find(key);
            const double frequency =
                it == result.counts.end() ? 0.0 : static_cast<double>(it->second) / static_cast<double>(kShots);
            EXPECT_NEAR(frequency, p, kSigmas * sigma(p) + 1e-12) << key;
            separation = std::max(separation, std::abs(p - noiseless.at(key)) / std::max(sigma(p), 1e-3));
        }
        // The test has power: ignoring the noise would fail it by far.
        EXPECT_GT(separation, 4 * kSigmas);
    }
}

} // namespace
