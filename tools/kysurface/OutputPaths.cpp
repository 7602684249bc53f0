// Output names and folders, with std::filesystem so the same code serves every
// system. A run never writes over one of its own inputs: outputs are compared
// with the inputs by file identity, so a link or another spelling of the same
// file is caught as well as the same name.

#include "kysurface/OutputPaths.h"

#include "formats/FilePaths.h"

#include "kysurface/Reporting.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <stdexcept>
#include <system_error>

#if !defined(_WIN32)
#include <cerrno>
#include <sys/stat.h>
#endif

namespace kysurface
{
namespace fs = std::filesystem;

namespace
{
// Names are UTF-8 in the tool; the system's paths may be wide.
fs::path native(const std::string& name)
{
    return kyformats::pathFromUtf8(name);
}

std::string text(const fs::path& path)
{
    return kyformats::utf8FromPath(path);
}

// The absolute, normalised spelling of a path that may not exist yet.
std::string normalisedPath(const std::string& path)
{
    std::error_code error;
    const fs::path absolute = fs::weakly_canonical(fs::absolute(native(path), error), error);
    return text(error ? native(path).lexically_normal() : absolute);
}

// A file of the run: its identity when it exists, normalisedPath, and its
// size in bytes when it is a regular file.
struct RunFileFacts
{
    std::optional<FileIdentity> identity;
    std::string normalised;
    std::uint64_t bytes = 0;
};

std::uint64_t regularFileBytes(const std::string& path)
{
    std::error_code error;
    const std::uintmax_t size = fs::file_size(native(path), error);
    return error ? 0 : static_cast<std::uint64_t>(size);
}

// The facts of the many files of a sequence, which share one or two
// folders: each folder is normalised once (links and all, a dozen system
// calls), and a file name that is no link is appended to it as it is; on
// Linux one lstat tells whether the name is a link and, when it is not, the
// file's identity and size. Nothing is looked up in a folder that does not
// exist (the outputs of a first run).
class RunFileExaminer
{
public:
    RunFileFacts operator()(const std::string& path)
    {
        const fs::path name = native(path);
        const fs::path file = name.filename();
        if (file.empty() || file == "." || file == "..")
            return {identityOf(path), normalisedPath(path), regularFileBytes(path)};
        const Folder& folder = folderOf(name);
        if (folder.missing)
            return {std::nullopt, text(native(folder.normalised) / file)};
#if defined(_WIN32)
        std::error_code error;
        const fs::file_status status = fs::symlink_status(name, error);
        if ((error && status.type() != fs::file_type::not_found) || fs::is_symlink(status))
            return {identityOf(path), normalisedPath(path), regularFileBytes(path)};
        return {identityOf(path), text(native(folder.normalised) / file), regularFileBytes(path)};
#else
        struct stat info{};
        if (lstat(path.c_str(), &info) != 0)
            return errno == ENOENT
                       ? RunFileFacts{std::nullopt, text(native(folder.normalised) / file)}
                       : RunFileFacts{identityOf(path), normalisedPath(path), regularFileBytes(path)};
        if (S_ISLNK(info.st_mode))
            return {identityOf(path), normalisedPath(path), regularFileBytes(path)};
        return {FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)},
                text(native(folder.normalised) / file),
                S_ISREG(info.st_mode) ? static_cast<std::uint64_t>(info.st_size) : 0};
#endif
    }

private:
    struct Folder
    {
        std::string normalised;
        bool missing = false; // known not to exist, so neither do its files
    };

    const Folder& folderOf(const fs::path& name)
    {
        const std::string folder = text(name.parent_path());
        auto known = folders.find(folder);
        if (known == folders.end())
        {
            const std::string spelled = folder.empty() ? "." : folder;
            std::error_code error;
            const fs::file_status status = fs::status(native(spelled), error);
            known = folders.emplace(folder, Folder{normalisedPath(spelled), status.type() == fs::file_type::not_found})
                        .first;
        }
        return known->second;
    }

    std::map<std::string, Folder> folders;
};
} // namespace

std::string joinPath(const std::string& folder, const std::string& name)
{
    if (folder.empty() || folder == "." || native(name).is_absolute())
        return name;
    return text(native(folder) / native(name));
}

std::string withExtension(const std::string& name, const std::string& extension)
{
    fs::path path(name);
    const std::string stem = text(path.stem());
    if (stem.empty() || !path.has_extension())
        return name + extension;
    return text(path.replace_extension(native(extension)));
}

std::string fileName(const std::string& path)
{
    return text(native(path).filename());
}

std::string folderOf(const std::string& path)
{
    const fs::path parent = native(path).parent_path();
    return parent.empty() ? "." : text(parent);
}

void prepareFolder(const std::string& folder)
{
    std::error_code error;
    const fs::file_status status = fs::status(native(folder), error);
    if (fs::exists(status) && !fs::is_directory(status))
        throw std::runtime_error(folder + ": is a file, not a folder");
    if (!fs::exists(status))
    {
        fs::create_directories(native(folder), error);
        if (error)
            throw std::runtime_error(folder + ": output folder cannot be created: " + error.message());
    }
    // Writable: a probe file is the one test every system answers the same.
    const fs::path probe = native(folder) / (".kysurface-probe-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::FILE* file = kyformats::openFile(kyformats::utf8FromPath(probe), "wb");
    if (file == nullptr)
        throw std::runtime_error(folder + ": output folder is not writable");
    std::fclose(file);
    fs::remove(probe, error);
}

std::optional<FileIdentity> identityOf(const std::string& path)
{
#if defined(_WIN32)
    // No inode here: the normalised spelling stands in, and std::filesystem
    // compares existing files for the rest (refuseOutputsThatAreInputs).
    std::error_code error;
    if (!fs::exists(native(path), error))
        return std::nullopt;
    return FileIdentity{0, std::hash<std::string>{}(normalisedPath(path))};
#else
    struct stat info{};
    if (stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
#endif
}

bool isRegularFile(const std::string& path)
{
    std::error_code error;
    return fs::is_regular_file(native(path), error);
}

std::uint64_t refuseOutputsThatAreInputs(const std::vector<std::string>& inputs, const std::vector<RunFile>& outputs)
{
    RunFileExaminer examine;
    std::map<FileIdentity, std::string> inputFiles;
    std::map<std::string, std::string> inputNames;
    std::uint64_t largestInputBytes = 0;
    for (const std::string& input : inputs)
    {
        const RunFileFacts facts = examine(input);
        if (facts.identity)
            inputFiles.emplace(*facts.identity, input);
        inputNames.emplace(facts.normalised, input);
        largestInputBytes = std::max(largestInputBytes, facts.bytes);
    }
    std::map<std::string, std::string> outputNames;
    std::map<FileIdentity, std::string> outputFiles;
    for (const RunFile& output : outputs)
    {
        const auto [identity, name, bytes] = examine(output.path);
        const auto sameFile = identity ? inputFiles.find(*identity) : inputFiles.end();
        const std::string* input = sameFile != inputFiles.end() ? &sameFile->second : nullptr;
        if (input == nullptr)
            if (const auto sameName = inputNames.find(name); sameName != inputNames.end())
                input = &sameName->second;
        if (input != nullptr)
            throw UsageError(output.role + " " + output.path + ": is the input " + *input +
                             "; refusing to overwrite it");
        const std::string description = output.role + " " + output.path;
        const auto [byName, newName] = outputNames.emplace(name, description);
        if (!newName)
            throw UsageError(description + ": the same file as " + byName->second);
        if (identity)
            if (const auto [byFile, newFile] = outputFiles.emplace(*identity, description); !newFile)
                throw UsageError(description + ": the same file as " + byFile->second);
    }
    return largestInputBytes;
}

} // namespace kysurface
