#pragma once

#include <filesystem>
#include <string>

namespace kyformats
{
// The file name's extension with its dot, in lower case ("" when it has none):
// formats are chosen by extension, whatever its case.
inline std::string lowerExtension(const std::string& path)
{
    std::string extension = std::filesystem::path(path).extension().string();
    for (char& c : extension)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return extension;
}
} // namespace kyformats
