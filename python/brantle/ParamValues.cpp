#include "brantle/ParamValues.h"

#include <cmath>
#include <cstring>
#include <string>

namespace py = pybind11;

namespace Hexlume::Python {

void require_real_numbers(py::handle src)
{
    py::object array;
    if (py::isinstance<py::array>(src)) {
        array = py::reinterpret_borrow<py::object>(src);
    } else {
        try {
            array = py::module_::import("numpy").attr("asarray")(src);
        } catch (const py::error_already_set &error) {
            // Ctrl-C's KeyboardInterrupt, raised by a handler that ran inside, is no
            // conversion failure: it passes on. The call's conversion reports the rest.
            if (!error.matches(PyExc_Exception))
                throw;
            return;
        }
    }
    const std::string kind = py::str(array.attr("dtype").attr("kind"));
    if (kind.size() == 1 && std::strchr("biuf", kind[0]) != nullptr)
        return;
    const std::string what = src.is_none() ? std::string("None")
                                           : "values of dtype " + std::string(py::str(array.attr("dtype")));
    throw py::type_error("Brantle: params must hold real numbers (bool, int or float values), not " + what + ".");
}

void require_finite_params(const ParamArray &values, const char *who)
{
    const double *data = values.data();
    const auto count = static_cast<std::size_t>(values.size());
    for (std::size_t i = 0; i < count; ++i)
        if (!std::isfinite(data[i]))
            throw py::value_error(std::string(who) + " : params[" + std::to_string(i) + "] is not finite (" +
                                  std::string(py::repr(py::float_(data[i]))) + ").");
}

} // namespace Hexlume::Python
