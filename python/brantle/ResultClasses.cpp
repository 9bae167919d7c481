// brantle.ResGradients, ResNGradients, DiffMethod, ResGradientsAndExpectation
// and ResNResGradientsAndExpectation: what the gradient methods of Brantle
// return, and the method they take. None of the result classes has a
// constructor; they come into being only as return values.
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "Core/Variational/BrantleResult.h"
#include "brantle/BrantleBindings.h"

namespace py = pybind11;

namespace Hexlume::Python {

namespace {

using Gradients = BrantleResult::ResGradients;
using GradientsAndExpectation = BrantleResult::ResGradientsAndExpectation;
using GradientsN = BrantleResult::ResN<Gradients>;
using GradientsAndExpectationN = BrantleResult::ResN<GradientsAndExpectation>;
using Indices = std::vector<std::uint64_t>;

/// Value number idx of the value vector, bounds-checked; the dims are not read.
double value_at(const Gradients &self, std::uint64_t idx)
{
    // Bound as a const reference, which keeps either a returned reference or a returned temporary
    // alive for the rest of the function, so the check and the read below see the same vector.
    const std::vector<double> &values = self.values();
    // Valid indices run from 0 to size-1: with 3 values, idx 2 returns the last one and idx 3
    // throws, and an empty vector makes every idx throw. pybind11 translates std::out_of_range
    // into a Python IndexError.
    if (idx >= values.size())
        throw std::out_of_range("invalid vector subscript");
    // Reached only after the check, so the unchecked subscript stays inside the vector.
    return values[idx];
}

// The brief and return lines are shared by both at overloads of ResGradients and of
// ResGradientsAndExpectation, so those four docs stay alike.
const char *const at_brief = "@brief Get a gradient value";
// Details for the overload that takes a multi-index list, with one entry per dimension of a
// placeholder parameter.
const char *const at_idx_s_details =
    "@details If a mutable parameter is placeholder-ed using tarn.Param([idx_dim0, idx_dim1, ..., idx_dimn]), the "
    "corresponding gradient value can be obtained using at([idx_dim0, idx_dim1, ..., idx_dimn]).";
// Details for the overload that takes one flat position i into the parameter array.
const char *const at_idx_details =
    "@details If an array [val_0, val_1, ..., val_n] is passed as the parameter values to generate a quantum "
    "circuit, the gradient value corresponding to the parameter value val_i can be obtained using at(i).";
const char *const at_return = "@return A gradient value";

// Each doc is built anew on every call. The empty string between the brief and the details is its
// own element of the list passed to method_doc.
std::string at_idx_s_doc()
{
    return method_doc({at_brief, "", at_idx_s_details,
                       "@param idx_s It should be input like [idx_dim0, idx_dim1, ..., idx_dimn]", at_return});
}

// Uses the same brief and return as the multi-index doc, with the flat-index details and param
// line.
std::string at_idx_doc()
{
    return method_doc({at_brief, "", at_idx_details, "@param idx_s It's i", at_return});
}

// Shared by the gradients method of ResGradients and the one of ResGradientsAndExpectation.
std::string gradients_doc()
{
    return method_doc(
        {"@brief Get all gradient values", "",
         "@details If an array [val_0, val_1, ..., val_n] is passed as the parameter values to generate the quantum "
         "circuit, the corresponding gradient values will be returned in the form [gradient_0, gradient_1, ..., "
         "gradient_n], where the gradient value gradient_i corresponds to the parameter value val_i.",
         "@return Returns a list where each element is a gradient value."});
}

} // namespace

// Each doc string here is a temporary std::string that lives until the end of the whole chained
// expression, which spans every .def call that reads its c_str().
void register_res_gradients_class(py::module_ &module)
{
    // pybind11 tries the two at overloads in registration order and takes the first whose
    // arguments fit. at([1, 0]) converts to Indices and goes to self.at, while at(2) cannot be a
    // list and reaches the Integer overload, which checks bounds through value_at.
    py::class_<Gradients>(module, "ResGradients",
                          "A class dedicated to managing gradient values. A variational quantum circuit ansatz uses a "
                          "set of parameters to generate a quantum circuit, which yields an expectation value under a "
                          "given Hamiltonian. These gradient values correspond to this set of parameter values, the "
                          "ansatz, and the Hamiltonian.")
        .def(
            "at", [](const Gradients &self, const Indices &idx_s) { return self.at(idx_s); }, py::arg("idx_s"),
            at_idx_s_doc().c_str())
        .def(
            "at", [](const Gradients &self, Integer idx) { return value_at(self, idx.value); }, py::arg("idx"),
            at_idx_doc().c_str())
        .def("gradients", &Gradients::gradients, gradients_doc().c_str())
        .def("__str__", [](const Gradients &self) { return self.to_string(true); })
        .def("__len__", &Gradients::size,
             method_doc({"@brief If an array [val_0, val_1, ..., val_n] is passed in as parameter values to generate "
                         "a quantum circuit, the size of this array will be returned, and this size is equal to the "
                         "number of gradient values."})
                 .c_str());
}

// __len__ is the number N of groups. at(idx) wraps group idx in a Gradients returned by value, so
// Python owns an object of its own that outlives the ResNGradients.
void register_resn_gradients_class(py::module_ &module)
{
    // Unlike ResGradients, this at takes a plain std::uint64_t rather than an Integer and has a
    // single overload, so a list or a negative int matches nothing and pybind11 raises TypeError.
    py::class_<GradientsN>(module, "ResNGradients",
                           "A class dedicated to managing gradient values. A variational quantum circuit ansatz uses "
                           "N groups of parameters to generate N quantum circuits, which yield N expectation values "
                           "under a single Hamiltonian. These gradient values consist of N groups, corresponding to "
                           "the N groups of parameter values, the ansatz, and the Hamiltonian.")
        .def("__str__", &GradientsN::to_string)
        .def("__len__", &GradientsN::size,
             method_doc({"@brief return the total of gradient groups, which equal N"}).c_str())
        .def(
            "at", [](const GradientsN &self, std::uint64_t idx) { return Gradients(self.at(idx)); }, py::arg("idx"),
            method_doc({"@brief Pass in N sets of parameters to generate N quantum circuits and their corresponding N "
                        "sets of gradient values. The at(idx) method is used to retrieve all gradient values "
                        "corresponding to the idx-th set of parameters, with the result returned as a ResGradients "
                        "object."})
                .c_str())
        .def("data", &GradientsN::data,
             method_doc({"@brief The internal data storing gradient values is returned as a combination of built-in "
                         "types. It returns a list where each element is a list that stores a set of gradients. This "
                         "set of gradients corresponds to a specific set of parameters."})
                 .c_str());
}

// DiffMethod holds the one value ADJOINT_DIFF. export_values also places it on the module itself,
// so it is reachable both as DiffMethod.ADJOINT_DIFF and as ADJOINT_DIFF.
void register_diff_method(py::module_ &module)
{
    py::enum_<DiffMethod>(module, "DiffMethod")
        .value("ADJOINT_DIFF", ADJOINT_DIFF,
               "Please refer to the reference paper 'Efficient calculation of gradients in classical simulations of "
               "variational quantum algorithms, '")
        .export_values();
}

// The expectation value comes from expectation_val and from the first item of data's tuple. The
// gradients come through the same two at overloads and gradients doc as ResGradients. value_at
// takes self as a Gradients, so the flat at has the same bounds check and IndexError.
void register_res_gradients_and_expectation_class(py::module_ &module)
{
    py::class_<GradientsAndExpectation>(
        module, "ResGradientsAndExpectation",
        "A class dedicated to managing gradient values and expectation values. A variational quantum circuit ansatz "
        "uses a set of parameters to generate a quantum circuit, which yields an expectation value under a "
        "Hamiltonian. These gradient values and expectation values correspond to this set of parameter values, the "
        "ansatz, and the Hamiltonian.")
        .def("__str__", [](const GradientsAndExpectation &self) { return self.to_string(true); })
        .def("data", &GradientsAndExpectation::data,
             method_doc({"@brief Get internal data",
                         "@details All gradient values and the expectation value are returned as a combination of "
                         "fundamental data types. The first element of the tuple corresponds to the expectation "
                         "value, and the second element is a list containing all the gradient values."})
                 .c_str())
        .def("expectation_val", &GradientsAndExpectation::expectation_val,
             method_doc({"@brief expectation value", "@return Returns a expectation value."}).c_str())
        .def(
            "gradients", [](const GradientsAndExpectation &self) { return self.gradients(); },
            gradients_doc().c_str())
        .def(
            "at", [](const GradientsAndExpectation &self, const Indices &idx_s) { return self.at(idx_s); },
            py::arg("idx_s"), at_idx_s_doc().c_str())
        .def(
            "at", [](const GradientsAndExpectation &self, Integer idx) { return value_at(self, idx.value); },
            py::arg("idx"), at_idx_doc().c_str());
}

// at(idx) builds a new GradientsAndExpectation from group idx and returns it by value, so the
// Python object does not depend on the batch staying alive. __len__ gives N.
void register_resn_gradients_and_expectation_class(py::module_ &module)
{
    // The Python name differs from the C++ alias GradientsAndExpectationN, and scripts must use it
    // exactly as spelled here.
    py::class_<GradientsAndExpectationN>(
        module, "ResNResGradientsAndExpectation",
        "A class dedicated to managing gradient values and expectation values. A variational quantum circuit ansatz "
        "uses N groups of parameters to generate N quantum circuits. These N quantum circuits yield N expectation "
        "values under a single Hamiltonian. There are a total of N groups of gradient values and N expectation "
        "values, corresponding to these N groups of parameter values, the ansatz, and the Hamiltonian.")
        .def(
            "at",
            [](const GradientsAndExpectationN &self, std::uint64_t idx) {
                return GradientsAndExpectation(self.at(idx));
            },
            py::arg("idx"),
            method_doc({"@brief Pass in N sets of parameters to generate N quantum circuits and their corresponding N "
                        "sets of gradient values. The at(idx) method is used to retrieve all gradient values "
                        "corresponding to the idx-th set of parameters, with the result returned as a "
                        "ResGradientsAndExpectation object."},
                       13)
                .c_str())
        .def("__str__", &GradientsAndExpectationN::to_string)
        .def("__len__", &GradientsAndExpectationN::size,
             method_doc({"@brief return the total of gradient and expectation groups, which equal N"}).c_str())
        .def("data", &GradientsAndExpectationN::data,
             method_doc({"@brief The internal data storing gradient values is returned as a combination of built-in "
                         "types. A list is returned, where each element of the list is a tuple. The first element of "
                         "the tuple corresponds to a gradient value, and the second element is a list that stores a "
                         "set of gradients. This tuple corresponds to a set of parameters."})
                 .c_str());
}

} // namespace Hexlume::Python
