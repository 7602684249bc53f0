// Dispatch from a file name to its reader. The extension picks the reader;
// the readers check magic numbers and headers, so a file with the wrong
// extension fails with a message about what was expected.

#include "formats/ParticleFile.h"

#include "formats/FileNames.h"
#include "formats/FilePaths.h"
#include "formats/ParticleReaders.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>

namespace kyformats
{
const char* supportedParticleExtensions()
{
    return ".vtk, .vtu, .ply, .bgeo, .xyz, .csv, .npy, .raw, .bin";
}

bool isParticleExtension(const std::string& path)
{
    const std::string e = lowerExtension(path);
    return e == ".vtk" || e == ".vtu" || e == ".ply" || e == ".bgeo" || e == ".xyz" || e == ".csv" || e == ".npy" ||
           e == ".raw" || e == ".bin" || (e == ".gz" && lowerExtension(path.substr(0, path.size() - 3)) == ".bgeo");
}

std::string readWholeFile(const std::string& path)
{
    const std::filesystem::path name = pathFromUtf8(path);
    std::error_code missing;
    const std::filesystem::file_status status = std::filesystem::status(name, missing);
    if (!std::filesystem::exists(status))
        fail(path, "", "cannot open: " + (missing ? missing.message() : std::string(std::strerror(ENOENT))));
    if (std::filesystem::is_directory(status))
        fail(path, "", "is a folder, not a file");
    // One read of the size the file has (a stream's small blocks cost a
    // system call each), then whatever a file still growing has added.
    std::error_code unknownSize;
    const std::uintmax_t size = std::filesystem::is_regular_file(status) ? std::filesystem::file_size(name, unknownSize) : 0;
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(openFile(path, "rb"), std::fclose);
    if (!file)
        fail(path, "", std::string("cannot open: ") + std::strerror(errno));
    std::string content(unknownSize ? 0 : static_cast<std::size_t>(size), '\0');
    std::size_t filled = std::fread(content.data(), 1, content.size(), file.get());
    if (filled == content.size())
    {
        char more[65536];
        while (const std::size_t count = std::fread(more, 1, sizeof more, file.get()))
            content.append(more, count);
        filled = content.size();
    }
    if (std::ferror(file.get()))
        fail(path, "", "read error");
    content.resize(filled);
    return content;
}

void checkParticlePath(const std::string& path)
{
    // What is wrong with the name comes before what is wrong with its
    // extension: a folder has none to speak of, and a missing file without
    // one is missing first.
    std::error_code unused;
    const std::filesystem::path name = pathFromUtf8(path);
    if (std::filesystem::is_directory(name, unused))
        fail(path, "", std::string("is a folder, not a particle file (expected a file ending in one of ") +
                           supportedParticleExtensions() + ")");
    const std::string extension = lowerExtension(path);
    if (extension.empty() && !std::filesystem::exists(name, unused))
        fail(path, "", "cannot open: no such file");
    if (extension.empty())
        fail(path, "", std::string("has no file extension, so its format is unknown (expected a name ending in one of ") +
                           supportedParticleExtensions() + ")");
    if (!isParticleExtension(path))
        fail(path, "",
             "unknown particle file extension \"" + extension + "\" (expected one of " + supportedParticleExtensions() + ")");
}

ParticleData loadParticleFile(const std::string& path, const LoadOptions& options)
{
    const std::string extension = lowerExtension(path);
    checkParticlePath(path);
    const std::string bytes = readWholeFile(path);
    ParticleData data;
    if (extension == ".vtk")
        data = readVtkLegacy(bytes, path);
    else if (extension == ".vtu")
        data = readVtu(bytes, path);
    else if (extension == ".ply")
        data = readPly(bytes, path);
    else if (extension == ".bgeo" || extension == ".gz")
        data = readBgeo(bytes, path);
    else if (extension == ".xyz" || extension == ".csv")
        data = readText(bytes, path, options.textColumns);
    else if (extension == ".npy")
        data = readNpy(bytes, path);
    else
        data = readRaw(bytes, path, options.rawStrideBytes);
    dropNonFinite(data);
    return data;
}

} // namespace kyformats
