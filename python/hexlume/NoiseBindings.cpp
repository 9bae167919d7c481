// NoiseModel and NoiseKind.
//
// The model is filled so that the noise application finds, for every gate it
// marks noisy, one error entry holding every error added for that gate in the
// order added. Its lookup takes the first entry of the gate's type whose qubit
// (pair) matches or is the wildcard -1 (-1, -1), so:
//   - each gate type has a wildcard entry, holding the errors added for every
//     qubit (possibly none: a two-qubit type noisy on pairs (0, 1) and (1, 2) is
//     noisy on a CNOT(0, 2) too, and finds no noise there);
//   - an entry for given qubits starts with a copy of the wildcard's errors, and
//     errors added later for every qubit are appended to it as well;
//   - entries for given qubits come before the wildcard entries.
// Errors on a two-qubit gate are always stored as two-qubit errors: one-qubit
// Pauli maps and Kraus sets given for such a gate act on each of its qubits
// independently and are expanded here.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/native_enum.h>

#include "Core/Noise/NoiseModel.h"
#include "Core/Noise/QuantumError.h"
#include "Core/QuantumCircuit/GateType.h"
#include "common/ArgumentConversion.h"
#include "hexlume/HexlumeBindings.h"

namespace py = pybind11;

namespace Hexlume::Python {

namespace {

// The values are exposed to Python through native_enum below, and channel_errors has a case for
// each of the seven.
enum class NoiseKind {
    BIT_FLIP,
    BIT_PHASE_FLIP,
    DEPHASING,
    DEPOLARIZING,
    AMPLITUDE_DAMPING,
    PHASE_DAMPING,
    DECOHERENCE,
};

// This bounds the largest absolute entry of sum K^dagger K - I. A deviation of 2e-7 is refused,
// and significant_figures formats it for the message.
constexpr double kCompletenessTolerance = 1e-8;

/// A gate type that can carry noise, and whether it is looked up as a one-qubit type.
struct NoisyGate {
    int type;
    // True selects the two-qubit half of the model: pair keys, two-qubit errors, and
    // double_qubit_errors and double_qubit_gates.
    bool two_qubit;
    // The type's name, or its digits when the type is unknown; it is used only in messages.
    std::string name;
};

// The gate may be given as a name or as a number. The result is one-qubit when the core lists the
// type as single-qubit noise, and two-qubit when the type has two targets; every other type is
// refused with ValueError.
NoisyGate resolve_gate(py::handle gate)
{
    int type = GATE_UNDEFINED;
    if (py::isinstance<py::str>(gate)) {
        const auto name = gate.cast<std::string>();
        auto it = gate_name_to_type.find(name);
        if (it == gate_name_to_type.end())
            throw py::value_error("NoiseModel: unknown gate name \"" + name + "\".");
        type = it->second;
    } else if (auto number = PyBool_Check(gate.ptr()) ? std::nullopt : integer_number(gate)) {
        int overflow = 0;
        const long long value = PyLong_AsLongLongAndOverflow(number->ptr(), &overflow);
        // A number too large for a C long long, or outside the 32-bit int range, is refused as an
        // unknown type with ValueError rather than an OverflowError.
        if (overflow != 0 || value < INT32_MIN || value > INT32_MAX)
            throw py::value_error("NoiseModel: unknown gate type " + std::string(py::str(*number)) + ".");
        type = static_cast<int>(value);
    } else {
        throw py::type_error("NoiseModel: a gate is given by its name (\"CNOT\") or its type number.");
    }

    auto named = gate_type_to_name.find(type);
    // An unknown but in-range number keeps its digits as its name, and is then refused below
    // unless the core accepts it.
    const std::string name = named != gate_type_to_name.end() ? named->second : std::to_string(type);
    // The one-qubit test comes first. A type passes it or has exactly two targets; anything else
    // fails.
    if (NoiseModel::is_single_qubit_noise_type(type))
        return {type, false, name};
    if (gate_target_count(type) == 2)
        return {type, true, name};
    throw py::value_error("NoiseModel: gate " + name + " cannot carry noise; one- and two-qubit gates can.");
}

/// A qubit: anything with __index__ but a bool (an int, a NumPy integer).
int qubit_from(py::handle item, const char *who)
{
    // A bool is refused as it is in resolve_gate, so True cannot stand for qubit 1.
    const auto q = PyBool_Check(item.ptr()) ? std::nullopt : integer_number(item);
    if (!q)
        throw py::type_error(std::string(who) + ": qubits are integers.");
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(q->ptr(), &overflow);
    // Only 0..INT32_MAX is accepted, so the wildcard -1 can never be given as a qubit; None stands
    // for every qubit instead.
    if (overflow != 0 || value < 0 || value > INT32_MAX)
        throw py::value_error(std::string(who) + ": qubit " + std::string(py::str(*q)) + " is out of range.");
    return static_cast<int>(value);
}

/// The items of a sequence standing for a list (a list, tuple, range, NumPy
/// array), each held while it is read.
py::tuple sequence_from(py::handle value, const char *who, const char *what)
{
    if (!is_list_like(value))
        throw py::type_error(std::string(who) + ": " + what + " must be a list.");
    // The items are taken once into a tuple that holds them, so a handler that runs during a later
    // conversion cannot change the list being read.
    return held_items(value);
}

/// The qubits of a one-qubit gate type: nullopt for every qubit, else distinct qubits.
std::optional<std::vector<int>> single_qubits(py::handle qubits)
{
    if (qubits.is_none())
        return std::nullopt;
    std::vector<int> result;
    const py::tuple items = sequence_from(qubits, "NoiseModel", "qubits");
    // Duplicates are dropped silently, and first-occurrence order is kept: [2, 0, 2] gives {2, 0}.
    for (py::handle item : items)
        if (int q = qubit_from(item, "NoiseModel"); std::find(result.begin(), result.end(), q) == result.end())
            result.push_back(q);
    // An empty list is refused rather than treated as no qubits, since None already means every
    // qubit.
    if (result.empty())
        throw py::value_error("NoiseModel: an empty qubit list; pass None for every qubit.");
    return result;
}

/// The ordered pairs of a two-qubit gate type: nullopt for every pair.
std::optional<std::vector<std::pair<int, int>>> qubit_pairs(py::handle qubits)
{
    if (qubits.is_none())
        return std::nullopt;
    std::vector<std::pair<int, int>> result;
    const py::tuple items = sequence_from(qubits, "NoiseModel", "qubits");
    for (py::handle item : items) {
        // A bare integer where a pair belongs gets a message of its own. For example, qubits=[0,
        // 1] for CNOT raises this ValueError, not the generic "must be a list".
        if (!is_list_like(item) && PyIndex_Check(item.ptr()))
            throw py::value_error("NoiseModel: a two-qubit gate takes a list of qubit pairs, as [(0, 1)].");
        // A pair may be any list-like item: a tuple, a list, or a row of a 2-D NumPy array.
        const py::tuple pair = sequence_from(item, "NoiseModel", "a qubit pair");
        if (pair.size() != 2)
            throw py::value_error("NoiseModel: a qubit pair holds two qubits.");
        // Pairs are ordered: (0, 1) and (1, 0) are different keys, matching the gate's own qubit
        // order.
        std::pair<int, int> p{qubit_from(pair[0], "NoiseModel"), qubit_from(pair[1], "NoiseModel")};
        if (p.first == p.second)
            throw py::value_error("NoiseModel: the pair (" + std::to_string(p.first) + ", " +
                                  std::to_string(p.second) + ") names one qubit twice.");
        // A repeated pair is kept once, at its first position.
        if (std::find(result.begin(), result.end(), p) == result.end())
            result.push_back(p);
    }
    if (result.empty())
        throw py::value_error("NoiseModel: an empty pair list; pass None for every pair.");
    return result;
}

/// Runs `f`, reporting the core's refusals (std::runtime_error) as ValueError.
template <class F>
auto refusals_as_value_error(F &&f) -> decltype(f())
{
    // The Python error is caught first so that an exception a handler raised passes on unchanged.
    try {
        return f();
    } catch (const py::error_already_set &) {
        throw;
    } catch (const std::runtime_error &e) {
        // pybind11's builtin exceptions such as value_error derive from std::runtime_error. A
        // ValueError thrown inside f therefore comes out again as ValueError with the same
        // message.
        throw py::value_error(e.what());
    }
}

// ---- Building errors ---------------------------------------------------------

/// A checked Pauli error for a gate: one-letter maps on a two-qubit gate act on
/// each qubit independently.
QuantumError pauli_error(const PauliErrorMap &probabilities, const NoisyGate &gate)
{
    return refusals_as_value_error([&] {
        // QuantumError::pauli does the core's checks on the map. Its refusals become ValueError
        // through the wrapper.
        QuantumError error = QuantumError::pauli(probabilities);
        // A one-qubit gate accepts only one-letter maps; a two-letter map is refused here.
        if (!gate.two_qubit && error.qubits_num != 1)
            throw py::value_error("NoiseModel: " + gate.name + " is a one-qubit gate; its Pauli errors have "
                                  "one-letter keys.");
        // A one-letter map on a two-qubit gate is combined with itself, so the same channel acts
        // on each of the gate's two qubits independently.
        if (gate.two_qubit && error.qubits_num == 1)
            error = QuantumError::pauli(combine_error_maps(probabilities, probabilities));
        return error;
    });
}

/// high (x) low: `low` on the lower index bits.
/// Three significant figures: a deviation of 2e-7 must not print as 0.000000.
std::string significant_figures(double value)
{
    // "%.3g" needs at most about ten characters for any double, so 32 is enough. 2e-7 prints as
    // "2e-07" rather than as zero.
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", value);
    return text;
}

// This is the Kronecker product: block (r, c) is high(r, c) * low. For 2x2 factors the row index
// is 2 * r_high + r_low, which puts `low` on bit 0. `low` must be square, since n sizes both of
// its sides.
QMatrixXcd tensor(const QMatrixXcd &high, const QMatrixXcd &low)
{
    const Eigen::Index n = low.rows();
    QMatrixXcd m(high.rows() * n, high.cols() * n);
    for (Eigen::Index r = 0; r < high.rows(); ++r)
        for (Eigen::Index c = 0; c < high.cols(); ++c)
            m.block(r * n, c * n, n, n) = high(r, c) * low;
    return m;
}

/// A Kraus error for a gate from operators as matrices acting as K|psi>. 2x2
/// operators on a two-qubit gate act on each qubit independently; index bit i of
/// a 4x4 operator belongs to the gate's i-th qubit.
QuantumError kraus_error(const std::vector<QMatrixXcd> &operators, const NoisyGate &gate)
{
    // Refused before front() is read, because front() of an empty vector cannot be read.
    if (operators.empty())
        throw py::value_error("NoiseModel: no Kraus operators given.");
    // The first operator fixes the size. Only 2, or 4 on a two-qubit gate, is allowed; every later
    // operator must match it.
    const Eigen::Index dim = operators.front().rows();
    if (dim != 2 && !(dim == 4 && gate.two_qubit))
        throw py::value_error("NoiseModel: Kraus operators for " + gate.name + " are " +
                              (gate.two_qubit ? "2x2 or 4x4" : "2x2") + " matrices.");
    QMatrixXcd completeness = QMatrixXcd::Zero(dim, dim);
    for (const QMatrixXcd &k : operators) {
        if (k.rows() != dim || k.cols() != dim)
            throw py::value_error("NoiseModel: the Kraus operators are not all " + std::to_string(dim) + "x" +
                                  std::to_string(dim) + ".");
        // Each operator is checked for shape and finiteness before it adds to the sum, so the
        // deviation below is always a finite number.
        if (!k.allFinite())
            throw py::value_error("NoiseModel: a Kraus operator has an entry that is not finite.");
        completeness += k.adjoint() * k;
    }
    // The deviation is the largest absolute entry of sum K^dagger K - I. For amplitude damping the
    // sum is diag(1, 1 - gamma) + diag(0, gamma), which is I, so the deviation is 0 up to
    // rounding.
    const double deviation = (completeness - QMatrixXcd::Identity(dim, dim)).cwiseAbs().maxCoeff();
    if (deviation > kCompletenessTolerance)
        throw py::value_error("NoiseModel: the Kraus operators are not complete: the sum of K^dagger K differs "
                              "from the identity by " + significant_figures(deviation) + ".");

    std::vector<QMatrixXcd> full;
    // The operators are taken in pairs, with `first` on bit 0 (the gate's first qubit). n
    // operators give n^2, so amplitude damping's 2 become 4 operators of size 4x4, still complete
    // because both factors are.
    if (gate.two_qubit && dim == 2) {
        // The first factor acts on the gate's first qubit, index bit 0.
        for (const QMatrixXcd &second : operators)
            for (const QMatrixXcd &first : operators)
                full.push_back(tensor(second, first));
    } else {
        // The operators already match the gate's size, so they are kept as given.
        full = operators;
    }

    QuantumError error;
    error.qubits_num = gate.two_qubit ? 2 : 1;
    error.error_kind = QuantumError::kKrausError;
    for (const QMatrixXcd &k : full) {
        // Each operator is stored row-major, entry (r, c) at r * cols + c, whatever layout the
        // Eigen matrix has; error_to_python reads it back with the same formula.
        FlatMatrix flat(static_cast<std::size_t>(k.size()));
        for (Eigen::Index r = 0; r < k.rows(); ++r)
            for (Eigen::Index c = 0; c < k.cols(); ++c)
                flat[static_cast<std::size_t>(r * k.cols() + c)] = k(r, c);
        error.karus_ops.push_back(std::move(flat));
    }
    return error;
}

/// A probability or time: a real number but a bool.
double real_from(py::handle value, const char *what, const char *who = "NoiseModel.add_noise")
{
    // A bool is refused here; `who` opens the message, and it is add_noise unless the caller names
    // another method.
    const auto number = PyBool_Check(value.ptr()) ? std::nullopt : real_number(value);
    if (!number)
        throw py::type_error(std::string(who) + ": " + what + " must be a real number.");
    const double x = *number;
    if (!std::isfinite(x))
        throw py::value_error(std::string(who) + ": " + what + " is not finite.");
    return x;
}

// Both ends count as inside: p = 0 and p = 1 are accepted.
double unit_interval(py::handle value, const char *what)
{
    const double x = real_from(value, what);
    if (x < 0 || x > 1)
        throw py::value_error(std::string("NoiseModel.add_noise: ") + what + " must lie in [0, 1].");
    return x;
}

// Eigen's comma initializer fills the matrix row by row, giving [[a, b], [c, d]].
QMatrixXcd matrix2(std::complex<double> a, std::complex<double> b, std::complex<double> c, std::complex<double> d)
{
    QMatrixXcd m(2, 2);
    m << a, b, c, d;
    return m;
}

// gamma lies in [0, 1] when called, so neither square root has a negative argument.
std::vector<QMatrixXcd> amplitude_damping(double gamma)
{
    return {matrix2(1, 0, 0, std::sqrt(1 - gamma)), matrix2(0, std::sqrt(gamma), 0, 0)};
}

std::vector<QMatrixXcd> phase_damping(double lambda)
{
    return {matrix2(1, 0, 0, std::sqrt(1 - lambda)), matrix2(0, 0, 0, std::sqrt(lambda))};
}

/// The errors of a standard channel with its parameter, in the order they act.
std::vector<QuantumError> channel_errors(NoiseKind kind, py::handle param, const NoisyGate &gate)
{
    auto flip = [&](const char *letter) {
        const double p = unit_interval(param, "the probability");
        return std::vector<QuantumError>{pauli_error({{"I", 1 - p}, {letter, p}}, gate)};
    };
    switch (kind) {
    case NoiseKind::BIT_FLIP:
        return flip("X");
    case NoiseKind::BIT_PHASE_FLIP:
        return flip("Y");
    case NoiseKind::DEPHASING:
        return flip("Z");
    case NoiseKind::DEPOLARIZING: {
        // p is only required to be real and finite here. Any further check is left to
        // QuantumError::pauli on the finished map.
        const double p = real_from(param, "the probability");
        PauliErrorMap map;
        if (!gate.two_qubit) {
            // Worked example: p = 0.4 gives I 0.7 and X, Y, Z 0.1 each, which sum to 1.
            map = {{"I", 1 - 3 * p / 4}, {"X", p / 4}, {"Y", p / 4}, {"Z", p / 4}};
        } else {
            for (char a : {'I', 'X', 'Y', 'Z'})
                for (char b : {'I', 'X', 'Y', 'Z'})
                    map[std::string{a, b}] = p / 16;
            // This overwrites the p/16 the loop stored for "II". For p = 0.16 the fifteen other
            // pairs hold 0.01 each and II holds 0.85, which sum to 1.
            map["II"] = 1 - 15 * p / 16;
        }
        // On a two-qubit gate the keys already have two letters, so pauli_error does not expand
        // the map again.
        return {pauli_error(map, gate)};
    }
    case NoiseKind::AMPLITUDE_DAMPING:
        return {kraus_error(amplitude_damping(unit_interval(param, "gamma")), gate)};
    case NoiseKind::PHASE_DAMPING:
        return {kraus_error(phase_damping(unit_interval(param, "lambda")), gate)};
    case NoiseKind::DECOHERENCE: {
        const py::tuple values = sequence_from(param, "NoiseModel.add_noise", "DECOHERENCE's parameter");
        if (values.size() != 3)
            throw py::value_error("NoiseModel.add_noise: DECOHERENCE takes (T1, T2, gate_time).");
        const double t1 = real_from(values[0], "T1");
        const double t2 = real_from(values[1], "T2");
        const double t = real_from(values[2], "gate_time");
        // gate_time may be 0, which gives gamma = 0 and lambda = 0, so there is no noise.
        if (t1 <= 0 || t2 <= 0 || t < 0)
            throw py::value_error("NoiseModel.add_noise: T1 and T2 must be positive and gate_time not negative.");
        // With T2 <= 2 T1 the exponent -2t/T2 + t/T1 is never positive, so lambda >= 0. At T1 =
        // 10, T2 = 20 and t = 1 the exponent is -0.1 + 0.1 = 0, so lambda = 0 and only amplitude
        // damping remains.
        if (t2 > 2 * t1)
            throw py::value_error("NoiseModel.add_noise: T2 cannot exceed 2 T1.");
        // Populations relax as exp(-t/T1); the phase damping supplies what the
        // amplitude damping leaves of the coherence decay exp(-t/T2).
        const double gamma = 1 - std::exp(-t / t1);
        // The clamp absorbs rounding at the boundary. For T1 = T2 = 10 and t = 1, both gamma and
        // lambda come to 1 - e^-0.1, about 0.0952.
        const double lambda = std::clamp(1 - std::exp(-2 * t / t2 + t / t1), 0.0, 1.0);
        // The two errors are listed in the order they act: amplitude damping first, then phase
        // damping.
        return {kraus_error(amplitude_damping(gamma), gate), kraus_error(phase_damping(lambda), gate)};
    }
    }
    // This is reached only for a value outside the enum's cases.
    throw py::value_error("NoiseModel.add_noise: unknown noise kind.");
}

// ---- Filling the model ---------------------------------------------------------

template <class Entry, class Key, class KeyOf>
void attach_errors(std::vector<Entry> &entries, int type, const std::optional<std::vector<Key>> &keys,
                   const Key &any, KeyOf key_of, const std::vector<QuantumError> &errors)
{
    // A linear search returning the first entry that has both this gate type and this key.
    auto find = [&](const Key &key) -> Entry * {
        for (Entry &entry : entries)
            if (entry.gate_type == type && key_of(entry) == key)
                return &entry;
        return nullptr;
    };
    auto append = [&](Entry &entry) { entry.errors.insert(entry.errors.end(), errors.begin(), errors.end()); };

    // A wildcard entry is created for the type even when qubits are given, so every type that ever
    // receives errors has one, possibly with no errors.
    if (!find(any)) {
        Entry wildcard;
        wildcard.gate_type = type;
        key_of(wildcard) = any;
        entries.push_back(std::move(wildcard));
    }
    // With no keys the errors go to every entry of the type, the specific ones included, so errors
    // added for every qubit stay in all of them.
    if (!keys) {
        for (Entry &entry : entries)
            if (entry.gate_type == type)
                append(entry);
    } else {
        for (const Key &key : *keys) {
            // A missing key gets a fresh entry seeded with a copy of the wildcard's errors;
            // find(any) cannot be null because of the step above.
            Entry *entry = find(key);
            if (!entry) {
                Entry fresh;
                fresh.gate_type = type;
                key_of(fresh) = key;
                // The copy is taken before push_back, which may reallocate the vector. The pointer
                // is therefore taken from back() after the push.
                fresh.errors = find(any)->errors;
                entries.push_back(std::move(fresh));
                entry = &entries.back();
            }
            // Example: X for every qubit, then Z for [1], then Y for every qubit, leaves the
            // wildcard with [X, Y] and qubit 1 with [X, Z, Y].
            append(*entry);
        }
    }
    // The wildcard entries move behind the specific ones while each group keeps its order, so the
    // first-match lookup prefers given qubits. This runs last because it invalidates pointers into
    // `entries`.
    std::stable_partition(entries.begin(), entries.end(), [&](const Entry &e) { return !(key_of(e) == any); });
}

/// Makes `type` noisy on `qubits` as well (nullopt: on every qubit).
void mark_noisy(std::map<int, std::vector<std::uint64_t>> &gates, int type,
                const std::optional<std::vector<std::uint64_t>> &qubits)
{
    // An empty list means noisy on every qubit. Example: [0] followed by [1, 0] gives [0, 1], and
    // a later None clears it to everywhere.
    auto it = gates.find(type);
    if (!qubits) {
        // operator[] also creates the entry when the type is new.
        gates[type].clear();
        return;
    }
    if (it == gates.end()) {
        gates.emplace(type, *qubits);
        return;
    }
    if (it->second.empty())
        return; // already noisy everywhere
    for (std::uint64_t q : *qubits)
        if (std::find(it->second.begin(), it->second.end(), q) == it->second.end())
            it->second.push_back(q);
}

void add_errors(NoiseModel &model, const NoisyGate &gate, py::handle qubits, const std::vector<QuantumError> &errors)
{
    if (!gate.two_qubit) {
        auto keys = single_qubits(qubits);
        // The keys are converted to the uint64 qubit list that single_qubit_gates holds.
        std::optional<std::vector<std::uint64_t>> noisy;
        if (keys)
            noisy.emplace(keys->begin(), keys->end());
        // The accessor returns a reference, so one lambda both reads and writes an entry's key.
        attach_errors(model.single_qubit_errors, gate.type, keys, -1, [](auto &e) -> auto & { return e.qubit; },
                      errors);
        mark_noisy(model.single_qubit_gates, gate.type, noisy);
        return;
    }
    auto keys = qubit_pairs(qubits);
    std::optional<std::vector<std::uint64_t>> noisy;
    if (keys) {
        noisy.emplace();
        // The noisy qubits are all members of the pairs, in first-appearance order: pairs (0, 1)
        // and (1, 2) give {0, 1, 2}.
        for (const auto &[a, b] : *keys)
            for (int q : {a, b})
                if (std::find(noisy->begin(), noisy->end(), q) == noisy->end())
                    noisy->push_back(static_cast<std::uint64_t>(q));
    }
    attach_errors(model.double_qubit_errors, gate.type, keys, std::pair<int, int>{-1, -1},
                  [](auto &e) -> auto & { return e.qubits; }, errors);
    mark_noisy(model.double_qubit_gates, gate.type, noisy);
}

/// The qubits argument is checked before anything is stored, so a refusal leaves the model as it was.
void check_qubits(const NoisyGate &gate, py::handle qubits)
{
    // The parsed result is discarded; add_errors parses the argument again. This earlier pass
    // makes a bad qubits argument raise before the error arguments are converted.
    if (gate.two_qubit)
        qubit_pairs(qubits);
    else
        single_qubits(qubits);
}

PauliErrorMap pauli_map_from(const py::dict &probs)
{
    PauliErrorMap map;
    // The (key, value) tuples are held in a list, so the borrowed items read below stay alive
    // while they are used.
    const py::list items = held_dict_items(probs);
    for (py::handle item : items) {
        const py::handle key = PyTuple_GET_ITEM(item.ptr(), 0);
        // Keys that are not strings are refused with TypeError. The values go through real_from,
        // and the sum and sign checks are left to QuantumError::pauli.
        if (!py::isinstance<py::str>(key))
            throw py::type_error("NoiseModel.add_pauli_error: keys are Pauli strings such as \"X\" or \"XZ\".");
        map[key.cast<std::string>()] =
            real_from(PyTuple_GET_ITEM(item.ptr(), 1), "a probability", "NoiseModel.add_pauli_error");
    }
    return map;
}

py::object error_to_python(const QuantumError &error)
{
    // A Pauli error comes back as ("pauli", dict) with the stored keys and probabilities.
    if (error.is_pauli()) {
        py::dict probs;
        for (const auto &[key, p] : error.pauli_probs)
            probs[py::str(key)] = p;
        return py::make_tuple("pauli", probs);
    }
    // A Kraus error has 2^qubits_num on a side, so a two-qubit error gives 4x4 matrices read back
    // from the row-major flat storage.
    const Eigen::Index dim = Eigen::Index{1} << error.qubits_num;
    py::list ops;
    for (const FlatMatrix &flat : error.karus_ops) {
        QMatrixXcd k(dim, dim);
        for (Eigen::Index r = 0; r < dim; ++r)
            for (Eigen::Index c = 0; c < dim; ++c)
                k(r, c) = flat[static_cast<std::size_t>(r * dim + c)];
        ops.append(matrix_to_numpy(k));
    }
    return py::make_tuple("kraus", ops);
}

} // namespace

void register_noise_model(py::module_ &module)
{
    // pybind11's native_enum builds a Python enum.Enum, and it is registered only when finalize()
    // is called at the end of the chain.
    py::native_enum<NoiseKind>(module, "NoiseKind", "enum.Enum",
                               "Standard noise channels for NoiseModel.add_noise, each applied after its gate.")
        .value("BIT_FLIP", NoiseKind::BIT_FLIP, "p: X with probability p.")
        .value("BIT_PHASE_FLIP", NoiseKind::BIT_PHASE_FLIP, "p: Y with probability p.")
        .value("DEPHASING", NoiseKind::DEPHASING, "p: Z with probability p.")
        .value("DEPOLARIZING", NoiseKind::DEPOLARIZING,
               "p: I with 1 - 3p/4, X, Y, Z with p/4 each; on a two-qubit gate II with 1 - 15p/16 and each "
               "other Pauli pair with p/16.")
        .value("AMPLITUDE_DAMPING", NoiseKind::AMPLITUDE_DAMPING,
               "gamma: Kraus operators [[1, 0], [0, sqrt(1-gamma)]] and [[0, sqrt(gamma)], [0, 0]].")
        .value("PHASE_DAMPING", NoiseKind::PHASE_DAMPING,
               "lambda: Kraus operators [[1, 0], [0, sqrt(1-lambda)]] and [[0, 0], [0, sqrt(lambda)]].")
        .value("DECOHERENCE", NoiseKind::DECOHERENCE,
               "(T1, T2, gate_time): amplitude damping with gamma = 1 - exp(-t/T1), then phase damping with "
               "lambda = 1 - exp(-2t/T2 + t/T1); T2 may not exceed 2 T1.")
        .finalize();

    // This text is appended to the docstrings of the three add_ methods that take a gate and
    // qubits.
    const char *gate_doc = " `gate` is a gate name (\"CNOT\") or type number. `qubits`: None for every qubit "
                           "(one-qubit gates) or every ordered pair (two-qubit gates), else a sequence (a list, "
                           "tuple, range or NumPy array) of qubits or of (first, second) pairs (a 2-D array of "
                           "pairs too). Qubits and type numbers are integers of any kind (int, NumPy integers); "
                           "probabilities and times are real numbers of any kind.";

    py::class_<NoiseModel>(module, "NoiseModel",
                           "The noise of a simulation: errors that follow gates, and readout errors of "
                           "measurements. Errors added for the same gate act one after the other, in the "
                           "order added.")
        .def(py::init<>(), "A model without noise.")
        .def(
            "add_pauli_error",
            [](NoiseModel &model, py::handle gate, const py::dict &probs, py::handle qubits) {
                // Order of steps: the gate, then the qubits, then the error, then the store. Every
                // check happens before add_errors writes anything.
                const NoisyGate g = resolve_gate(gate);
                check_qubits(g, qubits);
                add_errors(model, g, qubits, {pauli_error(pauli_map_from(probs), g)});
            },
            py::arg("gate"), py::arg("probs"), py::arg("qubits") = py::none(),
            (std::string("Follows `gate` by a Pauli error {\"I\": 0.9, \"X\": 0.1}; two-letter keys "
                         "(\"XZ\": X on the gate's first qubit, Z on its second) for two-qubit gates, on which "
                         "one-letter keys act on each qubit independently. Probabilities must be non-negative "
                         "and sum to 1.") +
             gate_doc)
                .c_str())
        .def(
            "add_kraus_error",
            [](NoiseModel &model, py::handle gate, const py::sequence &ops, py::handle qubits) {
                // The same order is kept here: the gate and the qubits are checked before any
                // operator is read.
                const NoisyGate g = resolve_gate(gate);
                check_qubits(g, qubits);
                std::vector<QMatrixXcd> operators;
                // Held: a 3-D array builds each operator as it is read, and a
                // handler may empty a list while an operator converts.
                const py::tuple held = held_items(ops);
                // Each operator is converted with the lock held; an item that is no 2-D complex
                // matrix raises TypeError or ValueError from matrix_from_python.
                for (py::handle op : held)
                    operators.push_back(matrix_from_python(op, "NoiseModel.add_kraus_error"));
                // kraus_error's size and completeness checks run before add_errors, so a refused
                // set leaves the model unchanged.
                add_errors(model, g, qubits, {kraus_error(operators, g)});
            },
            py::arg("gate"), py::arg("ops"), py::arg("qubits") = py::none(),
            (std::string("Follows `gate` by the Kraus channel of the matrices `ops` (a sequence of matrices or a "
                         "3-D array; each acting as K|psi>; "
                         "the sum of K^dagger K must be the identity to 1e-8). Two-qubit gates take 4x4 "
                         "operators, index bit i on the gate's i-th qubit, or 2x2 ones acting on each qubit "
                         "independently.") +
             gate_doc)
                .c_str())
        .def(
            "add_noise",
            [](NoiseModel &model, NoiseKind kind, py::handle gate, py::handle param, py::handle qubits) {
                const NoisyGate g = resolve_gate(gate);
                check_qubits(g, qubits);
                // channel_errors may return two errors (DECOHERENCE), and add_errors stores them
                // in that order.
                add_errors(model, g, qubits, channel_errors(kind, param, g));
            },
            py::arg("kind"), py::arg("gate"), py::arg("param"), py::arg("qubits") = py::none(),
            (std::string("Follows `gate` by the channel `kind` (a NoiseKind) with its parameter. On a two-qubit "
                         "gate DEPOLARIZING is the two-qubit depolarising channel; every other kind acts on "
                         "each qubit independently.") +
             gate_doc)
                .c_str())
        .def(
            "add_readout_error",
            [](NoiseModel &model, py::handle matrix, int qubit) {
                using Array = py::array_t<double, py::array::c_style | py::array::forcecast>;
                // Refused as the other matrices are; a handler's exception passes on.
                auto converted = convert_argument([&] { return Array(py::reinterpret_borrow<py::object>(matrix)); });
                // A value that cannot become a float64 array is refused with TypeError. An
                // exception raised by a handler passes on through convert_argument.
                if (!converted)
                    throw py::type_error("NoiseModel.add_readout_error: expected a 2x2 matrix of probabilities.");
                const Array &array = *converted;
                // Any shape other than 2x2 is refused with ValueError, a vector of four numbers
                // included.
                if (array.ndim() != 2 || array.shape(0) != 2 || array.shape(1) != 2)
                    throw py::value_error("NoiseModel.add_readout_error: expected a 2x2 matrix of probabilities.");
                auto view = array.unchecked<2>();
                // Row r holds the outcome probabilities for true outcome r, as [p(0|r), p(1|r)].
                ReadoutMatrix readout{{view(0, 0), view(0, 1)}, {view(1, 0), view(1, 1)}};
                // The checks on the values are left to set_readout_error; its std::runtime_error
                // refusals become ValueError. The default qubit -1 sets the matrix for every qubit
                // that has none of its own.
                refusals_as_value_error([&] { model.set_readout_error(qubit, std::move(readout)); });
            },
            py::arg("matrix"), py::arg("qubit") = -1,
            "Measurements of `qubit` (-1: of every qubit without its own) record outcomes by the matrix "
            "[[p(0|0), p(1|0)], [p(0|1), p(1|1)]]: row r for the true outcome r, each row summing to 1.")
        .def("is_enabled", &NoiseModel::is_enabled, "True when the model holds any error.")
        .def(
            "errors",
            [](const NoiseModel &model, py::handle gate, const Qubits &qubits) {
                const NoisyGate g = resolve_gate(gate);
                // The qubit count must match the gate kind: one for one-qubit types, two for
                // two-qubit types.
                if (qubits.size() != (g.two_qubit ? 2u : 1u))
                    throw py::value_error("NoiseModel.errors: " + g.name + " acts on " +
                                          (g.two_qubit ? "two qubits." : "one qubit."));
                py::list result;
                // has_quantum_error is tested before get_quantum_error; when it is false the
                // result is an empty list.
                if (model.has_quantum_error(g.type, qubits))
                    for (const QuantumError &error : model.get_quantum_error(g.type, qubits))
                        result.append(error_to_python(error));
                return result;
            },
            py::arg("gate"), py::arg("qubits"),
            "The errors that follow `gate` on `qubits` (in the gate's qubit order), in the order they act: "
            "(\"pauli\", {string: probability}) or (\"kraus\", [matrices]).")
        .def(
            "readout_error",
            [](const NoiseModel &model, int qubit) -> py::object {
                // The qubit's own matrix is used first, then the -1 entry. With only -1 set,
                // readout_error(3) returns that matrix, and with neither the result is None.
                auto it = model.readout_errors.find(qubit);
                if (it == model.readout_errors.end())
                    it = model.readout_errors.find(-1);
                if (it == model.readout_errors.end())
                    return py::none();
                py::array_t<double> array({2, 2});
                auto view = array.mutable_unchecked<2>();
                for (py::ssize_t r = 0; r < 2; ++r)
                    for (py::ssize_t c = 0; c < 2; ++c)
                        view(r, c) = it->second[static_cast<std::size_t>(r)][static_cast<std::size_t>(c)];
                // std::move hands the new array over to the returned py::object.
                return std::move(array);
            },
            py::arg("qubit"), "The readout matrix that a measurement of `qubit` receives, or None.");
}

} // namespace Hexlume::Python
