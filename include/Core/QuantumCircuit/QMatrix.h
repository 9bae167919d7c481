#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include <Eigen/Dense>

namespace Hexlume {

using qcomplex_t = std::complex<double>;
using qsize_t = std::uint64_t;
using Qubits = std::vector<qsize_t>;

// Dense matrices are column-major, double-precision complex.
using QMatrixXcd = Eigen::Matrix<qcomplex_t, Eigen::Dynamic, Eigen::Dynamic>;
using QMatrix2cd = Eigen::Matrix<qcomplex_t, 2, 2>;
using QMatrix4cd = Eigen::Matrix<qcomplex_t, 4, 4>;

} // namespace Hexlume
