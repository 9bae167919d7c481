#pragma once

#include <complex>
#include <string>

#include <pybind11/pybind11.h>
// Every file of the module sees the same casters, so lists and complex numbers
// convert alike everywhere.
#include <pybind11/complex.h>
#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include "Core/QuantumCircuit/QMatrix.h"
#include "common/IndexListCaster.h"

namespace Hexlume::Python {

// Registration of the module's classes and functions, called in this order by
// the module entry: later groups name the classes of earlier ones in their
// signatures.
void register_gates(pybind11::module_ &module);
void register_circuits(pybind11::module_ &module);
void register_variational_gates(pybind11::module_ &module);
void register_pauli_operators(pybind11::module_ &module);
void register_noise_model(pybind11::module_ &module);

/// A 2-D complex matrix from a NumPy array or nested sequence; `who` starts the
/// messages. Something that is no array of numbers raises TypeError, an array
/// that is not 2-D ValueError. As for parameter arrays, only the errors by which
/// Python and NumPy refuse a value (is_misfit) say that it is no matrix; any
/// other error of the conversion (a MemoryError, an __array__'s RuntimeError, a
/// signal handler's exception) is the call's.
QMatrixXcd matrix_from_python(pybind11::handle value, const std::string &who);

/// The two steps of matrix_from_python. The first needs the interpreter lock and
/// gives the value itself when it is a C-ordered complex128 array, else a copy.
using ComplexMatrixArray =
    pybind11::array_t<std::complex<double>, pybind11::array::c_style | pybind11::array::forcecast>;
ComplexMatrixArray complex_matrix_array(pybind11::handle value, const std::string &who);
/// The second reads the array's numbers only, so it may run with the lock released
/// while the caller holds the array; it passes a safe point after each row.
QMatrixXcd matrix_from_array(const ComplexMatrixArray &array);

/// Raises ValueError, naming `who`, when a qubit occurs twice in `qubits`.
void check_distinct_qubits(const std::string &who, const Qubits &qubits);

/// Refuses a non-finite angle of a gate of `type` with ValueError.
void require_finite_angle(int type, double angle);

/// A new complex128 array holding `matrix`.
pybind11::array_t<std::complex<double>> matrix_to_numpy(const QMatrixXcd &matrix);

} // namespace Hexlume::Python
