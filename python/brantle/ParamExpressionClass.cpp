// brantle.ParamExpression: a shared handle on one expression node over a
// Parameter's elements. Copies share the node.
//
// The operators are ordinary methods, so an operand of another type raises
// TypeError from the overload resolution rather than returning NotImplemented.
// A number on either side becomes the right operand. An empty expression (the
// no-argument constructor) is refused with RuntimeError by every use but copying.
#include "Core/Variational/ParamExpression.h"
#include "brantle/BrantleBindings.h"

namespace py = pybind11;

namespace Hexlume::Python {

namespace {

using TarnParamSystem::ParamExpression;

ParamExpression add_number(const ParamExpression &self, double x) { return self + x; }
ParamExpression multiply_by_number(const ParamExpression &self, double x) { return self * x; }

} // namespace

void register_param_expression_class(py::module_ &module)
{
    py::class_<ParamExpression>(module, "ParamExpression")
        .def(py::init<>())
        .def(py::init<const ParamExpression &>())
        .def("calculate_expression_val", &ParamExpression::calculate_expression_val,
             method_doc({"@brief Calculate the value of the expression. Please obtain the result using Interface "
                         "get_expression_val."},
                        16)
                 .c_str())
        .def("get_expression_val", &ParamExpression::get_expression_val,
             method_doc({"@brief Obtain the val of the expression. Before using the interface ,please using interface "
                         "calculate_expression_val firstly."},
                        16)
                 .c_str())
        .def("calculate_gradient_val", &ParamExpression::calculate_gradient_val,
             method_doc({"@brief Calculate the gradient value of the expression on its placeholders."}, 16).c_str())
        .def("__str__", &ParamExpression::to_string)
        .def("__add__", [](const ParamExpression &self, const ParamExpression &other) { return self + other; })
        .def("__add__", &add_number)
        .def("__radd__", &add_number)
        .def("__mul__", [](const ParamExpression &self, const ParamExpression &other) { return self * other; })
        .def("__mul__", &multiply_by_number)
        .def("__rmul__", &multiply_by_number);
}

} // namespace Hexlume::Python
