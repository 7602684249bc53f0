#pragma once

// File names are UTF-8 strings throughout the hosts, as on Linux. Windows'
// narrow file functions (fopen, std::ifstream of a char string,
// std::filesystem::path of a std::string) read names in the ANSI code page
// instead, which garbles every name outside it, so files are opened, and
// names turned into paths, only through these functions: on Windows they go
// through the wide-character functions.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace kyformats
{

std::filesystem::path pathFromUtf8(const std::string& utf8Name);
std::string utf8FromPath(const std::filesystem::path& path);

// std::fopen of a UTF-8 name (_wfopen on Windows); null with errno set on
// failure.
std::FILE* openFile(const std::string& utf8Name, const char* mode);

// The program's arguments in UTF-8. On Windows, argv holds them in the ANSI
// code page, so they are taken from the wide command line instead.
std::vector<std::string> utf8Arguments(int argc, char** argv);

#if defined(_WIN32)
// A UTF-16 string from a Windows function (a name, a system message) in UTF-8.
std::string utf8FromWide(const std::wstring& wide);
#endif

} // namespace kyformats
