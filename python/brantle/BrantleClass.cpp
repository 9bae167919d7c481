// brantle.Brantle: the user's handle on one VariationalQuantumCircuit.
//
// Methods returning the circuit itself (`<<`, append) hand back a new object
// holding a copy, which shares the Parameter and the template with the
// receiver. The copy is made here: returning the reference, even under the
// copy policy, would give back the receiver's own Python object.
//
// Every method holds the mutex of the circuit's Parameter (shared by its
// copies); evaluation and the gradient methods run with the interpreter lock
// released and stop on a signal whose handler raises.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>

#include "Core/QuantumCircuit/QCircuit.h"
#include "Core/QuantumMachine/PauliOperator.h"
#include "Core/QuantumCircuit/QuantumGate/QGate.h"
#include "Core/Variational/BrantleResult.h"
#include "Core/Variational/ParamExpression.h"
#include "Core/Variational/VariationalQuantumCircuit.h"
#include "Core/Variational/VariationalQuantumGate.h"
#include "brantle/BrantleBindings.h"
#include "brantle/ParamValues.h"
#include "brantle/ReleasedCall.h"

namespace py = pybind11;

namespace pybind11::detail {

/// A placeholder pair from any sequence of two ParamExpression objects. pybind11
/// reads a pair's items into references to the objects without holding them, so
/// those of a sequence that builds its items as they are read would be freed
/// before they are copied: the pair is read into a tuple that the caster holds.
template <>
struct type_caster<std::pair<Hexlume::TarnParamSystem::ParamExpression, Hexlume::TarnParamSystem::ParamExpression>>
    : tuple_caster<std::pair, Hexlume::TarnParamSystem::ParamExpression, Hexlume::TarnParamSystem::ParamExpression> {
    // Called for each argument that pybind11 tries to read as a placeholder pair. `convert` is
    // passed unchanged to the tuple loader, which applies it to each of the two items.
    bool load(handle src, bool convert)
    {
        // Anything that fails pybind11's sequence check is refused before any item is read, so
        // this overload fails to match and pybind11 moves on.
        if (!isinstance<sequence>(src))
            return false;
        // The items are read once and stored in `held`, which lives as long as this caster.
        // ParamExpression objects that the source builds on each read therefore stay alive until
        // the pair is copied into the call's argument.
        held = Hexlume::Python::held_items(src);
        // The inherited loader reads from the stored tuple rather than from the source, so it sees
        // the same item objects that `held` keeps alive.
        return tuple_caster::load(held, convert);
    }

    // Owner of the items that load read; a later load replaces it, which may release the earlier
    // items.
    object held;
};

} // namespace pybind11::detail

namespace Hexlume::Python {

namespace {

using TarnParamSystem::ParamExpression;
using Circuit = VariationalQuantumCircuit;
using Indices = std::vector<std::uint64_t>;

// Every copy of a circuit shares one Parameter. Locking this mutex therefore excludes all methods
// of the receiver and of every copy made from it by `<<` or append.
ForkSafeMutex &mutex_of(const Circuit &circuit) { return circuit.parameter()->mutex(); }

/// A shape as Python writes it: (), (3,), (2, 3).
std::string shape_text(const Indices &dims)
{
    // Example: {} gives "()", {3} gives "(3,)" and {2, 3} gives "(2, 3)". The loop writes the
    // separator before every entry after the first.
    std::string text = "(";
    for (std::size_t i = 0; i < dims.size(); ++i)
        text += (i ? ", " : "") + std::to_string(dims[i]);
    // Only a one-entry shape takes the trailing comma, matching how Python prints a one-element
    // tuple.
    return text + (dims.size() == 1 ? ",)" : ")");
}

/// A params array with fewer dims than the parameter (a scalar for a
/// one-element parameter) is refused with the IndexError "invalid vector
/// subscript" it has always raised; its cause, a ValueError, says which shape
/// was expected.
void refuse_short_params_shape(const Circuit &self, const Indices &shape)
{
    Indices dims;
    {
        // The lock is held only inside this block. The error path below runs without it, and
        // __call__ later hands the same mutex to run_released.
        ObjectLock lock(mutex_of(self));
        dims = self.parameter()->get_dims();
    }
    // A shape with at least as many dims as the parameter passes here, and its trailing dims are
    // not compared. Example: a parameter with dims (2, 3) refuses a (3,) array and a scalar () but
    // lets a (5, 2, 3) array through.
    if (shape.size() >= dims.size())
        return;
    // The ValueError is left pending rather than thrown, so the C++ exception below, which
    // pybind11 turns into an IndexError, carries it.
    PyErr_SetString(PyExc_ValueError, ("Brantle.__call__ : the params array has shape " + shape_text(shape) +
                                       ", but the parameter has dims " + shape_text(dims) +
                                       ": the array must end with these dims, any batch dims before them.")
                                          .c_str());
    // Raised with the pending error as its cause.
    throw std::out_of_range("invalid vector subscript");
}

/// The index checks of Param with indices, in their order; the label is checked
/// afterwards by the labelled form alone.
void check_param_indices(const Circuit &circuit, const Indices &idxs)
{
    // An empty list is refused before the size comparison, so it gets this message even for a
    // parameter without dims.
    if (idxs.empty())
        throw std::runtime_error("Error. Brantle.Param : idxs shouldn't be without data.");
    // Read through the circuit, under the lock that every caller of this check holds.
    const Indices dims = circuit.get_Param_dims();
    // Each index addresses one dim. An index list shorter or longer than the dims is refused as a
    // whole before any index is compared.
    if (idxs.size() != dims.size())
        throw std::runtime_error("Error. Brantle.Param : the dims of idxs should be same with the parameter.");
    for (std::size_t i = 0; i < idxs.size(); ++i) {
        // Indices are unsigned, so only the upper bound needs a check. Example: dims (2, 3) and
        // idxs (1, 3) pass position 0 and fail at position 1, since 3 >= 3, giving the message
        // with n = "1".
        if (idxs[i] >= dims[i]) {
            const std::string n = std::to_string(i);
            throw std::runtime_error("Error. Brantle.Param : the " + n + "th idx out of the range of the parameter's " +
                                     n + "th dim .Please check.");
        }
    }
}

// Messages and warnings of the gradient methods, one pair per method name; both overloads of a
// method share its pair.
constexpr const char *gradients_count_text =
    "Brantle.get_gradients : total of params should be same with total of parameter which self used.";
constexpr const char *gradients_and_expectation_count_text =
    "Brantle.get_gradients_and_expectation : total of params should be same with total of parameter which self "
    "used.";
// The two literals are joined with no line break, so the warning is one line with a run of blanks
// inside it.
constexpr const char *gradients_warning_text =
    "Brantle.get_gradients : The input parameter A is not a one-dimensional array."
    "                         The elements of A will be processed in row-major order.";
constexpr const char *gradients_and_expectation_warning_text =
    "Brantle.get_gradients_and_expectation : The input parameter A is not a one-dimensional array."
    "                         The elements of A will be processed in row-major order.";

/// The checks of the gradient methods, in their order: the element count must
/// be group_total times the circuit's parameter total (an overflowing product
/// fails), then arrays of two or more dimensions are warned about; then every
/// value must be finite.
void check_gradient_params(const Circuit &circuit, const ParamArray &params, std::uint64_t group_total,
                           const char *count_text, const char *warning_text, const char *who)
{
    // The number of mutable parameters that one group needs; the array must hold group_total such
    // groups.
    const std::uint64_t n = circuit.mutable_parameter_total();
    std::uint64_t expected = 0;
    // __builtin_mul_overflow returns true when the product does not fit in 64 bits, and that case
    // is refused with the count message like a plain mismatch. Example: group_total 2 and n 3 give
    // expected 6, so a (2, 3) or (6,) array passes and a (5,) array is refused. With group_total
    // 0, only an empty array passes.
    const bool overflow = __builtin_mul_overflow(group_total, n, &expected);
    if (overflow || static_cast<std::uint64_t>(params.size()) != expected)
        throw std::runtime_error(count_text);
    // Reached only after the count passes. The warning goes through Python's warnings module and
    // does not stop the call, which reads the array in row-major order.
    if (params.ndim() >= 2)
        py::module_::import("warnings").attr("warn")(warning_text);
    // The finiteness check comes last, so a wrongly sized array reports its count before any
    // non-finite value.
    require_finite_params(params, who);
}

} // namespace

// Called by init_brantle_module. pybind11 tries the overloads of one name in the order they are
// defined below.
void register_brantle_class(py::module_ &module)
{
    py::class_<Circuit> cls(module, "Brantle");

    // The only constructor; pre_split is True when the caller leaves it out.
    cls.def(py::init<bool>(), py::arg("pre_split") = true,
            method_doc({"@brief Constructs a new instance of the VariationalQuantumCircuit class.", "",
                        "@details This constructor initializes a new empty instance of the VariationalQuantumCircuit "
                        "class, ready for further configuration and use."})
                .c_str());

    // Overloads of `<<` for a fixed gate, a fixed circuit and a variational gate, tried in that
    // order; the argument's type selects one.
    cls.def(
        "__lshift__", [](Circuit &self, const QGate &gate) {
            ObjectLock lock(mutex_of(self));
            // `self << gate` changes the receiver and returns it. The copy is built while the lock
            // is held, so no other call on the shared Parameter runs during it.
            return Circuit(self << gate);
        },
        py::arg("qgate"),
        method_doc({"@brief Inserts a quantum gate into the variational quantum circuit.",
                    "@details This operator overload allows for the insertion of quantum gates into the variational "
                    "quantum circuit using the stream insertion operator (`<<`). The quantum ",
                    "@param qgate the quantum gate will be inserted to the variational quantum circuit,the qgate is "
                    "with fixed params or without pparams gate to be inserted is specified as the parameter `qgate`."})
            .c_str());
    cls.def(
        "__lshift__", [](Circuit &self, const QCircuit &circuit) {
            ObjectLock lock(mutex_of(self));
            // Same pattern as the gate overload: the receiver gains the circuit, and Python gets a
            // new Brantle that shares the receiver's Parameter.
            return Circuit(self << circuit);
        },
        py::arg("qcircuit"),
        method_doc({"@brief Inserts a quantum circuit into the variational quantum circuit.",
                    "@details This operator overload allows for the insertion of a complete quantum circuit into the "
                    "variational quantum circuit using the stream insertion operator (`<<`). The quantum circuit to "
                    "be inserted is specified as the parameter `qcircuit`",
                    "@param qcircuit the quantum qcircuit will be inserted to the variational quantum circuit,its "
                    "gates are with fixed params or without params gate to be inserted."})
            .c_str());
    cls.def(
        "__lshift__", [](Circuit &self, const VariationalQuantumGate &gate) {
            ObjectLock lock(mutex_of(self));
            // Same pattern again for a variational gate, whose parameter expressions refer to the
            // shared Parameter.
            return Circuit(self << gate);
        },
        py::arg("vqgate"),
        method_doc({"@brief Inserts a variational quantum gate into the variational quantum circuit.",
                    "@details This operator overload allows for the insertion of a variational quantum gate into the "
                    "variational quantum circuit using the stream insertion operator (`<<`). The variational "
                    "quantum gate to be inserted is specified as the parameter `vqgate`.",
                    "@param vqgate a variational quantum gate object"})
            .c_str());

    // The array is used in place when it is float64 and C-contiguous, else
    // converted; operator() splits its shape into batch and parameter dims.
    cls.def(
        "__call__",
        [](Circuit &self, const ParamValues &values) {
            // A reference into `values`, which outlives the lambda body, so the array stays valid
            // for the whole call.
            const ParamArray &params = values.array;
            // Finite values are required first, before the shape is examined or any lock is taken.
            require_finite_params(params, "Brantle.__call__");
            Indices shape;
            // The NumPy shape is copied into unsigned 64-bit dims, the form that operator() and
            // shape_text take.
            for (py::ssize_t i = 0; i < params.ndim(); ++i)
                shape.push_back(static_cast<std::uint64_t>(params.shape(i)));
            // Throws for an array with fewer dims than the parameter; otherwise it returns with
            // the mutex unlocked.
            refuse_short_params_shape(self, shape);
            // Unlike the gradient methods, this passes the mutex itself rather than a lock already
            // held, so run_released takes it. The data pointer and shape refer to the array that
            // `values` holds.
            return run_released(&mutex_of(self), [&] { return self(params.data(), shape); });
        },
        py::arg("params"),
        method_doc({"@brief Applies parameter values to the variational quantum circuit and evaluates it.",
                    "@details This method applies the provided parameter values (`data`) to the variational "
                    "quantum circuit, considering the specified dimension sizes (`dim_size_s`). operator (`<<`). "
                    "The variational quantum gate to be inserted is specified as the parameter `vqgate`.It then "
                    "evaluates the circuit and returns the result as a `BrantleResult` object.",
                    "@param params a numpy.ndarray object with all params to generate QCircuit objects"})
            .c_str());

    cls.def(
        "append",
        [](Circuit &self, const Circuit &sub, const Circuit::PlaceholderPairs &pairs) {
            // Both circuits' mutexes are held while the sub-circuit's gates are re-mapped into the
            // receiver.
            ObjectLock lock(mutex_of(self), mutex_of(sub));
            // append, like `<<`, returns the receiver; the copy here gives Python a new Brantle
            // instead of its own object back.
            return Circuit(self.append(sub, pairs));
        },
        py::arg("sub_tarn"), py::arg("placeholder_map"),
        method_doc({"@brief Appends a sub-Brantle to the current Brantle with a placeholder map.", "",
                    "@details This method appends the given sub_tarn to the current Brantle instance. The "
                    "placeholder_map",
                    "is used to map parameters in the sub_tarn to the parameters in the current Brantle.", "",
                    "Add all quantum gates in a Brantle object subtarn to a Brantle object self. The addition "
                    "process only re-maps and sets the placeholder.",
                    "If the variable parameter of a quantum gate is in the form of an expression, during the "
                    "addition process, it still retains its expression form, but the placeholder that constitutes "
                    "the expression changes from a placeholder of subtarn to a placeholder of self. When self "
                    "updates the value of the placeholder, subtarn is not affected.",
                    "", "@param self The current Brantle instance.", "@param sub_tarn The sub-Brantle to be appended.",
                    "@param placeholder_map A list of tuples where each tuple contains two ParamExpression objects.",
                    "                    The first element is the parameter from the sub_tarn, and the second",
                    "                    element is the corresponding parameter in the current Brantle.",
                    "@return The current Brantle instance with the sub_tarn appended."})
            .c_str());

    // Lines shared by both get_gradients overloads; each overload appends its own parameter and
    // return lines.
    const char *const gradients_lines[] = {
        "@brief Retrieve the gradients of the expectation value with respect to the parameters.",
        "",
        "@details This function computes the gradients of the expectation value of a given Hamiltonian",
        "with respect to the specified parameters using the specified differentiation method.",
        "",
        "@param params An array of parameter values.",
        "@param observable The Hamiltonian for which the expectation value gradients are computed.",
    };
    const char *const diff_method_line = "@param diff_method The differentiation method to use for computing gradients.";
    const char *const group_total_line = "@param param_group_total The total number of parameter groups.";
    // The form without param_group_total checks the array against one group; pybind11 tells the
    // two forms apart by their arguments.
    cls.def(
        "get_gradients",
        [](Circuit &self, const ParamValues &values, const Hamiltonian &observable, DiffMethod diff_method) {
            const ParamArray &params = values.array;
            // The lock is taken before the checks and moved into run_released. The parameter total
            // that the count was checked against cannot change before the computation reads the
            // array.
            ObjectLock lock(mutex_of(self));
            check_gradient_params(self, params, 1, gradients_count_text, gradients_warning_text,
                                  "Brantle.get_gradients");
            return run_released(std::move(lock), [&] {
                // The pointer and element count go through together; the check above has made the
                // count equal to the parameter total.
                return self.get_gradients(params.data(), static_cast<std::size_t>(params.size()), observable,
                                          diff_method);
            });
        },
        py::arg("params"), py::arg("observable"), py::arg("diff_method"),
        method_doc({gradients_lines[0], gradients_lines[1], gradients_lines[2], gradients_lines[3],
                    gradients_lines[4], gradients_lines[5], gradients_lines[6], diff_method_line,
                    "@return A ResGradients object containing the computed gradients."})
            .c_str());
    // The grouped form: the array must hold param_group_total groups of the parameter total, with
    // an overflowing product refused.
    cls.def(
        "get_gradients",
        [](Circuit &self, const ParamValues &values, const Hamiltonian &observable, std::uint64_t param_group_total,
           DiffMethod diff_method) {
            const ParamArray &params = values.array;
            ObjectLock lock(mutex_of(self));
            check_gradient_params(self, params, param_group_total, gradients_count_text, gradients_warning_text,
                                  "Brantle.get_gradients");
            return run_released(std::move(lock), [&] {
                // param_group_total is passed on unchanged once the count test has accepted it.
                return self.get_gradients(params.data(), static_cast<std::size_t>(params.size()), observable,
                                          param_group_total, diff_method);
            });
        },
        py::arg("params"), py::arg("observable"), py::arg("param_group_total"), py::arg("diff_method"),
        method_doc({gradients_lines[0], gradients_lines[1], gradients_lines[2], gradients_lines[3],
                    gradients_lines[4], gradients_lines[5], gradients_lines[6], group_total_line, diff_method_line,
                    "@return A ResNGradients object containing the computed gradients."})
            .c_str());

    // Text parts shared by both get_gradients_and_expectation overloads.
    const char *const with_expectation_brief = "@brief Retrieve the gradients of the expectation value and the "
                                               "expectation value itself with respect to the parameters.";
    const char *const with_expectation_details_tail = "of a given Hamiltonian with respect to the specified "
                                                      "parameters using the specified differentiation method.";
    const char *const with_expectation_observable =
        "@param observable The Hamiltonian for which the expectation value and its gradients are computed.";
    // Same lock, check and release order as get_gradients, with this method's own messages.
    cls.def(
        "get_gradients_and_expectation",
        [](Circuit &self, const ParamValues &values, const Hamiltonian &observable, DiffMethod diff_method) {
            const ParamArray &params = values.array;
            ObjectLock lock(mutex_of(self));
            check_gradient_params(self, params, 1, gradients_and_expectation_count_text,
                                  gradients_and_expectation_warning_text, "Brantle.get_gradients_and_expectation");
            return run_released(std::move(lock), [&] {
                return self.get_gradients_and_expectation(params.data(), static_cast<std::size_t>(params.size()),
                                                          observable, diff_method);
            });
        },
        py::arg("params"), py::arg("observable"), py::arg("diff_method"),
        method_doc({with_expectation_brief, "",
                    "@details this function computes both the gradients of the expectation value and the "
                    "expectation value",
                    with_expectation_details_tail, "", "@param params An array of parameter values.",
                    with_expectation_observable, diff_method_line,
                    "@return A ResGradientsAndExpectation object containing the computed gradients and expectation "
                    "value."})
            .c_str());
    // Grouped form, matching the grouped get_gradients in its checks and locking.
    cls.def(
        "get_gradients_and_expectation",
        [](Circuit &self, const ParamValues &values, const Hamiltonian &observable, std::uint64_t param_group_total,
           DiffMethod diff_method) {
            const ParamArray &params = values.array;
            ObjectLock lock(mutex_of(self));
            check_gradient_params(self, params, param_group_total, gradients_and_expectation_count_text,
                                  gradients_and_expectation_warning_text, "Brantle.get_gradients_and_expectation");
            return run_released(std::move(lock), [&] {
                return self.get_gradients_and_expectation(params.data(), static_cast<std::size_t>(params.size()),
                                                          observable, param_group_total, diff_method);
            });
        },
        py::arg("params"), py::arg("observable"), py::arg("param_group_total"), py::arg("diff_method"),
        method_doc({with_expectation_brief, "",
                    "@details This function computes both the gradients of the expectation value and the "
                    "expectation value",
                    with_expectation_details_tail, "", "@param params An array of parameter values.",
                    with_expectation_observable, group_total_line, diff_method_line,
                    "@return A ResNResGradientsAndExpectation object containing the computed gradients and "
                    "expectation value."})
            .c_str());

    // The read-only methods below still take the shared mutex, because copies of the circuit may
    // change the Parameter while another call runs with the interpreter lock released.
    cls.def(
        "display_ansatz",
        [](const Circuit &self) {
            ObjectLock lock(mutex_of(self));
            return self.display_ansatz();
        },
            method_doc({"@brief Displays the structure of the ansatz (variational quantum circuit).",
                        "@details This method prints or otherwise displays the structure and components of the "
                        "variational quantum circuit (ansatz) to the user."})
                .c_str());

    // The lambda returns the dims by value, so pybind11 converts them to Python after the lock has
    // gone.
    cls.def(
        "get_Param_dims",
        [](const Circuit &self) {
            ObjectLock lock(mutex_of(self));
            return self.get_Param_dims();
        },
            method_doc({"@brief Retrieves the dimension information of the `Param` object.",
                        "@return returns a vector of size_t values representing the dimension sizes associated with "
                        "the `Param` object."})
                .c_str());

    // The labelled form is defined first. A call with one argument does not match it and falls
    // through to the next overload.
    cls.def(
        "set_Param",
        [](Circuit &self, const Indices &dims, const std::vector<std::string> &labels) {
            ObjectLock lock(mutex_of(self));
            self.set_Param(dims, labels);
        },
        py::arg("dim_size_s"), py::arg("dim_label_s"),
        method_doc({"@brief Sets the dimension sizes and labels for the `Param` object.",
                    "@details This method allows the user to specify both the dimension sizes and corresponding "
                    "labels for the `Param` object.",
                    "@param dim_size_s a vector with dim's sizes", "@param dim_label_s a vector with dim's labels"})
            .c_str());
    cls.def(
        "set_Param",
        [](Circuit &self, const Indices &dims) {
            ObjectLock lock(mutex_of(self));
            self.set_Param(dims);
        },
        py::arg("dim_size_s"),
        method_doc({"@brief Sets the dimension sizes for the `Param` object.",
                    "@details This method allows the user to specify the dimension sizes for the `Param` object "
                    "using a vector of size_t values.",
                    "@param dim_size_s a vector with dim's sizes"})
            .c_str());

    // Documentation parts shared by the two index forms of Param; the label form reuses
    // param_label and param_return.
    constexpr const char *param_brief = "@brief Retrieves the multi-dimensional array indices and associates a label "
                                        "with the corresponding parameter.";
    constexpr const char *param_details =
        "@details This method takes a vector of indices (`idxs`) specifying a position in a multi-dimensional "
        "array, along with a label string (`element_label`) to identify the parameter at that position.It returns "
        "the provided indices and internally associates the label with the corresponding parameter.";
    constexpr const char *param_idxs = "@param idxs a vector of indices specifying a position in a multi-dimensional "
                                       "array";
    // emement_label is the keyword name that the bindings declare, so Python callers must spell it
    // this way.
    constexpr const char *param_label = "@param emement_label a label string to identify the parameter ";
    constexpr const char *param_return = "@return th position in the multi-dimensional array";
    // The labelled form runs the index checks first and then refuses an empty label, so bad
    // indices are reported before an empty label.
    cls.def(
        "Param",
        [](Circuit &self, const Indices &idxs, const std::string &label) {
            ObjectLock lock(mutex_of(self));
            check_param_indices(self, idxs);
            if (label.empty())
                throw std::runtime_error(
                    "Error. Brantle.Param : Can't set '' as label to a data element in the parameter");
            return self.Param(idxs, label);
        },
        py::arg("idxs"), py::arg("emement_label"),
        method_doc({param_brief, param_details, param_idxs, param_label, param_return}).c_str());
    // Index-only form: the same index checks, with no label.
    cls.def(
        "Param",
        [](const Circuit &self, const Indices &idxs) {
            ObjectLock lock(mutex_of(self));
            check_param_indices(self, idxs);
            return self.Param(idxs);
        },
        py::arg("idxs"), method_doc({param_brief, param_details, param_idxs, param_return}).c_str());
    // Lookup by label alone, registered after the two forms that take an index list.
    cls.def(
        "Param",
        [](const Circuit &self, const std::string &label) {
            ObjectLock lock(mutex_of(self));
            // Any std::exception from the lookup is replaced by one message naming the label, so
            // the lookup's own message does not reach Python.
            try {
                return self.Param(label);
            } catch (const std::exception &) {
                throw std::runtime_error("Error. Brantle.Param : not found a data with label '" + label +
                                         "' in the parameter");
            }
        },
        py::arg("emement_label"),
        method_doc({"@brief Retrieves the multidimensional array index for a variable parameter with a specified "
                    "label.",
                    "@details This method takes a label string for a variable parameter and returns the "
                    "corresponding multidimensional array index.",
                    param_label, param_return})
            .c_str());

    // The count that the gradient methods multiply by param_group_total when they check an array's
    // size.
    cls.def(
        "mutable_parameter_total",
        [](const Circuit &self) {
            ObjectLock lock(mutex_of(self));
            return self.mutable_parameter_total();
        },
            method_doc({"@brief Get the total number of mutable parameters.",
                        "@details This function returns the total number of parameters used.",
                        "@return The total number of mutable parameters."})
                .c_str());
}

} // namespace Hexlume::Python
