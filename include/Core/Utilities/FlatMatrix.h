#pragma once

#include <complex>
#include <vector>

namespace Hexlume {

/// A 2^k x 2^k complex matrix as the state kernels take it: row-major, entry
/// (r, c) at r * 2^k + c.
using FlatMatrix = std::vector<std::complex<double>>;

} // namespace Hexlume
