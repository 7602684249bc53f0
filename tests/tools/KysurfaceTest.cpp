// The built kysurface program, run as a user would: meshing a real frame with
// a preview, a sequence, and the errors a user meets.

#include "Fixtures.h"

#include "formats/ParticleFile.h"

#include <gtest/gtest.h>
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace
{
struct ProgramRun
{
    int status;
    std::string out, err;
};

ProgramRun kysurface(const std::string& arguments, const std::string& folder)
{
    const std::string out = folder + "/stdout.txt", err = folder + "/stderr.txt";
    const int status = std::system((std::string("'") + KYSURFACE_EXECUTABLE + "' " + arguments + " >'" + out + "' 2>'" +
                                    err + "' </dev/null")
                                       .c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, kyformats::readWholeFile(out),
            kyformats::readWholeFile(err)};
}

struct Picture
{
    png_uint_32 width = 0, height = 0;
    std::vector<png_byte> rgb;
};

Picture readPng(const std::string& path)
{
    Picture picture;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return picture;
    image.format = PNG_FORMAT_RGB;
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, picture.rgb.data(), 0, nullptr))
        return {};
    picture.width = image.width;
    picture.height = image.height;
    return picture;
}

struct ObjCounts
{
    std::size_t vertices = 0, normals = 0, faces = 0;
    bool indicesInRange = true;
};

ObjCounts countObj(const std::string& path)
{
    ObjCounts counts;
    std::istringstream lines(kyformats::readWholeFile(path));
    std::string line;
    std::vector<std::string> faces;
    while (std::getline(lines, line))
    {
        if (line.rfind("v ", 0) == 0)
            ++counts.vertices;
        else if (line.rfind("vn ", 0) == 0)
            ++counts.normals;
        else if (line.rfind("f ", 0) == 0)
            faces.push_back(line);
    }
    counts.faces = faces.size();
    for (const std::string& face : faces)
    {
        unsigned long a, b, c, na, nb, nc;
        if (std::sscanf(face.c_str(), "f %lu//%lu %lu//%lu %lu//%lu", &a, &na, &b, &nb, &c, &nc) != 6 || a < 1 ||
            b < 1 || c < 1 || a > counts.vertices || b > counts.vertices || c > counts.vertices)
            counts.indicesInRange = false;
    }
    return counts;
}

std::string dataFile(const std::string& name)
{
    return std::string(KY_PARTICLE_DATA_DIR) + "/" + name;
}

TEST(Kysurface, MeshesARealFrameWithAPreview)
{
    if (!fixtures::fileExists(KY_PARTICLE_DATA_DIR))
        GTEST_SKIP() << "no particle data folder beside the source tree";
    const std::string folder = fixtures::freshFolder("bunny");
    const ProgramRun run = kysurface("mesh '" + dataFile("bunny_frame_14_7705_particles.vtk") + "' --output-dir '" + folder +
                                  "' --output bunny.obj --preview bunny.png --size 400x300 --verbose",
                              folder);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("7706 particles"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("buildMesh"), std::string::npos) << run.out;
    // The file states no radius: the values come from the data, printed so
    // that the run can be repeated with options.
    EXPECT_EQ(run.err, "");
    EXPECT_NE(run.out.find("particle spacing"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("same as --particle-radius"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("--depth-bias"), std::string::npos) << run.out;

    const ObjCounts mesh = countObj(folder + "/bunny.obj");
    EXPECT_GT(mesh.vertices, 100u);
    EXPECT_EQ(mesh.normals, mesh.vertices);
    EXPECT_GT(mesh.faces, 100u);
    EXPECT_TRUE(mesh.indicesInRange);

    const Picture picture = readPng(folder + "/bunny.png");
    ASSERT_EQ(picture.width, 400u);
    ASSERT_EQ(picture.height, 300u);
    // Not blank: the surface covers a good part of the picture in a colour
    // the grey background never has (blue well above red).
    std::size_t surfacePixels = 0;
    for (std::size_t p = 0; p < picture.rgb.size(); p += 3)
        surfacePixels += picture.rgb[p + 2] > picture.rgb[p] + 20;
    EXPECT_GT(surfacePixels, picture.width * picture.height / 20);
}

TEST(Kysurface, MeshesANumberedSequenceWithOneFilePerFrame)
{
    const std::string folder = fixtures::freshFolder("sequence");
    for (int frame = 1; frame <= 3; ++frame)
    {
        std::string cloud;
        // A small ball of particles that moves along x.
        for (int i = -4; i <= 4; ++i)
            for (int j = -4; j <= 4; ++j)
                for (int k = -4; k <= 4; ++k)
                    if (i * i + j * j + k * k <= 16)
                        cloud += std::to_string(0.05 * i + 0.1 * frame) + " " + std::to_string(0.05 * j) + " " +
                                 std::to_string(0.05 * k) + "\n";
        char name[64];
        std::snprintf(name, sizeof name, "/frame_%03d.xyz", frame);
        fixtures::writeFile(folder + name, cloud);
    }
    const ProgramRun run = kysurface("mesh '" + folder + "/frame_{:03}.xyz' --frames 1-3 --output-dir '" + folder +
                                  "/meshes' --output surface_{}.ply --particle-radius 0.04 --quiet",
                              folder);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    for (const char* name : {"surface_1.ply", "surface_2.ply", "surface_3.ply"})
        EXPECT_TRUE(fixtures::fileExists(folder + "/meshes/" + name)) << name;
}

TEST(Kysurface, InfoDescribesAFile)
{
    const std::string folder = fixtures::freshFolder("info");
    fixtures::writeFile(folder + "/cloud.bgeo", fixtures::bgeo(true));
    const ProgramRun run = kysurface("info '" + folder + "/cloud.bgeo'", folder);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("particles:  4\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(-2.5, -1.25, -3.25) to (3, 4.5, 2)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("id (int), v (3 x vector)"), std::string::npos) << run.out;
}

TEST(Kysurface, SkipsNonFiniteParticlesWithAWarning)
{
    const std::string folder = fixtures::freshFolder("nan");
    fixtures::writeFile(folder + "/cloud.xyz", "0 0 0\nnan 0 0\n0.01 0 0\n0 inf 0\n0 0 0.01\n");
    const ProgramRun run = kysurface("mesh '" + folder + "/cloud.xyz' --output '" + folder + "/cloud.obj'", folder);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("cloud.xyz: skipped 2 particles with NaN or infinite coordinates"), std::string::npos)
        << run.err;
    EXPECT_TRUE(fixtures::fileExists(folder + "/cloud.obj"));
}

// Bad inputs and options: one line on standard error, a non-zero status and
// no output file.
struct Failure
{
    std::string name;
    std::string input;   // file name written into the test folder, empty for none
    std::string content; // its bytes
    std::string arguments;
    std::string expected;
};

std::ostream& operator<<(std::ostream& out, const Failure& failure)
{
    return out << failure.name;
}

class KysurfaceFailures : public ::testing::TestWithParam<Failure>
{
};

TEST_P(KysurfaceFailures, ReportOneLineAndWriteNothing)
{
    const Failure& failure = GetParam();
    const std::string folder = fixtures::freshFolder("failure_" + failure.name);
    if (!failure.input.empty())
        fixtures::writeFile(folder + "/" + failure.input, failure.content);
    std::string arguments = failure.arguments;
    for (std::size_t at; (at = arguments.find("DIR")) != std::string::npos;)
        arguments.replace(at, 3, folder);
    std::string expected = failure.expected;
    for (std::size_t at; (at = expected.find("DIR")) != std::string::npos;)
        expected.replace(at, 3, folder);
    const ProgramRun run = kysurface(arguments, folder);
    EXPECT_NE(run.status, 0);
    EXPECT_NE(run.err.find(expected), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(fixtures::fileExists(folder + "/out.obj"));
    EXPECT_FALSE(fixtures::fileExists(folder + "/out.png"));
    // Nor any temporary file.
    EXPECT_EQ(std::system(("test -z \"$(ls -A '" + folder + "' | grep partial)\"").c_str()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, KysurfaceFailures,
    ::testing::Values(
        Failure{"missing_file", "", "", "mesh DIR/none.vtk --output DIR/out.obj",
                "kysurface: DIR/none.vtk: cannot open: No such file or directory"},
        Failure{"unknown_extension", "cloud.stl", "solid", "mesh DIR/cloud.stl --output DIR/out.obj",
                "unknown particle file extension"},
        Failure{"truncated_vtk", "cloud.vtk", fixtures::vtkLegacy(true, false, false).substr(0, 120),
                "mesh DIR/cloud.vtk --output DIR/out.obj --preview DIR/out.png",
                "cloud.vtk: byte 85: file ends early: expected POINTS (48 bytes), 35 left"},
        Failure{"wrong_count_ply", "cloud.ply", "ply\nformat ascii 1.0\nelement vertex 3\nproperty float x\nproperty float y\nproperty float z\nend_header\n0 0 0\n1 1 1\n",
                "mesh DIR/cloud.ply --output DIR/out.obj", "cloud.ply: line 10: file ends early: expected vertex 2 of 3"},
        Failure{"level_out_of_range", "cloud.xyz", "0 0 0\n", "mesh DIR/cloud.xyz --output DIR/out.obj --levels 11",
                "--levels must be from 0 to 10"},
        Failure{"depth_bias_not_finite", "cloud.xyz", "0 0 0\n", "mesh DIR/cloud.xyz --output DIR/out.obj --depth-bias nan",
                "--depth-bias must be a number of particle radii from -10 to 10"},
        Failure{"bad_size", "cloud.xyz", "0 0 0\n", "mesh DIR/cloud.xyz --output DIR/out.obj --size 12x0",
                "--size 12x0: width and height must be from 16 to 16384"},
        Failure{"unwritable_folder", "cloud.xyz", "0 0 0\n", "mesh DIR/cloud.xyz --output DIR/cloud.xyz/out.obj",
                "cloud.xyz: is a file, not a folder"},
        Failure{"sequence_frame_missing", "f_1.xyz", "0 0 0\n",
                "mesh 'DIR/f_{}.xyz' --frames 1-2 --output-dir DIR --output out_{}.obj --quiet --fail-fast",
                "DIR/f_2.xyz: cannot open"}),
    [](const auto& info) { return info.param.name; });
} // namespace
