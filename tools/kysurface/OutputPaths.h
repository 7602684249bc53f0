#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kysurface
{

// `name` inside `folder`; an absolute name or an empty folder leaves it as is.
std::string joinPath(const std::string& folder, const std::string& name);

// The name with its last extension replaced ("a/b.vtk", ".obj" -> "a/b.obj").
std::string withExtension(const std::string& name, const std::string& extension);

// The name without its folder.
std::string fileName(const std::string& path);

// Creates the folder and its parents when missing; throws std::runtime_error
// when it cannot be created, names a file, or cannot be written.
void prepareFolder(const std::string& folder);

// The folder that holds path ("." for a bare name).
std::string folderOf(const std::string& path);

// Which file a path names, independent of its spelling: device and inode on
// POSIX systems, so links and "./" spellings of one file compare equal.
// Nothing when the path names no existing file.
struct FileIdentity
{
    std::uint64_t device = 0, inode = 0;
    bool operator==(const FileIdentity& other) const { return device == other.device && inode == other.inode; }
    bool operator<(const FileIdentity& other) const
    {
        return device != other.device ? device < other.device : inode < other.inode;
    }
};
std::optional<FileIdentity> identityOf(const std::string& path);

// A run's outputs against its inputs: throws UsageError naming the first
// output that is one of the inputs (the same file by identity, or by its
// normalised absolute spelling when it does not exist yet) or that two
// outputs share. Runs before any file is read or written. Returns the size
// of the largest input file in bytes, from the same look at each file.
struct RunFile
{
    std::string path;
    std::string role; // "--output", "--preview", ...
};
std::uint64_t refuseOutputsThatAreInputs(const std::vector<std::string>& inputs, const std::vector<RunFile>& outputs);

bool isRegularFile(const std::string& path);

} // namespace kysurface
