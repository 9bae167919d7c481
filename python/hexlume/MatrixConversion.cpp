// Dense complex matrices between NumPy and the core's column-major Eigen type.
#include "hexlume/HexlumeBindings.h"

#include <cstdint>
#include <utility>

#include "Core/Utilities/Cancellation.h"
#include "common/ArgumentConversion.h"

namespace py = pybind11;

namespace Hexlume::Python {

ComplexMatrixArray complex_matrix_array(py::handle value, const std::string &who)
{
    // The rule of parameter arrays: a TypeError, ValueError or OverflowError says
    // that the value is no matrix; any other error passes on (running out of
    // memory, an __array__ that cannot read its data, a handler's exception
    // however often it comes). A handler's misfit error is told from the value's
    // own by a second conversion.
    auto converted =
        convert_argument([&] { return ComplexMatrixArray(py::reinterpret_borrow<py::object>(value)); });
    if (!converted)
        throw py::type_error(who + ": expected a 2-D array of complex numbers.");
    ComplexMatrixArray array = std::move(*converted);
    if (array.ndim() != 2)
        throw py::value_error(who + ": expected a 2-D matrix, got an array of " + std::to_string(array.ndim()) +
                              " dimensions.");
    return array;
}

QMatrixXcd matrix_from_array(const ComplexMatrixArray &array)
{
    auto view = array.unchecked<2>();
    QMatrixXcd matrix(view.shape(0), view.shape(1));
    for (py::ssize_t r = 0; r < view.shape(0); ++r) {
        for (py::ssize_t c = 0; c < view.shape(1); ++c)
            matrix(r, c) = view(r, c);
        cancellation_point(static_cast<std::uint64_t>(view.shape(1)));
    }
    return matrix;
}

QMatrixXcd matrix_from_python(py::handle value, const std::string &who)
{
    return matrix_from_array(complex_matrix_array(value, who));
}

py::array_t<std::complex<double>> matrix_to_numpy(const QMatrixXcd &matrix)
{
    py::array_t<std::complex<double>> array({static_cast<py::ssize_t>(matrix.rows()),
                                             static_cast<py::ssize_t>(matrix.cols())});
    auto view = array.mutable_unchecked<2>();
    for (Eigen::Index r = 0; r < matrix.rows(); ++r)
        for (Eigen::Index c = 0; c < matrix.cols(); ++c)
            view(r, c) = matrix(r, c);
    return array;
}

} // namespace Hexlume::Python
