#include "Core/Utilities/UniqueName.h"

#include <map>
#include <mutex>

#include "Core/Utilities/ForkedChild.h"

namespace Hexlume {

namespace {

// Exists from load and is registered while the library loads, before any
// thread can take it: a fork always finds it whole.
std::mutex names_mutex;
const HeldAcrossForks names_mutex_across_forks(names_mutex);

// Guarded by names_mutex; made on first use. Never destroyed: a call still
// running at exit goes on naming its circuits.
std::map<std::string, int> *next_numbers = nullptr;

} // namespace

std::string make_unique_name(const std::string &prefix)
{
    int number = 0;
    {
        std::lock_guard<std::mutex> lock(names_mutex);
        if (next_numbers == nullptr)
            next_numbers = new std::map<std::string, int>;
        number = (*next_numbers)[prefix]++;
    }
    return prefix + "_" + std::to_string(number);
}

namespace testing_hooks {
std::mutex &name_counter_lock() { return names_mutex; }
} // namespace testing_hooks

} // namespace Hexlume
