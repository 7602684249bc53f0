// The mesh writers: what they write reads back with the same vertices,
// normals and triangles, and a failed write leaves nothing behind.

#include "Fixtures.h"

#include "formats/MeshWriters.h"
#include "formats/OutputFile.h"
#include "formats/ParticleReaders.h"
#include "formats/PngWriter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace
{
// Four vertices and two triangles that share the edge from vertex 0 to 2, with one unit normal per
// vertex. The values are compared exactly after the round trip.
kyformats::SurfaceMesh twoTriangles()
{
    kyformats::SurfaceMesh mesh;
    mesh.positions = {0, 0, 0, 1, 0, 0, 1, 1, 0, 0.1f, 0.7f, -0.3f};
    mesh.normals = {0, 0, 1, 0, 0, 1, 0, 0.6f, 0.8f, 0, 0, -1};
    mesh.indices = {0, 1, 2, 0, 2, 3};
    return mesh;
}

std::string readAll(const std::string& path)
{
    // Reads in binary mode, so the PLY body and its line ends come back byte for byte.
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

TEST(MeshWriters, ObjRoundTripKeepsVerticesNormalsAndFaces)
{
    const kyformats::SurfaceMesh mesh = twoTriangles();
    const std::string folder = fixtures::freshFolder("obj");
    // The extension ".obj" picks the OBJ writer.
    kyformats::writeMeshFile(folder + "/mesh.obj", mesh);
    std::istringstream lines(readAll(folder + "/mesh.obj"));
    std::vector<float> positions, normals;
    std::vector<std::uint32_t> indices;
    std::string line;
    // Only "v", "vn" and "f" lines are collected. Other lines, such as comments, are skipped.
    while (std::getline(lines, line))
    {
        std::istringstream words(line);
        std::string kind;
        words >> kind;
        if (kind == "v" || kind == "vn")
        {
            float x, y, z;
            words >> x >> y >> z;
            auto& target = kind == "v" ? positions : normals;
            target.insert(target.end(), {x, y, z});
        }
        else if (kind == "f")
        {
            std::string corner;
            while (words >> corner)
            {
                const std::size_t slashes = corner.find("//");
                ASSERT_NE(slashes, std::string::npos) << line;
                // Each corner is written as "i//i", with the normal index equal to the vertex
                // index and no texture index.
                EXPECT_EQ(corner.substr(0, slashes), corner.substr(slashes + 2)) << "normal index = vertex index";
                // OBJ indices start at 1, so 1 is subtracted to compare with mesh.indices.
                indices.push_back(static_cast<std::uint32_t>(std::stoul(corner.substr(0, slashes)) - 1));
            }
        }
    }
    // The comparison is exact, so the writer must print enough digits to give back the same
    // floats, for example 0.1f.
    EXPECT_EQ(positions, mesh.positions);
    EXPECT_EQ(normals, mesh.normals);
    EXPECT_EQ(indices, mesh.indices);
}

TEST(MeshWriters, PlyRoundTripKeepsVerticesNormalsAndFaces)
{
    const kyformats::SurfaceMesh mesh = twoTriangles();
    const std::string folder = fixtures::freshFolder("ply");
    kyformats::writeMeshFile(folder + "/mesh.ply", mesh);
    const std::string bytes = readAll(folder + "/mesh.ply");

    // The particle reader reads the vertex element of any PLY.
    const kyformats::ParticleData vertices = kyformats::readPly(bytes, "mesh.ply");
    EXPECT_EQ(vertices.positions, mesh.positions);
    EXPECT_NE(bytes.find("format binary_little_endian 1.0\n"), std::string::npos);
    ASSERT_NE(bytes.find("element face 2\n"), std::string::npos);

    // 11 is the length of "end_header\n", so body is the first byte of the vertex data.
    const std::size_t body = bytes.find("end_header\n") + 11;
    // Each vertex holds six 4-byte floats (24 bytes) and each face a 1-byte count plus three
    // 4-byte indices (13 bytes): 96 + 26 = 122 bytes after the header.
    ASSERT_EQ(bytes.size(), body + 4 * 24 + 2 * 13);
    std::vector<float> normals;
    for (std::size_t v = 0; v < 4; ++v)
        for (std::size_t a = 0; a < 3; ++a)
        {
            float value;
            // The normal follows the 12-byte position in each vertex.
            std::memcpy(&value, bytes.data() + body + v * 24 + 12 + 4 * a, 4);
            normals.push_back(value);
        }
    EXPECT_EQ(normals, mesh.normals);
    std::vector<std::uint32_t> indices;
    for (std::size_t t = 0; t < 2; ++t)
    {
        const char* face = bytes.data() + body + 4 * 24 + t * 13;
        // Each face's list count must be 3.
        EXPECT_EQ(face[0], 3);
        for (std::size_t a = 0; a < 3; ++a)
        {
            std::uint32_t index;
            std::memcpy(&index, face + 1 + 4 * a, 4);
            indices.push_back(index);
        }
    }
    EXPECT_EQ(indices, mesh.indices);
}

TEST(MeshWriters, EmptyMeshesAreValidFiles)
{
    const std::string folder = fixtures::freshFolder("empty");
    // An empty SurfaceMesh must still give a PLY that the reader accepts, holding zero vertices.
    kyformats::writeMeshFile(folder + "/empty.ply", {});
    EXPECT_TRUE(kyformats::readPly(readAll(folder + "/empty.ply"), "empty.ply").positions.empty());
    kyformats::writeMeshFile(folder + "/empty.obj", {});
    // For the OBJ only the file's existence is checked.
    EXPECT_TRUE(fixtures::fileExists(folder + "/empty.obj"));
}

TEST(OutputFile, ReplacesCompletelyAndLeavesNothingOnFailure)
{
    const std::string folder = fixtures::freshFolder("atomic");
    const std::string path = folder + "/out.obj";
    kyformats::writeFileAtomically(path, "first version, longer than the second");
    // The second text is shorter, so a leftover tail of the first would show in the comparison.
    kyformats::writeFileAtomically(path, "second");
    EXPECT_EQ(readAll(path), "second");

    // A folder that can't exist: a path below a regular file.
    EXPECT_THROW(kyformats::writeFileAtomically(path + "/nested.obj", "x"), std::runtime_error);
    // An unknown mesh extension throws, and no file with that name may be left behind.
    EXPECT_THROW(kyformats::writeMeshFile(folder + "/mesh.stl", twoTriangles()), std::runtime_error);
    EXPECT_FALSE(fixtures::fileExists(folder + "/mesh.stl"));
    // Nothing but the finished file is left in the folder.
    const std::filesystem::directory_iterator entries(folder);
    // Only out.obj may remain, so failed writes leave no partial or temporary files in the folder.
    EXPECT_EQ(std::distance(begin(entries), end(entries)), 1);
}

TEST(PngWriter, RejectsPixelsThatDoNotMatchTheSize)
{
    // A 4 × 4 RGB image needs 48 bytes, so 47 bytes must be rejected.
    EXPECT_THROW(kyformats::encodePng(4, 4, std::vector<std::uint8_t>(4 * 4 * 3 - 1)), std::runtime_error);
    const std::string png = kyformats::encodePng(4, 4, std::vector<std::uint8_t>(4 * 4 * 3, 128));
    // Bytes 1 to 3 of the PNG signature spell "PNG".
    EXPECT_EQ(png.substr(1, 3), "PNG");
}
} // namespace
