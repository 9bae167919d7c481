/*
 * Writes one-line error reports to standard error: the source path cut to its base name, then the
 * line, function and message, separated by single spaces.
 */
#include "Core/Utilities/ErrorLine.h"

#include <iostream>

namespace Hexlume {

std::string file_base_name(std::string_view path)
{
    auto cut = path.find_last_of('/');
    // Backslashes are tried only when no forward slash exists, so "a\b/c" yields "c".
    if (cut == std::string_view::npos)
        cut = path.find_last_of('\\');
    if (cut == std::string_view::npos)
        return std::string(path);
    return std::string(path.substr(cut + 1));
}

void write_error_line(const ErrorSite &site, const std::string &message)
{
    std::cerr << file_base_name(site.source) << ' ' << site.line << ' ' << site.function << ' '
              << message << std::endl;
}

} // namespace Hexlume
