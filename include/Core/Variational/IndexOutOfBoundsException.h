#pragma once

#include <exception>

namespace Hexlume {

/// Raised by every flat-index check of the parameter arrays. It carries no
/// message and deliberately derives from std::exception only, so handlers for
/// std::runtime_error or std::out_of_range do not swallow it.
class IndexOutOfBoundsException : public std::exception {
public:
    const char *what() const noexcept override { return "Unknown exception"; }
};

} // namespace Hexlume
