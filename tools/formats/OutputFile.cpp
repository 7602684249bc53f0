// Output files appear complete or not at all: they are written under a
// temporary name in the same folder (so the rename stays on one file system)
// and renamed when every byte is written.

#include "formats/OutputFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <unistd.h>

namespace kyformats
{

void writeFileAtomically(const std::string& path, std::string_view content)
{
    const std::size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string temporary = folder + "." + name + ".partial-" + std::to_string(getpid());
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr)
        throw std::runtime_error(path + ": cannot write: " + std::strerror(errno));
    const bool written = std::fwrite(content.data(), 1, content.size(), file) == content.size();
    const int writeError = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written || !closed)
    {
        std::remove(temporary.c_str());
        throw std::runtime_error(path + ": cannot write: " + std::strerror(written ? errno : writeError));
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0)
    {
        const int renameError = errno;
        std::remove(temporary.c_str());
        throw std::runtime_error(path + ": cannot write: " + std::strerror(renameError));
    }
}

} // namespace kyformats
