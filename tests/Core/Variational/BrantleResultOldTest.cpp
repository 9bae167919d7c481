// Batch evaluation of an ansatz into circuits (shapes, which set builds which
// circuit, refusals made before anything is bound) and the result's circuit and
// value access; expectation values over all circuits and at one multi-index
// against values worked out by hand; stored values kept through failed calls;
// operators naming qubits the circuits lack, refused before anything runs.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <functional>
#include <numeric>
#include <set>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QuantumGate/QGateFactories.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Variational/BrantleResultOld.h"
#include "Core/Variational/IndexOutOfBoundsException.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"

namespace {

using namespace Hexlume;
using Dims = std::vector<std::uint64_t>;

// The tolerance for the hand-worked expectation values; the values compared with EXPECT_EQ are
// checked exactly.
constexpr double kExact = 1e-12;
// The message that the out-of-range refusals below expect from a vector subscript read.
constexpr const char *kSubscript = "invalid vector subscript";

// The exception's dynamic type must be exactly Exception: a derived type thrown in its place fails
// the typeid check. The message must also match in full. Exceptions not derived from
// std::exception are not caught here.
template <class Exception>
void expect_failure(const std::function<void()> &call, const std::string &message)
{
    try {
        call();
        ADD_FAILURE() << "no exception, expected: " << message;
    } catch (const std::exception &e) {
        EXPECT_EQ(typeid(e), typeid(Exception)) << "thrown: " << typeid(e).name() << " " << e.what();
        EXPECT_EQ(std::string(e.what()), message);
    }
}

/// Dims {2, 3}; gate e (e = 3i + j) is RY on qubit e with angle Param([i, j]), so
/// a circuit's angles, in gate order, are the set it was built from.
VariationalQuantumCircuit six_angle_ansatz()
{
    // Gate e = 3i + j is RY on qubit e with angle Param([i, j]); for example, Param([1, 2]) drives
    // gate 5 on qubit 5.
    VariationalQuantumCircuit c;
    c.set_Param({2, 3});
    for (std::uint64_t i = 0; i < 2; ++i)
        for (std::uint64_t j = 0; j < 3; ++j)
            c << make_variational_ry(3 * i + j, c.Param({i, j}));
    return c;
}

std::vector<double> angles_of(const QCircuit &circuit)
{
    std::vector<double> angles;
    // Each gate's first parameter is read with at(0). This suits these circuits, which hold only
    // RY gates with one angle each.
    for (const QGate &g : circuit.gate_operations())
        angles.push_back(g.parameters().at(0));
    return angles;
}

/// Value k of the batch data: distinct, so each angle names its position.
std::vector<double> batch_data(std::size_t values)
{
    std::vector<double> data(values);
    // Value k is 0.001 * (k + 1), so set k's angles are data[6k] to data[6k + 5], and no two
    // positions share a value.
    for (std::size_t k = 0; k < values; ++k)
        data[k] = 0.001 * static_cast<double>(k + 1);
    return data;
}

// ---------------------------------------------------------------------------
// Batch evaluation

struct ShapeCase {
    // Used only as the readable name of the instantiated test.
    const char *name;
    // The full shape of the data passed to the ansatz, batch dims first.
    Dims shape;
    // The batch dims the result is expected to report.
    Dims result_dims;
};

class BrantleResultOldShape : public testing::TestWithParam<ShapeCase> {};

TEST_P(BrantleResultOldShape, BuildsOneCircuitPerSetInRowMajorOrder)
{
    const ShapeCase &c = GetParam();
    VariationalQuantumCircuit ansatz = six_angle_ansatz();
    // The number of values the shape covers; for example, {4, 2, 3} gives 24.
    const std::uint64_t values = std::accumulate(c.shape.begin(), c.shape.end(), std::uint64_t{1},
                                                 std::multiplies<std::uint64_t>());
    const std::vector<double> data = batch_data(values);

    const BrantleResultOld result = ansatz(data.data(), c.shape);

    EXPECT_EQ(result.shape().get_dims(), c.result_dims);
    // The parameter holds six values, so 24 values make 4 sets, and {0, 2, 3} makes none.
    const std::uint64_t sets = values / 6;
    ASSERT_EQ(result.circuits().size(), sets);
    // No expectation has been computed yet, so nothing is stored.
    EXPECT_TRUE(result.values().empty());

    std::set<std::string> names;
    for (std::uint64_t k = 0; k < sets; ++k) {
        const std::vector<double> expected(data.begin() + 6 * k, data.begin() + 6 * k + 6);
        EXPECT_EQ(angles_of(result.circuits()[k]), expected) << "set " << k;
        names.insert(result.circuits()[k].name());
    }
    // Every circuit built from the batch has its own name.
    EXPECT_EQ(names.size(), sets);
    if (sets > 0) { // bound to the last set afterwards
        // After the batch, element 5 of the parameter holds the last value of the data.
        EXPECT_EQ(ansatz.parameter()->data_at(5), data.back());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, BrantleResultOldShape,
    testing::Values(ShapeCase{"batch_of_4", {4, 2, 3}, {4}}, ShapeCase{"one_set", {2, 3}, {1}},
                    ShapeCase{"batch_5x4", {5, 4, 2, 3}, {5, 4}}, ShapeCase{"empty_batch", {0, 2, 3}, {0}},
                    // Only the count per set matters, not how the trailing dims split it.
                    ShapeCase{"trailing_3x2", {4, 3, 2}, {4}}),
    [](const testing::TestParamInfo<ShapeCase> &info) { return std::string(info.param.name); });

TEST(BrantleResultOldBatch, CircuitAtIJComesFromSet4IPlusJ)
{
    VariationalQuantumCircuit ansatz = six_angle_ansatz();
    const std::vector<double> data = batch_data(5 * 4 * 6);
    const BrantleResultOld result = ansatz(data.data(), {5, 4, 2, 3});
    for (std::uint64_t i = 0; i < 5; ++i)
        for (std::uint64_t j = 0; j < 4; ++j) {
            // Set 4i + j: for example, (2, 3) reads set 11, which is data[66] to data[71].
            const auto set = 4 * i + j;
            EXPECT_EQ(angles_of(result.at({i, j})),
                      std::vector<double>(data.begin() + 6 * set, data.begin() + 6 * set + 6));
        }
}

struct RefusalCase {
    // Used only as the readable name of the instantiated test.
    const char *name;
    Dims shape;
    // Selects whether the refusal must be std::out_of_range or std::runtime_error.
    bool out_of_range;
    const char *message;
};

class BrantleResultOldRefusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(BrantleResultOldRefusal, RefusesBeforeBinding)
{
    const RefusalCase &c = GetParam();
    VariationalQuantumCircuit ansatz = six_angle_ansatz();
    // 64 values are more than any shape in the cases names when it is read; for example, {4, 6}
    // names 24.
    const std::vector<double> data = batch_data(64);
    const auto call = [&] { ansatz(data.data(), c.shape); };
    if (c.out_of_range)
        expect_failure<std::out_of_range>(call, c.message);
    else
        expect_failure<std::runtime_error>(call, c.message);
    // Every refusal happens before any set is bound, so the parameter stays unbound.
    EXPECT_FALSE(ansatz.parameter()->is_bound());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, BrantleResultOldRefusal,
    testing::Values(
        RefusalCase{"fewer_dims_than_the_parameter", {3}, true, kSubscript},
        RefusalCase{"too_few_values_per_set", {4, 2, 2}, false,
                    "Brantle.__call__ : the last 2 dims of the params array (2 x 2) hold 4 values per parameter "
                    "set, but the parameter has 6 elements."},
        RefusalCase{"too_many_values_per_set", {2, 2, 4}, false,
                    "Brantle.__call__ : the last 2 dims of the params array (2 x 4) hold 8 values per parameter "
                    "set, but the parameter has 6 elements."},
        RefusalCase{"no_batch_dim_and_wrong_count", {4, 6}, false,
                    "Brantle.__call__ : the last 2 dims of the params array (4 x 6) hold 24 values per parameter "
                    "set, but the parameter has 6 elements."},
        RefusalCase{"zero_values_per_set", {4, 0, 3}, false,
                    "Brantle.__call__ : the last 2 dims of the params array (0 x 3) hold 0 values per parameter "
                    "set, but the parameter has 6 elements."},
        RefusalCase{"count_per_set_overflows", {1, std::uint64_t{1} << 33, std::uint64_t{1} << 33}, false,
                    "Brantle.__call__ : the last 2 dims of the params array (8589934592 x 8589934592) hold more "
                    "than 2^64 - 1 values per parameter set, but the parameter has 6 elements."},
        RefusalCase{"zero_batch_dim_then_another", {0, 5, 2, 3}, false, "NdArrayBase : failed to set dim_size_s\n"}),
    [](const testing::TestParamInfo<RefusalCase> &info) { return std::string(info.param.name); });

TEST(BrantleResultOldBatch, ParameterWithoutDimsRefusesEverySetAtBinding)
{
    VariationalQuantumCircuit ansatz;
    // An ansatz with only a fixed gate has a parameter with no dims set.
    ansatz << h_gate(0);
    const double value = 0.5;
    // With four sets, binding the first one fails because the parameter's dims were never set.
    expect_failure<std::runtime_error>([&] { ansatz(&value, {4}); },
                                       "NdArray: Before bind data,should set dims first");
    // With zero sets nothing is ever bound, so the call succeeds and gives no circuits and batch
    // dims {0}.
    const BrantleResultOld none = ansatz(&value, {0});
    EXPECT_TRUE(none.circuits().empty());
    EXPECT_EQ(none.shape().get_dims(), Dims{0});
}

// ---------------------------------------------------------------------------
// Circuit and value access

TEST(BrantleResultOldAccess, DefaultResultHoldsNothing)
{
    BrantleResultOld empty;
    // A default result has no shape and no circuits, so the all-circuit form gives an empty vector
    // rather than an error.
    EXPECT_TRUE(empty.shape().get_dims().empty());
    EXPECT_TRUE(empty.expval_hamiltonian(Hamiltonian::from_terms({{"Z0", 1.0}}), 1, NoiseModel(), 4, "CPU").empty());
    EXPECT_TRUE(empty.values().empty());
    // The empty index and the index {0} are both refused, as is reading a stored value that was
    // never computed.
    expect_failure<std::out_of_range>([&] { empty.at({}); }, kSubscript);
    expect_failure<std::out_of_range>([&] { empty.at({0}); }, kSubscript);
    expect_failure<std::out_of_range>([&] { empty.expval_at({}); }, kSubscript);
}

TEST(BrantleResultOldAccess, MultiIndexRulesAndAssign)
{
    BrantleResultOld result;
    std::vector<QCircuit> circuits(4);
    for (std::size_t k = 0; k < circuits.size(); ++k)
        circuits[k] << rx_gate(0, 0.1 * static_cast<double>(k));
    result.assign(circuits, {4});
    EXPECT_EQ(result.at({3}).name(), circuits[3].name());
    // An index past its dim throws the library's IndexOutOfBoundsException, while more indices
    // than dims throws std::out_of_range.
    EXPECT_THROW(result.at({4}), IndexOutOfBoundsException);
    expect_failure<std::out_of_range>([&] { result.at({0, 0}); }, kSubscript);
    expect_failure<std::out_of_range>([&] { result.expval_at({2}); }, kSubscript); // nothing computed yet

    // A refused shape changes nothing.
    expect_failure<std::runtime_error>([&] { result.assign({}, {0, 2}); }, "NdArrayBase : failed to set dim_size_s\n");
    // The refused assign left both the four circuits and the shape {4} in place.
    EXPECT_EQ(result.circuits().size(), 4u);
    EXPECT_EQ(result.shape().get_dims(), Dims{4});
}

// ---------------------------------------------------------------------------
// Expectation values

/// Dims {1}: RY(theta) on 0, CNOT(0, 1), so the state is
/// cos(t/2)|00> + sin(t/2)|11>.
VariationalQuantumCircuit bell_ansatz()
{
    VariationalQuantumCircuit c;
    c.set_Param({1});
    c << make_variational_ry(0, c.Param({0})) << cnot_gate(0, 1);
    return c;
}

/// 2 + 0.5 Z0 + 0.25 Z0 Z1 - 0.75 X0 X1 on that state.
double bell_energy(double theta) { return 2.0 + 0.5 * std::cos(theta) + 0.25 - 0.75 * std::sin(theta); }

Hamiltonian bell_hamiltonian()
{
    return Hamiltonian::from_terms({{"", 2.0}, {"Z0", 0.5}, {"Z0 Z1", 0.25}, {"X0 X1", -0.75}});
}

TEST(BrantleResultOldExpectation, AllCircuitsIndexFormAndStoredValues)
{
    VariationalQuantumCircuit ansatz = bell_ansatz();
    const std::vector<double> thetas = {0.0, 0.4, 1.3, -2.2, 3.0, 0.7};
    // The shape {2, 3, 1} makes six sets of one angle, so circuit (i, j) uses thetas[3i + j].
    BrantleResultOld result = ansatz(thetas.data(), {2, 3, 1});

    const std::vector<double> values = result.expval_hamiltonian(bell_hamiltonian(), 1, NoiseModel(), 4, "CPU");
    ASSERT_EQ(values.size(), 6u);
    for (std::uint64_t i = 0; i < 2; ++i)
        for (std::uint64_t j = 0; j < 3; ++j) {
            const double expected = bell_energy(thetas[3 * i + j]);
            EXPECT_NEAR(values[3 * i + j], expected, kExact);
            // expval_at returns the stored value itself, so the comparison is exact.
            EXPECT_EQ(result.expval_at({i, j}), values[3 * i + j]);
            // The one-circuit form on one thread is checked against the hand-worked value, within
            // kExact.
            EXPECT_NEAR(result.expval_hamiltonian(bell_hamiltonian(), {i, j}, 1, NoiseModel(), 1, "CPU"), expected,
                        kExact);
        }

    // The index forms leave the stored values alone; a Pauli operator over all
    // circuits replaces them, reading only the real part of each coefficient.
    PauliOperator op = PauliOperator::from_terms({{"Z0", {1.0, 2.0}}, {"Y0 Y1", {0.0, 5.0}}});
    // Coefficient 1 + 2i counts as 1 and 5i counts as 0, so only Z0 remains. Index {1, 2} is set
    // 5, so the value is cos(thetas[5]).
    EXPECT_NEAR(result.expval_pauli_operator(op, {1, 2}, 1, NoiseModel(), 4, "CPU"), std::cos(thetas[5]), kExact);
    EXPECT_EQ(result.values(), values);
    // The all-circuit Pauli form replaces the stored Hamiltonian values with cos(theta) for each
    // circuit.
    const std::vector<double> z = result.expval_pauli_operator(op, 1, NoiseModel(), 4, "CPU");
    for (std::size_t k = 0; k < thetas.size(); ++k)
        EXPECT_NEAR(result.values()[k], std::cos(thetas[k]), kExact);
    EXPECT_EQ(z, result.values());
}

TEST(BrantleResultOldExpectation, FailedCallsKeepTheStoredValues)
{
    VariationalQuantumCircuit ansatz = bell_ansatz();
    const std::vector<double> thetas = {0.3, 1.1};
    BrantleResultOld result = ansatz(thetas.data(), {2, 1});
    const std::vector<double> stored = result.expval_hamiltonian(bell_hamiltonian(), 1, NoiseModel(), 4, "CPU");

    NoiseModel readout;
    readout.set_readout_error(-1, {{0.9, 0.1}, {0.1, 0.9}});
    const PauliOperator z0 = PauliOperator::from_terms({{"Z0", 1.0}});
    // Stderr is captured so that the failing backends' messages stay out of the test output.
    testing::internal::CaptureStderr();
    // An unknown backend name and the GPU backend are both refused; only the GPU case is checked
    // for its message.
    EXPECT_THROW(result.expval_pauli_operator(z0, 1, NoiseModel(), 4, "TPU"), std::runtime_error);
    expect_failure<std::runtime_error>([&] { result.expval_pauli_operator(z0, 1, NoiseModel(), 4, "GPU"); },
                                       "can't find gpu.");
    // Zero shots together with a readout-noise model is also refused.
    EXPECT_THROW(result.expval_pauli_operator(z0, 0, readout, 4, "CPU"), std::runtime_error);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(result.values(), stored);

    // A failure after some circuits have their values: circuit 1 needs a state
    // of 41 qubits, which no memory holds. (assign keeps the stored values.)
    QCircuit big;
    // A gate on qubit 40 makes circuit 1 need a state of 41 qubits.
    big << h_gate(40);
    // Circuit 0 stays a valid circuit, so the all-circuit call can compute its value before
    // circuit 1 fails.
    result.assign({result.circuits()[0], big}, {2});
    testing::internal::CaptureStderr();
    EXPECT_THROW(result.expval_pauli_operator(z0, 1, NoiseModel(), 4, "CPU"), std::runtime_error);
    testing::internal::GetCapturedStderr();
    // Even with circuit 0 computed, the failed call stores nothing, and the earlier pair of values
    // remains.
    EXPECT_EQ(result.values(), stored);
}

TEST(BrantleResultOldExpectation, OperatorQubitsAreCheckedAgainstTheHighestQubitBeforeAnythingRuns)
{
    // Qubits 0 and 2 only: qubit 1 is in range and stays |0>, qubit 3 is not.
    VariationalQuantumCircuit ansatz;
    ansatz.set_Param({1});
    // The highest qubit is 2, so each circuit has 3 qubits; qubit 1 has no gate.
    ansatz << make_variational_rx(0, ansatz.Param({0})) << pauli_x_gate(2);
    const std::vector<double> theta = {0.9, 0.2};
    BrantleResultOld result = ansatz(theta.data(), {2, 1});

    const Hamiltonian in_range = Hamiltonian::from_terms({{"Z0", 1.0}, {"Z1", 0.5}, {"Z2", 0.25}});
    const std::vector<double> values = result.expval_hamiltonian(in_range, 1, NoiseModel(), 4, "CPU");
    // <Z0> = cos(theta) after RX, <Z1> = 1 on |0>, and <Z2> = -1 after X. For theta 0.9 this gives
    // cos 0.9 + 0.5 - 0.25.
    EXPECT_NEAR(values[0], std::cos(0.9) + 0.5 - 0.25, kExact);
    EXPECT_NEAR(values[1], std::cos(0.2) + 0.5 - 0.25, kExact);

    NoiseModel readout;
    readout.set_readout_error(-1, {{0.9, 0.1}, {0.1, 0.9}});
    // The highest qubit is 2, so the count is 2 + 1 = 3, and qubit 3 is the first that is out of
    // range.
    const std::string message = "TarnResult.expval_hamiltonian : the operator names qubit 3, but circuit 0 has 3 "
                                "qubits (its highest qubit plus one).";
    const Hamiltonian beyond = Hamiltonian::from_terms({{"Z0", 1.0}, {"I2 X3", 1.0}});
    // The check is made both without noise and with readout noise, at 100 shots.
    for (const NoiseModel &noise : {NoiseModel(), readout}) {
        testing::internal::CaptureStderr(); // a noisy run would warn of missing measurements
        expect_failure<std::runtime_error>([&] { result.expval_hamiltonian(beyond, 100, noise, 4, "CPU"); }, message);
        expect_failure<std::runtime_error>(
            [&] { result.expval_pauli_operator(beyond.pauli_operator(), {1}, 100, noise, 4, "CPU"); },
            "TarnResult.expval_pauli_operator : the operator names qubit 3, but circuit 1 has 3 qubits (its "
            "highest qubit plus one).");
        // The refusal comes before any run, so even the noisy model writes nothing to stderr.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    // Both refusals leave the stored values from the in-range call unchanged.
    EXPECT_EQ(result.values(), values);
}

TEST(BrantleResultOldExpectation, IdentityLettersMayNameQubitsBeyondTheCircuits)
{
    // An I letter reads no qubit: {"I5": c} is the identity term, {"Z0 I5": c} is Z0.
    VariationalQuantumCircuit ansatz;
    ansatz.set_Param({1});
    ansatz << make_variational_rx(0, ansatz.Param({0})) << h_gate(1);
    const std::vector<double> theta = {0.9, -0.4};
    BrantleResultOld result = ansatz(theta.data(), {2, 1});

    const Hamiltonian idle = Hamiltonian::from_terms({{"I5", 0.75}, {"Z0 I5", 1.0}, {"X1 I9", -0.5}});
    const Hamiltonian plain = Hamiltonian::from_terms({{"", 0.75}, {"Z0", 1.0}, {"X1", -0.5}});
    const std::vector<double> values = result.expval_hamiltonian(idle, 1, NoiseModel(), 4, "CPU");
    for (std::size_t k = 0; k < 2; ++k)
        EXPECT_NEAR(values[k], 0.75 + std::cos(theta[k]) - 0.5, kExact); // the oracle: <Z0> = cos, <X1> = 1
    EXPECT_EQ(values, result.expval_hamiltonian(plain, 1, NoiseModel(), 4, "CPU"));
    // Index {1} uses theta -0.4 and must equal the stored value at position 1 bit for bit.
    EXPECT_EQ(result.expval_pauli_operator(idle.pauli_operator(), {1}, 1, NoiseModel(), 4, "CPU"), values[1]);

    // Under noise (a readout model without error) the identity term reads +1 on every shot.
    NoiseModel perfect;
    perfect.set_readout_error(-1, {{1.0, 0.0}, {0.0, 1.0}});
    const Hamiltonian identity_only = Hamiltonian::from_terms({{"I5", 0.75}, {"I2 I7", 0.25}});
    testing::internal::CaptureStderr();
    // Only identity terms are present, with coefficients 0.75 + 0.25 = 1, so each circuit's value
    // is exactly 1.0.
    EXPECT_EQ(result.expval_hamiltonian(identity_only, 50, perfect, 4, "CPU"), (std::vector<double>{1.0, 1.0}));
    testing::internal::GetCapturedStderr();
}

} // namespace
