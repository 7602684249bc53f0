// UTF-8 file names on every platform: on Linux names are bytes and pass
// through; on Windows they become UTF-16 before any file function sees them.

#include "formats/FilePaths.h"

#if defined(_WIN32)
#include <windows.h>
#include <shellapi.h>
#endif

namespace kyformats
{

std::filesystem::path pathFromUtf8(const std::string& utf8Name)
{
    // u8path reads the string's bytes as UTF-8 on every platform.
    return std::filesystem::u8path(utf8Name);
}

std::string utf8FromPath(const std::filesystem::path& path)
{
    return path.u8string();
}

std::FILE* openFile(const std::string& utf8Name, const char* mode)
{
#if defined(_WIN32)
    // Modes are plain ASCII such as "rb", so widening each char gives L"rb".
    const std::wstring wideMode(mode, mode + std::char_traits<char>::length(mode));
    return _wfopen(pathFromUtf8(utf8Name).c_str(), wideMode.c_str());
#else
    // Outside Windows the name's bytes go to fopen unchanged.
    return std::fopen(utf8Name.c_str(), mode);
#endif
}

#if defined(_WIN32)
std::string utf8FromWide(const std::wstring& wide)
{
    if (wide.empty())
        return {};
    const int wideLength = static_cast<int>(wide.size());
    // The first call only measures, with a null buffer. The length passed in is explicit, so the
    // result holds no terminating null.
    const int length = WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), wideLength, utf8.data(), length, nullptr, nullptr);
    return utf8;
}
#endif

std::vector<std::string> utf8Arguments(int argc, char** argv)
{
#if defined(_WIN32)
    int count = 0;
    // The array from CommandLineToArgvW is freed with LocalFree. If its count differs from argc,
    // the narrow argv is used instead.
    if (wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count))
    {
        std::vector<std::string> arguments;
        for (int i = 0; i < count; ++i)
            arguments.push_back(utf8FromWide(wide[i]));
        LocalFree(wide);
        if (count == argc)
            return arguments;
    }
#endif
    return std::vector<std::string>(argv, argv + argc);
}

} // namespace kyformats
