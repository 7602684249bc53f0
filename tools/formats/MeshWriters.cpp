// OBJ and PLY output of the surface mesh. Both formats carry the normals the
// library computed, one per vertex, so renderers don't recompute (and
// possibly re-orient) them. OBJ indices are 1-based and each face names its
// vertex's normal of the same index ("f a//a b//b c//c").

#include "formats/MeshWriters.h"

#include "formats/FileNames.h"
#include "formats/OutputFile.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace kyformats
{
namespace
{
void appendFloats(std::string& out, const char* prefix, const float* v)
{
    char line[96];
    // %.9g round-trips every float exactly.
    const int length = std::snprintf(line, sizeof line, "%s %.9g %.9g %.9g\n", prefix, v[0], v[1], v[2]);
    out.append(line, static_cast<std::size_t>(length));
}

// Writes the value's bytes at `at` and returns the next position. The
// supported hosts are little-endian; PLY "binary_little_endian" matches
// memory order.
template <typename T>
char* putLittleEndian(char* at, T value)
{
    std::memcpy(at, &value, sizeof(T));
    return at + sizeof(T);
}

// A comment must stay on its header line.
std::string oneLine(std::string text)
{
    for (char& c : text)
        if (c == '\n' || c == '\r')
            c = ' ';
    return text;
}
} // namespace

std::string encodeObj(const SurfaceMesh& mesh, const std::string& comment)
{
    std::string out = "# kysurface mesh: " + std::to_string(mesh.vertexCount()) + " vertices, " +
                      std::to_string(mesh.triangleCount()) + " triangles\n";
    if (!comment.empty())
        out += "# " + oneLine(comment) + "\n";
    out.reserve(mesh.vertexCount() * 70 + mesh.triangleCount() * 40);
    for (std::size_t v = 0; v < mesh.vertexCount(); ++v)
        appendFloats(out, "v", &mesh.positions[3 * v]);
    for (std::size_t v = 0; v < mesh.vertexCount(); ++v)
        appendFloats(out, "vn", &mesh.normals[3 * v]);
    char line[96];
    for (std::size_t t = 0; t < mesh.triangleCount(); ++t)
    {
        const unsigned long a = mesh.indices[3 * t] + 1ul, b = mesh.indices[3 * t + 1] + 1ul,
                            c = mesh.indices[3 * t + 2] + 1ul;
        const int length = std::snprintf(line, sizeof line, "f %lu//%lu %lu//%lu %lu//%lu\n", a, a, b, b, c, c);
        out.append(line, static_cast<std::size_t>(length));
    }
    return out;
}

std::string encodePlyMesh(const SurfaceMesh& mesh, const std::string& comment)
{
    std::string out = "ply\nformat binary_little_endian 1.0\ncomment kysurface mesh\n" +
                      (comment.empty() ? std::string() : "comment " + oneLine(comment) + "\n") + "element vertex " +
                      std::to_string(mesh.vertexCount()) +
                      "\nproperty float x\nproperty float y\nproperty float z\n"
                      "property float nx\nproperty float ny\nproperty float nz\nelement face " +
                      std::to_string(mesh.triangleCount()) + "\nproperty list uchar uint vertex_indices\nend_header\n";
    // Sized once and filled in place: appending value by value cost as much
    // as the build of the mesh itself.
    const std::size_t header = out.size();
    out.resize(header + mesh.vertexCount() * 24 + mesh.triangleCount() * 13);
    char* at = out.data() + header;
    for (std::size_t v = 0; v < mesh.vertexCount(); ++v)
    {
        for (int a = 0; a < 3; ++a)
            at = putLittleEndian(at, mesh.positions[3 * v + a]);
        for (int a = 0; a < 3; ++a)
            at = putLittleEndian(at, mesh.normals[3 * v + a]);
    }
    for (std::size_t t = 0; t < mesh.triangleCount(); ++t)
    {
        at = putLittleEndian(at, std::uint8_t{3});
        for (int a = 0; a < 3; ++a)
            at = putLittleEndian(at, mesh.indices[3 * t + a]);
    }
    return out;
}

bool isMeshExtension(const std::string& path)
{
    const std::string extension = lowerExtension(path);
    return extension == ".obj" || extension == ".ply";
}

void writeMeshFile(const std::string& path, const SurfaceMesh& mesh, const std::string& comment)
{
    const std::string extension = lowerExtension(path);
    if (extension == ".obj")
        writeFileAtomically(path, encodeObj(mesh, comment));
    else if (extension == ".ply")
        writeFileAtomically(path, encodePlyMesh(mesh, comment));
    else
        throw std::runtime_error(path + ": unknown mesh extension (expected .obj or .ply)");
}

} // namespace kyformats
