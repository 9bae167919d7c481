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
        // NumPy reads the value once more: an exception a handler raised inside
        // passes on; a value it cannot read this way passes, as the cast took it.
        const py::object asarray = py::module_::import("numpy").attr("asarray");
        auto read = convert_argument([&] { return asarray(src); });
        if (!read)
            return;
        array = std::move(*read);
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
