#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace Hexlume {

/// The part of a path after its last '/', or after its last '\' when there is
/// no '/', or the whole path when it has neither.
std::string file_base_name(std::string_view path);

/// Where a failure is reported from: the source path, line and qualified
/// function name are written as given, so the log line reads the same
/// whichever compiler built the library.
struct ErrorSite {
    const char *source;
    int line;
    const char *function;
};

/// Writes "<base name> <line> <function> <message>" to standard error and flushes.
void write_error_line(const ErrorSite &site, const std::string &message);

/// Writes the error line, then throws `Exception` carrying the message alone.
template <class Exception = std::runtime_error>
[[noreturn]] void throw_logged(const ErrorSite &site, const std::string &message)
{
    write_error_line(site, message);
    throw Exception(message);
}

} // namespace Hexlume
