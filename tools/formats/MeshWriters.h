#pragma once

// Triangle meshes with per-vertex normals, written as OBJ (text) or binary
// little-endian PLY.

#include <cstdint>
#include <string>
#include <vector>

namespace kyformats
{

struct SurfaceMesh
{
    std::vector<float> positions;       // x, y, z per vertex, world units
    std::vector<float> normals;         // unit x, y, z per vertex
    std::vector<std::uint32_t> indices; // three per triangle

    std::size_t vertexCount() const { return positions.size() / 3; }
    std::size_t triangleCount() const { return indices.size() / 3; }
};

// comment: one line written into the header (OBJ "# ...", PLY "comment ..."),
// e.g. the camera the mesh was made with; empty writes none.
std::string encodeObj(const SurfaceMesh& mesh, const std::string& comment = {});
std::string encodePlyMesh(const SurfaceMesh& mesh, const std::string& comment = {});

// Chooses the format by the extension (.obj or .ply) and writes atomically;
// throws std::runtime_error naming the path.
void writeMeshFile(const std::string& path, const SurfaceMesh& mesh, const std::string& comment = {});

bool isMeshExtension(const std::string& path);

} // namespace kyformats
