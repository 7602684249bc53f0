#pragma once

#include <filesystem>
#include <string>

namespace kyformats
{
// The file name's extension with its dot, in lower case ("" when it has none):
// formats are chosen by extension, whatever its case. A name that is only an
// extension (".xyz", the tail of a pattern like "frame_{}.xyz") counts as one.
inline std::string lowerExtension(const std::string& path)
{
    // Windows separates folders with either slash; elsewhere a backslash is
    // part of a name.
    const char* separators = std::filesystem::path::preferred_separator == '\\' ? "/\\" : "/";
    const std::size_t slash = path.find_last_of(separators);
    const std::size_t dot = path.find_last_of('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash))
        return "";
    std::string extension = path.substr(dot);
    for (char& c : extension)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return extension;
}
} // namespace kyformats
