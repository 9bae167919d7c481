#pragma once

#include <string>

namespace Hexlume {

/// Returns prefix + "_" + n, where n counts the calls with this prefix over the
/// whole process, from 0. Guarded by one process-wide mutex.
std::string make_unique_name(const std::string &prefix);

} // namespace Hexlume
