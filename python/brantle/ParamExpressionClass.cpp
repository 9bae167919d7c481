// brantle.ParamExpression: a shared handle on one expression node over a
// Parameter's elements. Copies share the node.
//
// The operators are ordinary methods, so an operand of another type raises
// TypeError from the overload resolution rather than returning NotImplemented.
// A number on either side becomes the right operand. An empty expression (the
// no-argument constructor) is refused with RuntimeError by every use but copying.
// Numbers that are not finite are refused with ValueError. Every method holds
// the mutex of the expression's Parameter, which a circuit's released calls
// hold while they evaluate the same nodes.
#include <cmath>
#include <string>

#include "Core/Variational/ParamExpression.h"
#include "brantle/BrantleBindings.h"
#include "brantle/ReleasedCall.h"

namespace py = pybind11;

namespace Hexlume::Python {

namespace {

using TarnParamSystem::ParamExpression;

/// A number that is not finite would make every value computed from it NaN.
double finite_number(double x, const char *what)
{
    if (!std::isfinite(x))
        throw py::value_error(std::string(what) + std::string(py::repr(py::float_(x))) + " is not finite.");
    return x;
}

constexpr const char *operand_text = "ParamExpression : the number ";

/// `call` with the expression's Parameter locked (an empty expression or a
/// constant has none).
template <class Call>
auto locked(const ParamExpression &e, Call call) -> decltype(call())
{
    if (e.empty() || !e.node()->parameter())
        return call();
    ObjectLock lock(e.node()->parameter()->mutex());
    return call();
}

ParamExpression add_number(const ParamExpression &self, double x)
{
    const double number = finite_number(x, operand_text);
    return locked(self, [&] { return self + number; });
}
ParamExpression multiply_by_number(const ParamExpression &self, double x)
{
    const double number = finite_number(x, operand_text);
    return locked(self, [&] { return self * number; });
}

} // namespace

void register_param_expression_class(py::module_ &module)
{
    py::class_<ParamExpression>(module, "ParamExpression")
        .def(py::init<>())
        .def(py::init<const ParamExpression &>())
        .def("calculate_expression_val",
             [](const ParamExpression &self) { locked(self, [&] { self.calculate_expression_val(); }); },
             method_doc({"@brief Calculate the value of the expression. Please obtain the result using Interface "
                         "get_expression_val."},
                        16)
                 .c_str())
        .def("get_expression_val",
             [](const ParamExpression &self) { return locked(self, [&] { return self.get_expression_val(); }); },
             method_doc({"@brief Obtain the val of the expression. Before using the interface ,please using interface "
                         "calculate_expression_val firstly."},
                        16)
                 .c_str())
        .def("calculate_gradient_val",
             [](const ParamExpression &self, double g) {
                 const double gradient = finite_number(g, "ParamExpression.calculate_gradient_val : the gradient ");
                 locked(self, [&] { self.calculate_gradient_val(gradient); });
             },
             method_doc({"@brief Calculate the gradient value of the expression on its placeholders."}, 16).c_str())
        .def("__str__", [](const ParamExpression &self) { return locked(self, [&] { return self.to_string(); }); })
        .def("__add__",
             [](const ParamExpression &self, const ParamExpression &other) {
                 return locked(self, [&] { return self + other; });
             })
        .def("__add__", &add_number)
        .def("__radd__", &add_number)
        .def("__mul__",
             [](const ParamExpression &self, const ParamExpression &other) {
                 return locked(self, [&] { return self * other; });
             })
        .def("__mul__", &multiply_by_number)
        .def("__rmul__", &multiply_by_number);
}

} // namespace Hexlume::Python
