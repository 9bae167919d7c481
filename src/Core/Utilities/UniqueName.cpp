#include "Core/Utilities/UniqueName.h"

#include <map>
#include <mutex>

namespace Hexlume {

namespace {
std::mutex name_mutex;
std::map<std::string, int> name_counters;
} // namespace

std::string make_unique_name(const std::string &prefix)
{
    std::lock_guard<std::mutex> lock(name_mutex);
    int number = name_counters[prefix]++;
    return prefix + "_" + std::to_string(number);
}

} // namespace Hexlume
