#pragma once

#include <cctype>
#include <cstring>

namespace Hexlume::Python {

/// True when the interpreter's version string begins with the major.minor
/// version the module was compiled for, followed by something other than a
/// digit: "3.11.7 (main...)" matches "3.11", "3.110" and "3.12.1" do not.
inline bool interpreter_version_matches(const char *compiled_for, const char *interpreter)
{
    std::size_t n = std::strlen(compiled_for);
    if (std::strncmp(interpreter, compiled_for, n) != 0)
        return false;
    return !std::isdigit(static_cast<unsigned char>(interpreter[n]));
}

} // namespace Hexlume::Python
