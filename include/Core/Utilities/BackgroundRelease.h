#pragma once

#include <memory>
#include <thread>
#include <type_traits>
#include <utility>

namespace Hexlume {

/// Frees `object` on a detached thread, so that a stopped run gets back to its
/// caller without first freeing millions of small allocations. The object must
/// own everything it points to. When no thread can be had, the object stays
/// with the caller and is freed there as before.
template <class T>
void release_in_background(T &object) noexcept
{
    static_assert(std::is_nothrow_move_constructible_v<T>, "a half-moved object would be freed twice over");
    try {
        auto doomed = std::make_unique<T>(std::move(object));
        std::thread([owned = std::move(doomed)]() mutable { owned.reset(); }).detach();
    } catch (...) {
        // Freed where it is: either still in `object` or with the failed thread's state.
    }
}

} // namespace Hexlume
