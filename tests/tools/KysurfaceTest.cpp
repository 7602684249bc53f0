// The built kysurface program, run as a user would: meshing a real frame with
// a preview, a sequence, and the errors a user meets.

#include "Fixtures.h"

#include "formats/FileNames.h"
#include "formats/ParticleFile.h"

#include <gtest/gtest.h>
#include <png.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <fstream>
#include <sstream>

namespace
{
// The result of one run. status is the exit code, or -1 when the program did not exit normally;
// out and err hold its standard output and standard error.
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

// Decoded pixels as packed RGB, three bytes per pixel, row after row. Width and height stay 0 when
// the file could not be read.
struct Picture
{
    png_uint_32 width = 0, height = 0;
    std::vector<png_byte> rgb;
};

// Reads through libpng's simplified API. Any failure gives a 0 x 0 picture, so a test's size
// assertions fail instead of indexing empty pixels. A row stride of 0 asks for tightly packed
// rows.
Picture readPng(const std::string& path)
{
    Picture picture;
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str()))
        return picture;
    image.format = PNG_FORMAT_RGB;
    picture.rgb.resize(PNG_IMAGE_SIZE(image));
    // A failed decode drops the partly filled buffer.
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

// Counts OBJ lines by their prefix and checks that every face is a triangle written as
// vertex//normal pairs, with vertex indices from 1 to the vertex count. Faces are kept aside and
// checked after the whole file is read, so a face written before some vertices is still measured
// against the full count. With 3 vertices, "f 1//1 2//2 3//3" passes, while "f 0//1 2//2 3//3" or
// "f 1 2 3" clears indicesInRange. Normal indices are not checked.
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

// Builds the path of a file in the particle data folder given to the build.
std::string dataFile(const std::string& name)
{
    return std::string(KY_PARTICLE_DATA_DIR) + "/" + name;
}

TEST(Kysurface, MeshesARealFrameWithAPreview)
{
    // The real frame is read from the particle data folder, so the test is skipped when that
    // folder is absent.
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
    EXPECT_NE(run.out.find("from a sample of 1,024 of 7,706 particles"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("same as --particle-radius"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("--depth-bias"), std::string::npos) << run.out;

    // Every vertex must carry a normal, and every face must point at vertices that were written.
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
    // Counts pixels where blue exceeds red by more than 20. At 400 x 300 the bound below is
    // 120,000 / 20 = 6,000 such pixels.
    for (std::size_t p = 0; p < picture.rgb.size(); p += 3)
        surfacePixels += picture.rgb[p + 2] > picture.rgb[p] + 20;
    EXPECT_GT(surfacePixels, picture.width * picture.height / 20);
}

TEST(Kysurface, MeshesANumberedSequenceWithOneFilePerFrame)
{
    const std::string folder = fixtures::freshFolder("sequence");
    for (int frame = 1; frame <= 3; ++frame)
    {
        // Three frames of the same ball, moved 0.1 along x each frame, written as frame_001.xyz to
        // frame_003.xyz.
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
    // The input pattern {:03} pads the frame number to three digits while the output's plain {}
    // does not, so frame 1 is read from frame_001.xyz and written to surface_1.ply. --quiet must
    // leave both streams empty.
    const ProgramRun run = kysurface("mesh '" + folder + "/frame_{:03}.xyz' --frames 1-3 --output-dir '" + folder +
                                  "/meshes' --output surface_{}.ply --particle-radius 0.04 --quiet",
                              folder);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    for (const char* name : {"surface_1.ply", "surface_2.ply", "surface_3.ply"})
        EXPECT_TRUE(fixtures::fileExists(folder + "/meshes/" + name)) << name;
}

// Uses the gzipped BGEO fixture. The expected bounds are those of the fixture's four points, and
// the two point attributes it defines are listed with their types.
TEST(Kysurface, InfoDescribesAFile)
{
    const std::string folder = fixtures::freshFolder("info");
    fixtures::writeFile(folder + "/cloud.bgeo", fixtures::bgeo(true));
    const ProgramRun run = kysurface("info '" + folder + "/cloud.bgeo'", folder);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("particles:  4\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("(-2.5, -1.25, -3.25) to (3, 4.5, 2)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("id (int), v (3 x vector)"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("distance exact, all 4 particles, measured in"), std::string::npos) << run.out;
}

// Five unlabelled columns leave the choice of positions to the user. Without --columns the run
// fails with status 1. With 3,4,5 it reads (1, 2, 3) and (4, 5, 6). 0,1,2 is a usage error, status
// 2, because columns count from 1.
TEST(Kysurface, ColumnsPicksThePositionsOfATable)
{
    const std::string folder = fixtures::freshFolder("columns");
    fixtures::writeFile(folder + "/table.csv", "9 0 1 2 3\n9 0 4 5 6\n");
    const ProgramRun refused = kysurface("info '" + folder + "/table.csv'", folder);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("pick the position columns with --columns (counted from 1, e.g. --columns 1,2,3)"),
              std::string::npos)
        << refused.err;
    const ProgramRun picked = kysurface("info '" + folder + "/table.csv' --columns 3,4,5", folder);
    EXPECT_EQ(picked.status, 0) << picked.err;
    EXPECT_NE(picked.out.find("bounds:     (1, 2, 3) to (4, 5, 6)"), std::string::npos) << picked.out;
    EXPECT_EQ(kysurface("info '" + folder + "/table.csv' --columns 0,1,2", folder).status, 2);
}

// The input folder's path ends in "_frames", and the expected message starts from that last part
// of the path for both commands.
TEST(Kysurface, AFolderInputIsNamedAsOne)
{
    const std::string folder = fixtures::freshFolder("folder_input");
    const std::string input = fixtures::freshFolder("frames");
    for (const std::string command : {"info", "mesh"})
    {
        const ProgramRun run = kysurface(command + " '" + input + "'", folder);
        EXPECT_EQ(run.status, 1) << command;
        EXPECT_NE(run.err.find("frames: is a folder, not a particle file"), std::string::npos) << run.err;
    }
}

// Of the five lines, the second (nan) and the fourth (inf) are not finite. Both are counted in the
// warning, and the three finite particles are still meshed.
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

namespace
{
// A small ball of particles centred at (x, 0, 0), written as an XYZ file.
std::string ball(double x)
{
    // i, j and k run from -4 to 4 with i*i + j*j + k*k <= 16, giving a ball of radius 4 x 0.05 =
    // 0.2 with particles 0.05 apart (257 of them, as the tests below count). to_string writes six
    // decimals.
    std::string cloud;
    for (int i = -4; i <= 4; ++i)
        for (int j = -4; j <= 4; ++j)
            for (int k = -4; k <= 4; ++k)
                if (i * i + j * j + k * k <= 16)
                    cloud += std::to_string(0.05 * i + x) + " " + std::to_string(0.05 * j) + " " +
                             std::to_string(0.05 * k) + "\n";
    return cloud;
}

// Three points 0.1 apart. A non-empty statedRadius adds a header comment giving particle_radius.
std::string plyCloud(const std::string& statedRadius = "")
{
    return "ply\nformat ascii 1.0\n" + (statedRadius.empty() ? "" : "comment particle_radius " + statedRadius + "\n") +
           "element vertex 3\nproperty float x\nproperty float y\nproperty float z\nend_header\n"
           "0 0 0\n0.1 0 0\n0 0.1 0\n";
}

// Searching resumes after the inserted text, so a replacement that contains the pattern is not
// replaced again: replacing "a" with "ab" in "aXa" gives "abXab".
std::string replaceAll(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Trailing newlines are skipped. For "one\ntwo\n", end is the last 'o' at index 6 and start is the
// newline at 3, giving "two". Text with no newline before its end is returned whole.
std::string lastLine(const std::string& text)
{
    const std::size_t end = text.find_last_not_of('\n');
    const std::size_t start = text.find_last_of('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1) + 1);
}

std::size_t lineCount(const std::string& text)
{
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// The line of a file's header that starts with `prefix`, without it.
std::string headerLine(const std::string& path, const std::string& prefix)
{
    const std::string bytes = kyformats::readWholeFile(path);
    const std::size_t at = bytes.find(prefix);
    if (at == std::string::npos)
        return "";
    return bytes.substr(at + prefix.size(), bytes.find('\n', at) - at - prefix.size());
}
} // namespace

// No output may be one of the run's inputs, whatever its spelling: the run is
// refused before anything is read, and the input keeps its bytes.
struct SameFileCase
{
    std::string name;
    std::string setup; // shell commands run in the folder first
    std::string arguments;
};

std::ostream& operator<<(std::ostream& out, const SameFileCase& test)
{
    return out << test.name;
}

class KysurfaceRefusesToOverwriteInputs : public ::testing::TestWithParam<SameFileCase>
{
};

// Four identical PLY files are written before the setup commands run. After the refused run each
// file must still hold exactly plyCloud()'s bytes, and the run must give status 2 and a single
// line of error.
TEST_P(KysurfaceRefusesToOverwriteInputs, BeforeAnyWork)
{
    const SameFileCase& test = GetParam();
    const std::string folder = fixtures::freshFolder("same_" + test.name);
    for (const char* name : {"/same.ply", "/f_1.ply", "/f_2.ply", "/f_10.ply"})
        fixtures::writeFile(folder + name, plyCloud());
    // The setup runs through the shell from inside the folder, so ln and mkdir can use names
    // relative to it. A failing setup stops the case.
    ASSERT_EQ(std::system(("cd '" + folder + "' && " + test.setup).c_str()), 0);
    const ProgramRun run = kysurface("mesh " + replaceAll(test.arguments, "DIR", folder), folder);
    EXPECT_EQ(run.status, 2) << run.err;
    EXPECT_NE(run.err.find("refusing to overwrite it"), std::string::npos) << run.err;
    EXPECT_EQ(lineCount(run.err), 1u) << run.err;
    for (const char* name : {"/same.ply", "/f_1.ply", "/f_2.ply", "/f_10.ply"})
        EXPECT_EQ(kyformats::readWholeFile(folder + name), plyCloud()) << name;
}

// In sequence_later_frame, frame 0 writes f_10.ply, which is the input of frame 10, so the clash
// is between different frames. In preview_hard_link the preview path is a second name for the
// input.
INSTANTIATE_TEST_SUITE_P(
    Spellings, KysurfaceRefusesToOverwriteInputs,
    ::testing::Values(SameFileCase{"same_name", "true", "DIR/same.ply --output DIR/same.ply"},
                      SameFileCase{"dot_slash", "true", "DIR/./same.ply --output-dir DIR --output same.ply"},
                      SameFileCase{"dot_dot", "mkdir sub", "DIR/sub/../same.ply --output DIR/same.ply"},
                      SameFileCase{"symbolic_link", "ln -s same.ply link.ply", "DIR/same.ply --output DIR/link.ply"},
                      SameFileCase{"hard_link", "ln same.ply hard.ply", "DIR/same.ply --output DIR/hard.ply"},
                      SameFileCase{"input_is_the_link", "ln -s same.ply link.ply", "DIR/link.ply --output DIR/same.ply"},
                      SameFileCase{"preview_hard_link", "ln same.ply same.png",
                                   "DIR/same.ply --output DIR/out.obj --preview DIR/same.png"},
                      SameFileCase{"sequence_same_frame", "true", "'DIR/f_{}.ply' --frames 1-2 --output 'DIR/f_{}.ply'"},
                      SameFileCase{"sequence_later_frame", "true",
                                   "'DIR/f_{}.ply' --frames 0-10 --output 'DIR/f_1{}.ply'"},
                      SameFileCase{"several_inputs", "true", "DIR/f_1.ply DIR/f_2.ply --output 'DIR/{}.ply'"}),
    [](const auto& info) { return info.param.name; });

// The exit statuses: 0 success, 1 a file or data error, 2 a usage error,
// whichever part of the program finds the problem.
struct StatusCase
{
    std::string name;
    std::string arguments;
    int status;
    std::string output; // expected in standard output or standard error
};

std::ostream& operator<<(std::ostream& out, const StatusCase& test)
{
    return out << test.name;
}

class KysurfaceExitStatus : public ::testing::TestWithParam<StatusCase>
{
};

// Every case starts from a folder holding the ball as cloud.xyz. The expected text is looked for
// in both streams together, and a failing status must come with exactly one line on standard
// error.
TEST_P(KysurfaceExitStatus, IsOneOfTheDocumentedOnes)
{
    const StatusCase& test = GetParam();
    const std::string folder = fixtures::freshFolder("status_" + test.name);
    fixtures::writeFile(folder + "/cloud.xyz", ball(0));
    const ProgramRun run = kysurface(replaceAll(test.arguments, "DIR", folder), folder);
    EXPECT_EQ(run.status, test.status) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(replaceAll(test.output, "DIR", folder)), std::string::npos)
        << run.out << run.err;
    if (test.status != 0)
        EXPECT_EQ(lineCount(run.err), 1u) << run.err;
}

// KYSURFACE_LIBRARY is a string literal joined at compile time to the one before it. Both grid
// cases expect status 1, not the usage status 2, even though the sizes come from options.
INSTANTIATE_TEST_SUITE_P(
    Commands, KysurfaceExitStatus,
    ::testing::Values(
        StatusCase{"version", "--version", 0, "kysurface 1."},
        StatusCase{"help_lists_the_statuses", "--help", 0, "130 interrupted"},
        StatusCase{"library_after_the_command", "mesh DIR/cloud.xyz --output DIR/out.obj --library " KYSURFACE_LIBRARY,
                   0, "wrote DIR/out.obj"},
        StatusCase{"demo_quiet", "demo -q --output DIR/demo --size 64x48", 0, ""},
        StatusCase{"demo_verbose", "demo -v --output DIR/demo --size 64x48", 0, "camera: --size 64x48 --eye "},
        StatusCase{"several_inputs", "mesh DIR/cloud.xyz DIR/cloud.xyz --output-dir DIR/out --output '{}_a.obj'", 2,
                   "the same file as"},
        StatusCase{"unknown_option", "mesh DIR/cloud.xyz --bogus", 2, "--bogus"},
        StatusCase{"not_a_number", "mesh DIR/cloud.xyz --levels many", 2, "--levels"},
        StatusCase{"no_command", "", 2, "kysurface: "},
        StatusCase{"quiet_and_verbose", "mesh DIR/cloud.xyz -q -v", 2, "excludes"},
        StatusCase{"bad_value", "mesh DIR/cloud.xyz --levels 11", 2, "--levels must be from 0 to 10"},
        StatusCase{"both_radii", "mesh DIR/cloud.xyz --particle-radius 0.1 --sphere-radius 0.1", 2, "give one"},
        StatusCase{"bad_memory_size", "mesh DIR/cloud.xyz --max-memory lots", 2, "--max-memory lots"},
        StatusCase{"missing_file", "mesh DIR/none.xyz", 1, "DIR/none.xyz: cannot open"},
        StatusCase{"library_missing", "--library DIR/none.so mesh DIR/cloud.xyz --output DIR/out.obj", 1,
                   "cannot load DIR/none.so"},
        StatusCase{"output_dir_is_a_file", "mesh DIR/cloud.xyz --output-dir DIR/cloud.xyz", 1,
                   "DIR/cloud.xyz: is a file, not a folder"},
        StatusCase{"demo_output_names_a_file", "demo --output DIR/x.obj", 2, "names the folder"},
        StatusCase{"grid_larger_than_memory", "mesh DIR/cloud.xyz --size 16384x16384 --cell-size 0.5", 1,
                   "GiB, more than the"},
        StatusCase{"grid_larger_than_the_limit", "mesh DIR/cloud.xyz --output DIR/out.obj --max-memory 1M", 1,
                   "allowed by --max-memory"}),
    [](const auto& info) { return info.param.name; });

// The demo refused for naming a file (status 2 in the cases above) must not leave that file behind
// either.
TEST(Kysurface, DemoOutputNamingAFileCreatesNothing)
{
    const std::string folder = fixtures::freshFolder("demo_file");
    kysurface("demo --output '" + folder + "/x.obj'", folder);
    EXPECT_FALSE(fixtures::fileExists(folder + "/x.obj"));
}

// Options that change nothing are named in a warning, and the run goes on.
struct IdleOptionCase
{
    std::string name;
    std::string arguments;
    std::string warning;
    std::string input = "cloud.xyz"; // a .ply input holds the fixture's binary cloud
};

std::ostream& operator<<(std::ostream& out, const IdleOptionCase& test)
{
    return out << test.name;
}

class KysurfaceIdleOptions : public ::testing::TestWithParam<IdleOptionCase>
{
};

// Each idle option must produce its warning on standard error while the run still succeeds and
// writes out.obj.
TEST_P(KysurfaceIdleOptions, AreNamedInAWarning)
{
    const IdleOptionCase& test = GetParam();
    const std::string folder = fixtures::freshFolder("idle_" + test.name);
    // The input content follows the name's extension: the binary little-endian PLY fixture for
    // .ply, the ball otherwise.
    const bool ply = kyformats::lowerExtension(test.input) == ".ply";
    fixtures::writeFile(folder + "/" + test.input, ply ? fixtures::ply("binary_little_endian") : ball(0));
    const ProgramRun run =
        kysurface("mesh '" + folder + "/" + test.input + "' --output '" + folder + "/out.obj' " + test.arguments, folder);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("kysurface: warning: " + test.warning), std::string::npos) << run.err;
    EXPECT_TRUE(fixtures::fileExists(folder + "/out.obj"));
}

INSTANTIATE_TEST_SUITE_P(
    Options, KysurfaceIdleOptions,
    ::testing::Values(
        IdleOptionCase{"preview_particles_without_preview", "--preview-particles",
                       "--preview-particles has no effect without --preview"},
        IdleOptionCase{"stride_without_raw_input", "--stride 16", "--stride has no effect"},
        IdleOptionCase{"columns_without_text_input", "--columns 1,2,3",
                       "--columns has no effect: it is for .xyz and .csv inputs", "cloud.ply"},
        IdleOptionCase{"jobs_on_one_input", "--jobs 4", "--jobs has no effect on a single input"},
        IdleOptionCase{"eye_with_view_projection",
                       "--eye 0,0,5 --view-projection 1,0,0,0,0,1,0,0,0,0,-0.1,0,0,0,0,1",
                       "--view-projection replaces the camera"}),
    [](const auto& info) { return info.param.name; });

// info warns about --columns on a non-text input just as mesh does, and still succeeds.
TEST(Kysurface, InfoNamesColumnsWithoutATextInput)
{
    const std::string folder = fixtures::freshFolder("info_columns");
    fixtures::writeFile(folder + "/cloud.ply", fixtures::ply("binary_little_endian"));
    const ProgramRun run = kysurface("info '" + folder + "/cloud.ply' --columns 2,3,4", folder);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("kysurface: warning: --columns has no effect: it is for .xyz and .csv inputs"),
              std::string::npos)
        << run.err;
}

// --help names the library file this system loads.
TEST(Kysurface, HelpNamesThePlatformsLibraryFile)
{
    const std::string folder = fixtures::freshFolder("help_library");
    const ProgramRun run = kysurface("--help", folder);
    EXPECT_EQ(run.status, 0) << run.err;
    // Only the last part of the configured library path is looked for in the help text.
    const std::string name = std::filesystem::path(KYSURFACE_LIBRARY).filename().string();
    EXPECT_NE(run.out.find("--library"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(name), std::string::npos) << run.out;
}

// A single particle is framed by its radius: a blob in the middle of the
// picture, not a sheet over the whole screen.
TEST(Kysurface, FramesASingleParticleByItsRadius)
{
    const std::string folder = fixtures::freshFolder("single");
    fixtures::writeFile(folder + "/one.xyz", "1 2 3\n");
    const ProgramRun run = kysurface("mesh '" + folder + "/one.xyz' --output '" + folder + "/one.obj' --preview '" +
                                         folder + "/one.png' --size 320x240",
                                     folder);
    ASSERT_EQ(run.status, 0) << run.err;
    const Picture picture = readPng(folder + "/one.png");
    ASSERT_EQ(picture.width, 320u);
    std::size_t surfacePixels = 0;
    for (std::size_t p = 0; p < picture.rgb.size(); p += 3)
        surfacePixels += picture.rgb[p + 2] > picture.rgb[p] + 20;
    // With 320 x 240 = 76,800 pixels, the blob must cover more than 7,680 of them and fewer than
    // 46,080.
    const std::size_t pixels = picture.width * picture.height;
    EXPECT_GT(surfacePixels, pixels / 10);
    EXPECT_LT(surfacePixels, pixels * 6 / 10);
    // The corners show the background.
    for (std::size_t corner : {std::size_t{0}, pixels - 1})
        EXPECT_LT(picture.rgb[corner * 3 + 2], picture.rgb[corner * 3] + 20);
}

// Nothing to mesh is a warning, or an error with --fail-on-empty.
struct EmptyCase
{
    std::string name;
    std::string content;
    std::string arguments;
    std::string warning;
};

std::ostream& operator<<(std::ostream& out, const EmptyCase& test)
{
    return out << test.name;
}

class KysurfaceEmptyResults : public ::testing::TestWithParam<EmptyCase>
{
};

// Each case runs twice with the same arguments. The first run must warn, exit with status 0 and
// report no spacing. The second adds --fail-on-empty and must exit with status 1 without a mesh
// file.
TEST_P(KysurfaceEmptyResults, WarnOrFailOnRequest)
{
    const EmptyCase& test = GetParam();
    const std::string folder = fixtures::freshFolder("empty_" + test.name);
    fixtures::writeFile(folder + "/cloud.xyz", test.content);
    const std::string arguments = "mesh '" + folder + "/cloud.xyz' --output '" + folder + "/out.obj' " + test.arguments;
    const ProgramRun warned = kysurface(arguments, folder);
    EXPECT_EQ(warned.status, 0) << warned.err;
    EXPECT_NE(warned.err.find("warning: " + folder + "/cloud.xyz: " + test.warning), std::string::npos) << warned.err;
    EXPECT_EQ(warned.err.find("spacing"), std::string::npos) << warned.err;
    // The first run writes out.obj, so it is removed here; otherwise the second run's check that
    // nothing is written would see the old file.
    std::remove((folder + "/out.obj").c_str());
    const ProgramRun failed = kysurface(arguments + " --fail-on-empty", folder);
    EXPECT_EQ(failed.status, 1) << failed.err;
    EXPECT_NE(failed.err.find("the mesh is empty (--fail-on-empty)"), std::string::npos) << failed.err;
    EXPECT_FALSE(fixtures::fileExists(folder + "/out.obj"));
}

// The empty file gives no particles at all. In the second case the eye at z = 5 looks towards z =
// 10, away from the ball at the origin, so nothing is in view.
INSTANTIATE_TEST_SUITE_P(
    Inputs, KysurfaceEmptyResults,
    ::testing::Values(EmptyCase{"no_particles", "", "", "no particles"},
                      EmptyCase{"particles_behind_the_camera", ball(0),
                                "--eye 0,0,5 --target 0,0,10 --particle-radius 0.05", "the mesh is empty"}),
    [](const auto& info) { return info.param.name; });

// The same run with and without --preview-particles. Both pictures must have the same size so they
// can be compared pixel by pixel.
TEST(Kysurface, PreviewParticlesAreDiscsOfTheirSizeOnScreen)
{
    const std::string folder = fixtures::freshFolder("preview_particles");
    fixtures::writeFile(folder + "/cloud.xyz", ball(0));
    const std::string common = "mesh '" + folder + "/cloud.xyz' --output '" + folder + "/out.obj' --size 320x240 ";
    ASSERT_EQ(kysurface(common + "--preview '" + folder + "/plain.png'", folder).status, 0);
    ASSERT_EQ(kysurface(common + "--preview '" + folder + "/dots.png' --preview-particles", folder).status, 0);
    const Picture plain = readPng(folder + "/plain.png"), dots = readPng(folder + "/dots.png");
    ASSERT_EQ(plain.rgb.size(), dots.rgb.size());
    std::size_t orange = 0;
    // A pixel counts when it is orange in the particle picture (red above blue by more than 60)
    // and not in the plain one. At 320 x 240 the bound below is 76,800 / 20 = 3,840 pixels.
    for (std::size_t p = 0; p < dots.rgb.size(); p += 3)
        orange += dots.rgb[p] > dots.rgb[p + 2] + 60 && plain.rgb[p] <= plain.rgb[p + 2] + 60;
    // 257 particles of a radius a third of the ball's: well over a pixel each.
    EXPECT_GT(orange, dots.rgb.size() / 3 / 20);
}

// The camera is written into the mesh as the options that repeat it: given
// back with the printed parameters, they make the same file.
TEST(Kysurface, TheCameraInTheMeshRepeatsTheRun)
{
    const std::string folder = fixtures::freshFolder("camera_comment");
    fixtures::writeFile(folder + "/cloud.xyz", ball(0.3));
    const ProgramRun first = kysurface("mesh '" + folder + "/cloud.xyz' --output '" + folder +
                                           "/first.obj' --verbose --size 200x150",
                                       folder);
    ASSERT_EQ(first.status, 0) << first.err;
    // The first mesh names its camera in a header comment. The verbose output prints the same
    // options and, after "same as ", the parameters the run derived.
    const std::string camera = headerLine(folder + "/first.obj", "# camera: ");
    ASSERT_NE(camera.find("--eye "), std::string::npos) << camera;
    EXPECT_NE(first.out.find("camera: " + camera), std::string::npos) << first.out;
    const std::size_t same = first.out.find("same as ");
    ASSERT_NE(same, std::string::npos) << first.out;
    // 8 is the length of "same as ", and the parameters run to the end of that line.
    const std::string parameters = first.out.substr(same + 8, first.out.find('\n', same) - same - 8);
    // Given back, the camera and the printed parameters must reproduce the first mesh byte for
    // byte.
    ASSERT_EQ(kysurface("mesh '" + folder + "/cloud.xyz' --output '" + folder + "/again.obj' " + camera + " " +
                            parameters,
                        folder)
                  .status,
              0);
    EXPECT_EQ(kyformats::readWholeFile(folder + "/first.obj"), kyformats::readWholeFile(folder + "/again.obj"));
    // A PLY run without --verbose at the same size stores the same camera as a PLY comment.
    ASSERT_EQ(kysurface("mesh '" + folder + "/cloud.xyz' --output '" + folder + "/first.ply' --size 200x150", folder)
                  .status,
              0);
    EXPECT_EQ(headerLine(folder + "/first.ply", "comment camera: "), camera);
}

// A sphere radius given on the command line acts exactly like one the file states.
TEST(Kysurface, SphereRadiusActsLikeAStatedRadius)
{
    // stated.ply declares a radius of 0.2 in its header. plain.ply is the same cloud without it
    // and gets its radius from --sphere-radius. The two meshes must be byte-identical, and the
    // verbose output must report the value as the stated radius.
    const std::string folder = fixtures::freshFolder("sphere_radius");
    fixtures::writeFile(folder + "/stated.ply", plyCloud("0.2"));
    fixtures::writeFile(folder + "/plain.ply", plyCloud());
    ASSERT_EQ(kysurface("mesh '" + folder + "/stated.ply' --output '" + folder + "/stated.obj'", folder).status, 0);
    const ProgramRun given = kysurface(
        "mesh '" + folder + "/plain.ply' --output '" + folder + "/given.obj' --sphere-radius 0.2 --verbose", folder);
    ASSERT_EQ(given.status, 0) << given.err;
    EXPECT_NE(given.out.find("the stated radius 0.2"), std::string::npos) << given.out;
    EXPECT_EQ(kyformats::readWholeFile(folder + "/stated.obj"), kyformats::readWholeFile(folder + "/given.obj"));
}

// Sequences: a failed frame is reported and the others are still meshed;
// the failures are listed at the end with a non-zero status.
TEST(Kysurface, SequenceGoesOnPastAFailedFrameAndListsIt)
{
    // Frames 1 and 3 exist, frame 2 is missing, and frame 4 is a folder: freshFolder with a nested
    // name creates f_4.xyz inside this test's folder.
    const std::string folder = fixtures::freshFolder("sequence_failure");
    fixtures::writeFile(folder + "/f_1.xyz", ball(0));
    fixtures::writeFile(folder + "/f_3.xyz", ball(0.1));
    // A frame that is a folder fails in its turn too.
    fixtures::freshFolder("sequence_failure/f_4.xyz");
    const ProgramRun run =
        kysurface("mesh '" + folder + "/f_{}.xyz' --frames 1-4 --output-dir '" + folder + "' --output 'm_{}.obj'", folder);
    // The two good frames are written. The two failures are reported as they happen and again on
    // the last line, in frame order, and the status is 1.
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_TRUE(fixtures::fileExists(folder + "/m_1.obj"));
    EXPECT_FALSE(fixtures::fileExists(folder + "/m_2.obj"));
    EXPECT_TRUE(fixtures::fileExists(folder + "/m_3.obj"));
    EXPECT_FALSE(fixtures::fileExists(folder + "/m_4.obj"));
    EXPECT_NE(run.err.find(folder + "/f_2.xyz: cannot open"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(folder + "/f_4.xyz: is a folder"), std::string::npos) << run.err;
    EXPECT_EQ(lastLine(run.err), "kysurface: 2 of 4 frames failed: " + folder + "/f_2.xyz, " + folder + "/f_4.xyz")
        << run.err;
    EXPECT_NE(run.out.find("wrote 2 meshes into"), std::string::npos) << run.out;
}

TEST(Kysurface, SkipExistingLeavesWrittenFramesAlone)
{
    // m_2.obj exists before the run with placeholder text. --skip-existing must leave it as it is
    // and mesh only frames 1 and 3.
    const std::string folder = fixtures::freshFolder("skip_existing");
    for (int frame = 1; frame <= 3; ++frame)
        fixtures::writeFile(folder + "/f_" + std::to_string(frame) + ".xyz", ball(0.05 * frame));
    fixtures::writeFile(folder + "/m_2.obj", "kept");
    const ProgramRun run = kysurface("mesh '" + folder + "/f_{}.xyz' --frames 1-3 --output-dir '" + folder +
                                         "' --output 'm_{}.obj' --skip-existing",
                                     folder);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(kyformats::readWholeFile(folder + "/m_2.obj"), "kept");
    EXPECT_TRUE(fixtures::fileExists(folder + "/m_1.obj"));
    EXPECT_TRUE(fixtures::fileExists(folder + "/m_3.obj"));
    EXPECT_NE(run.out.find("wrote 2 meshes, skipped 1 already written"), std::string::npos) << run.out;
}

TEST(Kysurface, OneFrameIsOneMesh)
{
    const std::string folder = fixtures::freshFolder("one_mesh");
    fixtures::writeFile(folder + "/f_1.xyz", ball(0));
    // A one-frame range must give the singular wording "1 mesh".
    const ProgramRun run =
        kysurface("mesh '" + folder + "/f_{}.xyz' --frames 1 --output-dir '" + folder + "' --output 'm_{}.obj'", folder);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("wrote 1 mesh into"), std::string::npos) << run.out;
}

// The sequence's camera frames the first and the last frames; a frame in
// between that leaves the view is named in a warning.
TEST(Kysurface, SequenceCameraFramesTheFirstAndLastFrames)
{
    // The balls sit at x = 0, -3 and 1. The shared camera frames only frames 1 and 3, so all 257
    // particles of frame 2 fall outside its view and only frame 2 draws a warning; frames 1 and 3
    // carry the same camera. With --camera-per-frame there is no warning, and the first and last
    // cameras differ.
    const std::string folder = fixtures::freshFolder("sequence_camera");
    fixtures::writeFile(folder + "/f_1.xyz", ball(0));
    fixtures::writeFile(folder + "/f_2.xyz", ball(-3));
    fixtures::writeFile(folder + "/f_3.xyz", ball(1));
    const std::string common = "mesh '" + folder + "/f_{}.xyz' --frames 1-3 --output-dir '" + folder + "' ";
    const ProgramRun shared = kysurface(common + "--output 'shared_{}.obj'", folder);
    EXPECT_EQ(shared.status, 0) << shared.err;
    EXPECT_EQ(shared.err.find("f_1.xyz: "), std::string::npos) << shared.err;
    EXPECT_EQ(shared.err.find("f_3.xyz: "), std::string::npos) << shared.err;
    EXPECT_NE(shared.err.find("f_2.xyz: 257 particles are out of the sequence's view"), std::string::npos)
        << shared.err;
    const std::string sharedCamera = headerLine(folder + "/shared_1.obj", "# camera: ");
    EXPECT_EQ(headerLine(folder + "/shared_3.obj", "# camera: "), sharedCamera);

    const ProgramRun perFrame = kysurface(common + "--output 'own_{}.obj' --camera-per-frame", folder);
    EXPECT_EQ(perFrame.status, 0) << perFrame.err;
    EXPECT_EQ(perFrame.err, "");
    EXPECT_NE(headerLine(folder + "/own_1.obj", "# camera: "), headerLine(folder + "/own_3.obj", "# camera: "));
}

// Several inputs, and the frames of a sequence on several workers: each file
// is the same as a run on one worker writes.
TEST(Kysurface, WorkersWriteTheSameFilesAsOne)
{
    // Six frames are meshed once by one worker and once by four, the second time with previews
    // too. Every PLY must match byte for byte.
    const std::string folder = fixtures::freshFolder("workers");
    for (int frame = 1; frame <= 6; ++frame)
        fixtures::writeFile(folder + "/f_" + std::to_string(frame) + ".xyz", ball(0.02 * frame));
    const std::string common = "mesh '" + folder + "/f_{}.xyz' --frames 1-6 --output-dir '" + folder + "' ";
    const ProgramRun one = kysurface(common + "--output 'one_{}.ply' --jobs 1", folder);
    ASSERT_EQ(one.status, 0) << one.err;
    const ProgramRun four = kysurface(common + "--output 'four_{}.ply' --jobs 4 --preview 'four_{}.png'", folder);
    ASSERT_EQ(four.status, 0) << four.err;
    EXPECT_NE(four.out.find("wrote 6 meshes"), std::string::npos) << four.out;
    for (int frame = 1; frame <= 6; ++frame)
        EXPECT_EQ(kyformats::readWholeFile(folder + "/one_" + std::to_string(frame) + ".ply"),
                  kyformats::readWholeFile(folder + "/four_" + std::to_string(frame) + ".ply"))
            << frame;

    // Two inputs on two workers without --output: each mesh is expected in the output folder under
    // its input's name, with .obj.
    const ProgramRun several = kysurface("mesh '" + folder + "/f_1.xyz' '" + folder + "/f_6.xyz' --output-dir '" +
                                             folder + "/several' --jobs 2",
                                         folder);
    ASSERT_EQ(several.status, 0) << several.err;
    EXPECT_NE(several.out.find("wrote 2 meshes"), std::string::npos) << several.out;
    EXPECT_TRUE(fixtures::fileExists(folder + "/several/f_1.obj"));
    EXPECT_TRUE(fixtures::fileExists(folder + "/several/f_6.obj"));
}

// SIGINT and SIGTERM in the middle of writes: every temporary file goes, the
// files already there keep their bytes, and the status is 128 + the signal.
// KYSURFACE_TEST_PAUSE_IN_WRITE holds each write after its first block, so
// the signal always finds writes under way.
struct InterruptCase
{
    std::string name;
    int signal;
    std::vector<std::string> arguments; // DIR is the test folder
};

std::ostream& operator<<(std::ostream& out, const InterruptCase& test)
{
    return out << test.name;
}

class KysurfaceInterrupted : public ::testing::TestWithParam<InterruptCase>
{
};

// Lists, at any depth under the folder, every path whose file name contains ".partial-"; the
// interrupt test treats these as writes still under way.
std::vector<std::string> partialFiles(const std::string& folder)
{
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        if (entry.path().filename().string().find(".partial-") != std::string::npos)
            found.push_back(entry.path().string());
    return found;
}

// The program is started with posix_spawn instead of the shell, so child is the program's own pid
// and the signal reaches it directly. out_1.obj holds older bytes that the interrupted run must
// not replace.
TEST_P(KysurfaceInterrupted, RemovesPartialFilesAndExitsWithTheSignalsStatus)
{
    const InterruptCase& test = GetParam();
    const std::string folder = fixtures::freshFolder("interrupt_" + test.name);
    for (int frame = 1; frame <= 4; ++frame)
        fixtures::writeFile(folder + "/f_" + std::to_string(frame) + ".xyz", ball(0.01 * frame));
    fixtures::writeFile(folder + "/out_1.obj", "older mesh");

    // argv points into the strings of arguments, and that vector is complete before the pointers
    // are taken, so no reallocation moves them. The same holds for envp and environment.
    std::vector<std::string> arguments{KYSURFACE_EXECUTABLE};
    for (const std::string& argument : test.arguments)
        arguments.push_back(replaceAll(argument, "DIR", folder));
    std::vector<char*> argv;
    for (std::string& argument : arguments)
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The pause variable is placed ahead of the inherited environment.
    std::vector<std::string> environment{"KYSURFACE_TEST_PAUSE_IN_WRITE=1"};
    extern char** environ;
    for (char** variable = environ; *variable != nullptr; ++variable)
        environment.emplace_back(*variable);
    std::vector<char*> envp;
    for (std::string& variable : environment)
        envp.push_back(variable.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and error go to files in the folder so that a failed assertion can show what
    // the program printed.
    posix_spawn_file_actions_addopen(&actions, 1, (folder + "/stdout.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, (folder + "/stderr.txt").c_str(), O_WRONLY | O_CREAT, 0644);
    pid_t child = 0;
    ASSERT_EQ(posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);

    // Polls every 5 ms, for at most 60 seconds, until a temporary file appears. Whether one did is
    // noted before the kill but asserted only after waitpid, so the child is always reaped even
    // when the test then fails.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (partialFiles(folder).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const bool writing = !partialFiles(folder).empty();
    kill(child, test.signal);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(writing) << kyformats::readWholeFile(folder + "/stderr.txt");
    // The program must handle the signal and exit with 128 + the signal number (for SIGINT, 128 +
    // 2 = 130) rather than be ended by the signal.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 128 + test.signal);
    // No temporary file may remain, and the existing out_1.obj must keep its bytes.
    EXPECT_EQ(partialFiles(folder), std::vector<std::string>{});
    EXPECT_EQ(kyformats::readWholeFile(folder + "/out_1.obj"), "older mesh");
}

// The cases cover single-file runs, a four-worker sequence with previews, and the demo writing
// into the test folder.
INSTANTIATE_TEST_SUITE_P(
    Signals, KysurfaceInterrupted,
    ::testing::Values(InterruptCase{"sigint_one_file", SIGINT, {"mesh", "DIR/f_1.xyz", "--output", "DIR/out_1.obj"}},
                      InterruptCase{"sigterm_one_file", SIGTERM, {"mesh", "DIR/f_1.xyz", "--output", "DIR/out_1.obj"}},
                      InterruptCase{"sigint_sequence_on_four_workers",
                                    SIGINT,
                                    {"mesh", "DIR/f_{}.xyz", "--frames", "1-4", "--output", "DIR/out_{}.obj",
                                     "--preview", "DIR/out_{}.png", "--jobs", "4"}},
                      InterruptCase{"sigterm_demo", SIGTERM, {"demo", "--output", "DIR", "--size", "64x48"}}),
    [](const auto& info) { return info.param.name; });

// The memory estimate counts every worker: a limit that holds one frame's
// grid and mesh but not three refuses three explicit jobs, and the default
// number of workers shrinks to what fits.
TEST(Kysurface, MemoryLimitCountsTheWorkers)
{
    const std::string folder = fixtures::freshFolder("memory_workers");
    for (int frame = 1; frame <= 3; ++frame)
        fixtures::writeFile(folder + "/f_" + std::to_string(frame) + ".xyz", ball(0.02 * frame));
    // About 23 MiB a frame at 640x480 with 2-pixel cells.
    const std::string common = "mesh '" + folder + "/f_{}.xyz' --frames 1-3 --output-dir '" + folder +
                               "' --output 'm_{}.obj' --size 640x480 --cell-size 2 --max-memory 40M ";
    // At about 23 MiB a frame, three explicit workers need about 69 MiB, which is over the 40M
    // limit, so the run fails with status 1 and writes no mesh.
    const ProgramRun three = kysurface(common + "--jobs 3", folder);
    EXPECT_EQ(three.status, 1) << three.err;
    EXPECT_NE(three.err.find("for each of 3 workers"), std::string::npos) << three.err;
    EXPECT_NE(three.err.find("allowed by --max-memory"), std::string::npos) << three.err;
    EXPECT_FALSE(fixtures::fileExists(folder + "/m_1.obj"));

    // Left to choose, the program runs a single worker, since two would need about 46 MiB.
    const ProgramRun automatic = kysurface(common + "--verbose", folder);
    EXPECT_EQ(automatic.status, 0) << automatic.err;
    EXPECT_NE(automatic.out.find("\n1 worker\n"), std::string::npos) << automatic.out;
    EXPECT_TRUE(fixtures::fileExists(folder + "/m_3.obj"));
}
