#pragma once

#include <mutex>
#include <string>

namespace Hexlume {

/// Returns prefix + "_" + n, where n counts the calls with this prefix over the
/// whole process, from 0. Guarded by one process-wide mutex.
std::string make_unique_name(const std::string &prefix);

namespace testing_hooks {
/// The lock that guards the counters, for tests that hold it while another thread forks.
std::mutex &name_counter_lock();
} // namespace testing_hooks

} // namespace Hexlume
