// brantle.TarnResult: the circuits of one Brantle evaluation over a batch of
// parameter sets, and the expectation values last computed on all of them.
//
// expval_hamiltonian and expval_pauli_operator have four registrations each:
// all circuits (full, then short form) before one circuit at a multi-index
// (full, then short form). The short forms take no shots or noise model and
// run exactly, with shots 1 and a model without noise. They all run with the
// interpreter lock released and stop on a signal whose handler raises; the
// stored values change only when every circuit has its value. The thread count
// is an Integer, so an index array (which an older NumPy's int() takes when it
// holds one index) selects the form of one circuit, never a thread count.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "Core/Noise/NoiseModel.h"
#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/Variational/BrantleResultOld.h"
#include "brantle/BrantleBindings.h"
#include "brantle/ReleasedCall.h"

namespace py = pybind11;

namespace Hexlume::Python {

namespace {

using Result = BrantleResultOld;
using Indices = std::vector<std::uint64_t>;

// Used by the full all-circuit forms. The full one-circuit forms take kTermShotsLine instead,
// which counts shots per term.
constexpr const char *kShotsLine = "@param shots The number of measurements to perform. Default is 1.";
constexpr const char *kTermShotsLine =
    "@param shots The number of measurements to perform for each term. Default is 1.";
// Only the full forms append this line, since the short forms fix the model to a default-built
// NoiseModel().
constexpr const char *kModelLine =
    "@param model The noise model to apply during the simulation. Default is an empty (ideal) NoiseModel.";
// The default of 4 written here matches py::arg("used_threads") = 4 in every registration below,
// so changing one means changing the other.
constexpr const char *kThreadsLine =
    "@param used_threads The number of threads to use for parallel computation. Default is 4.";
// The Hamiltonian docs take this backend line and the Pauli docs take the next one; each builder
// picks its own.
constexpr const char *kHamiltonianBackendLine =
    "@param backend Specifies the backend for computation (\"CPU\" by default,but you can select \"GPU\").";
constexpr const char *kPauliBackendLine =
    "@param backend Specifies the backend for computation (\"CPU\" by default, but you can select \"GPU\").";

/// method_doc of a list of lines assembled at run time.
std::string lines_doc(const std::vector<const char *> &lines)
{
    // Joins the lines with one newline between neighbours: {"a", "", "b"} gives a, newline,
    // newline, b. An empty entry therefore becomes a blank line, and there is no leading or
    // trailing newline.
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i)
        joined += (i ? "\n" : "") + std::string(lines[i]);
    // The joined text goes in as a single element, so every line break in the doc comes from the
    // loop above. joined outlives the call, so its c_str() stays valid while method_doc reads it.
    return method_doc({joined.c_str()});
}

// full adds the shots and model lines right after Ham. The resulting order is Ham, shots, model,
// threads, backend, a blank line, then the return lines, which follows the argument order of the
// full registration; with full false it follows the short one.
std::string all_hamiltonian_doc(bool full)
{
    std::vector<const char *> lines = {
        "@brief Calculates the expectation value of a given Hamiltonian.",
        "",
        "@details This function evaluates the expectation value of a Hamiltonian on a quantum state.",
        "The expectation value is computed based on the specified number of shots and can",
        "optionally incorporate a noise model to simulate real-world conditions.",
        "",
        "@param Ham The Hamiltonian for which the expectation value is to be computed."};
    // Inserting an initializer list at end() appends both lines in the order given.
    if (full)
        lines.insert(lines.end(), {kShotsLine, kModelLine});
    lines.insert(lines.end(), {kThreadsLine, kHamiltonianBackendLine, "",
                               "@return A reference to a vector of doubles containing the expectation values",
                               "of the Hamiltonian terms."});
    return lines_doc(lines);
}

// Same shape as all_hamiltonian_doc, for the Pauli operator overloads and with the Pauli backend
// line.
std::string all_pauli_doc(bool full)
{
    std::vector<const char *> lines = {
        "@brief Calculates the expectation value of a given Pauli operator.",
        "",
        "@details This function evaluates the expectation value of a Pauli operator on a quantum state.",
        "The result is returned as a vector of doubles, where each element corresponds to the",
        "expectation value for a specific measurement basis or configuration.",
        "",
        "@param pauli_operator The Pauli operator for which the expectation value is to be computed."};
    if (full)
        lines.insert(lines.end(), {kShotsLine, kModelLine});
    lines.insert(lines.end(), {kThreadsLine, kPauliBackendLine, "",
                               "@return A reference to a vector of doubles containing the expectation values."});
    return lines_doc(lines);
}

// For the one-circuit forms: idx_s follows Ham, and the full variant uses the per-term shots line.
std::string one_hamiltonian_doc(bool full)
{
    std::vector<const char *> lines = {
        "@brief Calculates the expectation value of specific terms in a Hamiltonian.",
        "",
        "@details This function computes the expectation value for a subset of terms in a given Hamiltonian,",
        "as specified by the indices provided. The computation can optionally include a noise model",
        "and is performed based on the number of shots specified.",
        "",
        "@param Ham The Hamiltonian containing the terms of interest.",
        "@param idx_s A vector of indices specifying which terms of the Hamiltonian to evaluate."};
    if (full)
        lines.insert(lines.end(), {kTermShotsLine, kModelLine});
    lines.insert(lines.end(),
                 {kThreadsLine, kHamiltonianBackendLine, "",
                  "@return A double representing the combined expectation value of the specified Hamiltonian terms."});
    return lines_doc(lines);
}

// The Pauli counterpart of one_hamiltonian_doc, with the same line order.
std::string one_pauli_doc(bool full)
{
    std::vector<const char *> lines = {
        "@brief Calculates the expectation value of specific terms in a Pauli operator.",
        "",
        "@details This function evaluates the expectation value for a subset of terms in a given Pauli operator,",
        "as specified by the indices provided. The computation can optionally include a noise model",
        "and is based on the number of shots specified.",
        "",
        "@param pauli_operator The Pauli operator containing the terms of interest.",
        "@param idx_s A vector of indices specifying which terms of the Pauli operator to evaluate."};
    if (full)
        lines.insert(lines.end(), {kTermShotsLine, kModelLine});
    lines.insert(lines.end(), {kThreadsLine, kPauliBackendLine, "",
                               "@return A double representing the combined expectation value of the specified Pauli "
                               "operator terms."});
    return lines_doc(lines);
}

} // namespace

// Unlike the gradient result classes, TarnResult has a default constructor, so Python can make an
// empty one.
void register_tarn_result_class(py::module_ &module)
{
    // cls is kept in a variable so the registrations can be separate statements. Their order
    // matters: pybind11 takes the first registered overload whose arguments fit, trying first
    // without implicit conversions.
    py::class_<Result> cls(module, "TarnResult");

    cls.def(py::init<>(),
            method_doc({"@brief Default constructor for the BrantleResult class.",
                        "@details This constructor initializes a new instance of the BrantleResult class. The "
                        "BrantleResult class is used to store and manage a collection of QCircuit objects generated "
                        "by a Brantle."})
                .c_str());

    // self.at(idxs) is wrapped in a new QCircuit returned by value, so Python owns a circuit
    // independent of this TarnResult.
    cls.def(
        "at", [](const Result &self, const Indices &idxs) { return QCircuit(self.at(idxs)); }, py::arg("idxs"),
        method_doc({"@brief Accesses a QCircuit object at a specified index.",
                    "@details This method retrieves a reference to the QCircuit object at the specified index, "
                    "which is determined by the provided vector of qubit indices. The vector should contain the "
                    "indices of the qubits that correspond to the desired QCircuit.",
                    "@param idxs the specified index",
                    "@return a reference to the QCircuit object at the specified index"})
            .c_str());

    // Bound directly rather than through run_released, so expval_at runs with the interpreter lock
    // held.
    cls.def("expval_at", &Result::expval_at, py::arg("idxs"),
            method_doc({"@brief Calculates the expectation value of a QCircuit object at a specified index.",
                        "@param idxs the specified index",
                        "@return the expectation value of a QCircuit object at a specified index."})
                .c_str());

    // All circuits: the values are stored in the object and returned as a list.
    cls.def(
        "expval_hamiltonian",
        [](Result &self, const Hamiltonian &hamiltonian, std::uint64_t shots, NoiseModel model,
           Integer used_threads, const std::string &backend) {
            // [&] captures the binding's parameters by reference, and run_released runs the lambda
            // before it returns, so those references stay valid. What the lambda reads are C++
            // values that pybind11 converted before the call.
            return run_released(nullptr, [&] {
                // model is the lambda's own by-value parameter, so moving it into the call leaves
                // the NoiseModel inside the Python object untouched.
                return self.expval_hamiltonian(hamiltonian, shots, std::move(model), used_threads.value, backend);
            });
        },
        py::arg("hamiltonian"), py::arg("shots"), py::arg("model"), py::arg("used_threads") = 4,
        py::arg("backend") = "CPU", all_hamiltonian_doc(true).c_str());
    // Overload choice, for example: expval_hamiltonian(H, 8) fails the full form, which has no
    // default for model, and lands here with used_threads 8. expval_hamiltonian(H, 100, m) fits
    // the full form first.
    cls.def(
        "expval_hamiltonian",
        [](Result &self, const Hamiltonian &hamiltonian, Integer used_threads, const std::string &backend) {
            return run_released(nullptr, [&] {
                return self.expval_hamiltonian(hamiltonian, 1, NoiseModel(), used_threads.value, backend);
            });
        },
        py::arg("hamiltonian"), py::arg("used_threads") = 4, py::arg("backend") = "CPU",
        all_hamiltonian_doc(false).c_str());
    // shots is std::uint64_t, so a negative count fails to convert. The call then tries the later
    // overloads and ends in TypeError when none fits.
    cls.def(
        "expval_pauli_operator",
        [](Result &self, const PauliOperator &pauli_operator, std::uint64_t shots, NoiseModel model,
           Integer used_threads, const std::string &backend) {
            return run_released(nullptr, [&] {
                return self.expval_pauli_operator(pauli_operator, shots, std::move(model), used_threads.value, backend);
            });
        },
        py::arg("pauli_operator"), py::arg("shots"), py::arg("model"), py::arg("used_threads") = 4,
        py::arg("backend") = "CPU", all_pauli_doc(true).c_str());
    // Same fixed shots 1 and default NoiseModel() as the short Hamiltonian form, so
    // expval_pauli_operator(P) runs with 4 threads on "CPU".
    cls.def(
        "expval_pauli_operator",
        [](Result &self, const PauliOperator &pauli_operator, Integer used_threads,
           const std::string &backend) {
            return run_released(nullptr, [&] {
                return self.expval_pauli_operator(pauli_operator, 1, NoiseModel(), used_threads.value, backend);
            });
        },
        py::arg("pauli_operator"), py::arg("used_threads") = 4, py::arg("backend") = "CPU",
        all_pauli_doc(false).c_str());

    // One circuit at a multi-index: nothing is stored.
    cls.def(
        "expval_hamiltonian",
        [](const Result &self, const Hamiltonian &hamiltonian, const Indices &idx_s, std::uint64_t shots,
           NoiseModel model, Integer used_threads, const std::string &backend) {
            // Taking self as const calls Result's const member, the one that leaves the stored
            // values alone. idx_s is a std::vector already converted from the Python sequence, so
            // the released run reads no Python object for it.
            return run_released(nullptr, [&] {
                return self.expval_hamiltonian(hamiltonian, idx_s, shots, std::move(model), used_threads.value,
                                               backend);
            });
        },
        py::arg("hamiltonian"), py::arg("idx_s"), py::arg("shots"), py::arg("model"), py::arg("used_threads") = 4,
        py::arg("backend") = "CPU", one_hamiltonian_doc(true).c_str());
    // expval_hamiltonian(H, [0, 1]) reaches this form. Both all-circuit forms refuse it: the full
    // one lacks shots and model, and the short one's Integer thread count does not take a list.
    // The full one-circuit form also lacks shots and model.
    cls.def(
        "expval_hamiltonian",
        [](const Result &self, const Hamiltonian &hamiltonian, const Indices &idx_s, Integer used_threads,
           const std::string &backend) {
            return run_released(nullptr, [&] {
                return self.expval_hamiltonian(hamiltonian, idx_s, 1, NoiseModel(), used_threads.value, backend);
            });
        },
        py::arg("hamiltonian"), py::arg("idx_s"), py::arg("used_threads") = 4, py::arg("backend") = "CPU",
        one_hamiltonian_doc(false).c_str());
    // expval_pauli_operator(P, [0], 100, m) reaches here, because [0] converts neither to the
    // shots of the full all-circuit form nor to the Integer thread count of the short one.
    cls.def(
        "expval_pauli_operator",
        [](const Result &self, const PauliOperator &pauli_operator, const Indices &idx_s, std::uint64_t shots,
           NoiseModel model, Integer used_threads, const std::string &backend) {
            return run_released(nullptr, [&] {
                return self.expval_pauli_operator(pauli_operator, idx_s, shots, std::move(model), used_threads.value,
                                                  backend);
            });
        },
        py::arg("pauli_operator"), py::arg("idx_s"), py::arg("shots"), py::arg("model"),
        py::arg("used_threads") = 4, py::arg("backend") = "CPU", one_pauli_doc(true).c_str());
    // Fixes shots 1 and a default NoiseModel(), like the short Hamiltonian form at a multi-index,
    // so only idx_s, the thread count and the backend vary.
    cls.def(
        "expval_pauli_operator",
        [](const Result &self, const PauliOperator &pauli_operator, const Indices &idx_s,
           Integer used_threads, const std::string &backend) {
            return run_released(nullptr, [&] {
                return self.expval_pauli_operator(pauli_operator, idx_s, 1, NoiseModel(), used_threads.value, backend);
            });
        },
        py::arg("pauli_operator"), py::arg("idx_s"), py::arg("used_threads") = 4, py::arg("backend") = "CPU",
        one_pauli_doc(false).c_str());
}

} // namespace Hexlume::Python
