#pragma once

// The golden scenes: a fixed set of cameras, parameters and particle clouds
// meshed through the library's exported functions, each summarised by a
// 64-bit FNV-1a hash over the raw bytes of its vertices, normals and indices.
// Every build of the library (64-bit and 32-bit Linux, the 32-bit Windows DLL)
// must give the same hashes; the set is chosen so that every stage of the
// pipeline and every parameter changes at least one of them.
//
// Everything here uses only the public headers and arithmetic that is exact
// or correctly rounded (+, -, *, /, sqrt), so the hosts on every platform feed
// the library bit-identical inputs.

#include "host/Fnv1a.h"

#include <KyExtensions/KyExtension.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace golden
{
struct Library
{
    GetKyExtensionFunction getExtension;
    ReleaseKyExtensionFunction releaseExtension;
};

struct SceneResult
{
    std::string name;
    bool skipped; // the scene's data file is missing
    std::uint32_t vertexCount;
    std::uint32_t triangleCount;
    std::uint64_t hash;
};

// Meshes every scene. particleDirectory holds the real frames; scenes whose
// frame cannot be read are reported as skipped.
std::vector<SceneResult> runScenes(const Library& library, const std::string& particleDirectory);

// "name vertices triangles hash", the format of the recorded hashes.
std::string formatResult(const SceneResult& result);

// Compares with a file of recorded lines ('#' starts a comment), prints one
// line per difference to report and returns the number of scenes that differ
// or are missing on either side; a skipped scene is neither. -1 when the file
// cannot be read.
int compareWithRecorded(const std::vector<SceneResult>& results, const std::string& recordedPath,
                        std::FILE* report);

// FNV-1a, 64 bits, continued from hash over size bytes.
using kyhost::fnv1a;
using kyhost::fnvOffsetBasis;

// Reads the points of a binary legacy VTK file (big-endian floats) as x, y, z
// triples; empty when the file is missing or malformed.
std::vector<float> readVtkPoints(const std::string& path);
} // namespace golden
