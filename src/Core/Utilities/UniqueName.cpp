#include "Core/Utilities/UniqueName.h"

#include <map>
#include <mutex>

#include "Core/Utilities/ForkedChild.h"

namespace Hexlume {

namespace {

struct NameCounters {
    std::mutex mutex;
    std::map<std::string, int> next;
};

NameCounters &name_counters()
{
    // Never destroyed: a call still running at exit goes on naming its circuits.
    static NameCounters *const counters = [] {
        auto *made = new NameCounters;
        hold_across_forks(made->mutex);
        return made;
    }();
    return *counters;
}

} // namespace

std::string make_unique_name(const std::string &prefix)
{
    NameCounters &names = name_counters();
    std::lock_guard<std::mutex> lock(names.mutex);
    int number = names.next[prefix]++;
    return prefix + "_" + std::to_string(number);
}

} // namespace Hexlume
