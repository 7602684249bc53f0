// Writes the fuzz targets' seed inputs into a folder, one subfolder per
// target: surface inputs built from generated scenes and from any legacy VTK
// particle files named on the command line, and small well-formed files for
// the readers whose formats have no sample at hand. Real files for the
// readers are linked in by the CI step, not written here.
//
// usage: MakeSeedCorpus <output folder> [particles.vtk ...]

#include "../tests/robustness/Scenes.h"
#include "SurfaceInput.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

namespace
{
namespace fs = std::filesystem;

void writeFile(const fs::path& path, const void* bytes, std::size_t size)
{
    // Creates the per-target subfolder, such as "surface" or "ply", on first use; folders that
    // already exist are left alone.
    fs::create_directories(path.parent_path());
    // The stream is a temporary, so the file is flushed and closed when this statement ends.
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(bytes), std::streamsize(size));
}

void writeText(const fs::path& path, const std::string& text)
{
    writeFile(path, text.data(), text.size());
}

// Every n-th particle, so that a seed stays a few kilobytes.
std::vector<float> thinned(const std::vector<float>& particles, std::size_t keep)
{
    const std::size_t count = particles.size() / 3;
    // The step is chosen so that no more than keep particles survive: 2000 particles with keep 800
    // give step 3, keeping indices 0, 3, …, 1998, which is 667 particles. At or below keep, every
    // particle is kept.
    const std::size_t step = count > keep ? count / keep + 1 : 1;
    std::vector<float> result;
    for (std::size_t k = 0; k < count; k += step)
        result.insert(result.end(), particles.begin() + 3 * k, particles.begin() + 3 * k + 3);
    return result;
}

void writeSurfaceSeeds(const fs::path& folder, const std::string& name, const std::vector<float>& scene)
{
    // Thinning to at most 800 particles also keeps the count inside the 16-bit particleCount
    // field.
    const std::vector<float> particles = thinned(scene, 800);
    ky::fuzz::SurfaceHeader header{};
    // The 4/3 aspect matches the 96 by 72 viewport set below.
    const auto camera = ky::test::framingCamera(particles, 4.0f / 3.0f);
    std::copy(camera.begin(), camera.end(), header.matrix);
    header.viewportWidth = 96.0f;
    header.viewportHeight = 72.0f;
    header.cellSize = 2.0f;
    header.secondCellSize = 3.0f;
    header.particleRadius = 0.06f;
    header.depthBlurPasses = 2;
    header.smoothingPasses = 2;
    header.levelCount = 1;
    header.secondLevelCount = 4;
    header.flags = 1;
    header.stride = 12;
    header.particleCount = std::uint16_t(particles.size() / 3);

    // Each variant goes to surface/<name>-<variant>, so the pool and each VTK stem get their own
    // set of three files.
    const auto write = [&](const std::string& variant, const ky::fuzz::SurfaceHeader& h,
                           const std::vector<float>& stream) {
        const std::vector<std::uint8_t> bytes = ky::fuzz::writeInput(h, stream);
        writeFile(folder / "surface" / (name + "-" + variant), bytes.data(), bytes.size());
    };
    write("levels-1", header, particles);

    ky::fuzz::SurfaceHeader levels = header;
    levels.levelCount = 4;
    levels.secondLevelCount = 10;
    levels.flags = 2 | 1; // misaligned by one byte
    write("levels-4-misaligned", levels, particles);

    // Padded to 16 bytes, with the padding NaN and every fifth particle
    // exploded to infinity or NaN.
    std::vector<float> padded;
    // Each output record is four floats, matching the 16-byte stride. Only x is spoiled: k = 0 and
    // 10 get infinity, k = 5 and 15 get NaN, and the rest add 0.
    for (std::size_t k = 0; k < particles.size() / 3; ++k)
    {
        const float spoil = k % 5 == 0 ? (k % 10 == 0 ? std::numeric_limits<float>::infinity()
                                                     : std::numeric_limits<float>::quiet_NaN())
                                       : 0.0f;
        padded.insert(padded.end(), {particles[3 * k] + spoil, particles[3 * k + 1], particles[3 * k + 2],
                                     std::numeric_limits<float>::quiet_NaN()});
    }
    ky::fuzz::SurfaceHeader stride = header;
    stride.stride = 16;
    // The stride variant clears the flags that the misaligned variant sets.
    stride.flags = 0;
    write("stride-16-exploded", stride, padded);
}

void writeReaderSeeds(const fs::path& folder)
{
    writeText(folder / "text" / "plain.xyz", "0 0 0\n0.5 1 -2\n1e-3 2.5e2 3\n");
    writeText(folder / "text" / "header.csv", "x,y,z,density\n0.5,1,2,1000\n-1,nan,3,998\n");
    writeText(folder / "ply" / "ascii.ply", "ply\nformat ascii 1.0\ncomment seed\nelement vertex 2\n"
                                            "property float x\nproperty float y\nproperty float z\n"
                                            "property float radius\nend_header\n0 0 0 0.1\n1 2 3 0.1\n");
    {
        std::string ply = "ply\nformat binary_little_endian 1.0\nelement vertex 2\nproperty float x\n"
                          "property float y\nproperty float z\nend_header\n";
        const float xyz[6] = {0, 0, 0, 1, 2, 3};
        // Raw bytes of two points follow the header directly, with no padding.
        ply.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
        writeText(folder / "ply" / "binary.ply", ply);
    }
    {
        std::string header = "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }";
        // The 10 prefix bytes are the 8-byte magic plus the 2-byte length, and the 1 is the
        // closing newline. The 59-character dictionary gets 58 spaces, giving a 118-byte header
        // and data at byte 10 + 118 = 128.
        header.append((64 - (10 + header.size() + 1) % 64) % 64, ' '); // data starts 64-aligned
        header += '\n';
        std::string npy("\x93NUMPY\x01\x00", 8);
        // The header length is stored as two bytes, low byte first.
        npy += char(header.size() & 0xff);
        npy += char(header.size() >> 8);
        npy += header;
        const float xyz[6] = {0, 0, 0, 1, 2, 3};
        npy.append(reinterpret_cast<const char*>(xyz), sizeof xyz);
        writeText(folder / "npy" / "float32.npy", npy);
    }
    {
        // The raw target reads its stride from the first byte.
        std::string raw(1, char(16));
        // Two records of four floats, 16 bytes each, match the stride byte; the fourth float of
        // each record is filler.
        const float records[8] = {0, 0, 0, 7, 1, 2, 3, 7};
        raw.append(reinterpret_cast<const char*>(records), sizeof records);
        writeText(folder / "raw" / "stride-16.raw", raw);
    }
    writeText(folder / "vtk" / "ascii.vtk", "# vtk DataFile Version 3.0\nseed\nASCII\nDATASET POLYDATA\n"
                                            "POINTS 2 float\n0 0 0 1 2 3\nPOINT_DATA 2\n"
                                            "SCALARS radius float 1\nLOOKUP_TABLE default\n0.1 0.1\n");
}
} // namespace

int main(int argc, char** argv)
{
    // A missing output folder is a usage error and returns 2; nothing is written in that case.
    if (argc < 2)
    {
        std::fprintf(stderr, "usage: %s <output folder> [particles.vtk ...]\n", argv[0]);
        return 2;
    }
    const fs::path folder = argv[1];
    // The generated pool is always seeded. Each VTK file named after the folder adds seeds named
    // by its file stem.
    writeSurfaceSeeds(folder, "pool", ky::test::generatedPool());
    for (int k = 2; k < argc; ++k)
    {
        const std::vector<float> particles = ky::test::readBigEndianVtkPoints(argv[k]);
        // An unreadable or empty VTK file is reported and skipped, but it does not change the exit
        // code.
        if (particles.empty())
            std::fprintf(stderr, "MakeSeedCorpus: no points in %s\n", argv[k]);
        else
            writeSurfaceSeeds(folder, fs::path(argv[k]).stem().string(), particles);
    }
    // Reader seeds are written last and do not depend on any command-line file.
    writeReaderSeeds(folder);
    return 0;
}
