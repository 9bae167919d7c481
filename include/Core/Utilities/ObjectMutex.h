#pragma once

#include "Core/Utilities/ForkSafeMutex.h"

namespace Hexlume {

/// A mutex that belongs to one object: copies of the object get a mutex of
/// their own, so the owning class keeps its copy semantics.
class ObjectMutex {
public:
    ObjectMutex() = default;
    ObjectMutex(const ObjectMutex &) {}
    ObjectMutex &operator=(const ObjectMutex &) { return *this; }

    ForkSafeMutex &get() const { return m_mutex; }

private:
    mutable ForkSafeMutex m_mutex;
};

} // namespace Hexlume
