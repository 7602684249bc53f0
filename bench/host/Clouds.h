#pragma once

// The three kinds of cloud the particle spacing must handle in a fraction of
// the time their file takes to read: uniform random, tight clusters in a
// mostly empty box, and a regular lattice. The same seed gives the same
// cloud, so the spacing benchmark and the clouds written for kysurface
// measure the same particles.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace kybench
{
enum class Cloud
{
    uniform,
    clustered,
    lattice
};

inline const char* cloudName(Cloud kind)
{
    return kind == Cloud::uniform ? "uniform" : kind == Cloud::clustered ? "clustered" : "lattice";
}

// Positions x, y, z per particle, world units.
inline std::vector<float> makeCloud(Cloud kind, std::size_t count)
{
    std::mt19937_64 random(7);
    std::uniform_real_distribution<float> unit(0.0f, 1.0f);
    std::vector<float> positions;
    positions.reserve(3 * count);
    if (kind == Cloud::uniform)
        for (std::size_t i = 0; i < 3 * count; ++i)
            positions.push_back(unit(random));
    else if (kind == Cloud::clustered)
    {
        // 64 balls of radius 0.02 in the unit box: a thousandth of its volume.
        std::vector<float> centres;
        for (int c = 0; c < 3 * 64; ++c)
            centres.push_back(unit(random));
        std::normal_distribution<float> spread(0.0f, 0.01f);
        for (std::size_t i = 0; i < count; ++i)
        {
            const std::size_t c = random() % 64;
            for (int axis = 0; axis < 3; ++axis)
                positions.push_back(centres[3 * c + axis] + spread(random));
        }
    }
    else
    {
        const std::size_t side = static_cast<std::size_t>(std::ceil(std::cbrt(double(count))));
        for (std::size_t i = 0; positions.size() < 3 * count; ++i)
        {
            positions.push_back(float(i % side) * 0.01f);
            positions.push_back(float(i / side % side) * 0.01f);
            positions.push_back(float(i / side / side) * 0.01f);
        }
    }
    return positions;
}

// The cloud as a binary legacy VTK file, the format of the shared frames.
inline void writeVtkCloud(const std::string& path, const std::vector<float>& positions)
{
    const std::string header = "# vtk DataFile Version 3.0\nspacing benchmark cloud\nBINARY\n"
                               "DATASET POLYDATA\nPOINTS " +
                               std::to_string(positions.size() / 3) + " float\n";
    std::string bytes = header;
    bytes.resize(header.size() + 4 * positions.size());
    char* at = bytes.data() + header.size();
    for (const float value : positions)
    {
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, 4);
        for (int shift = 24; shift >= 0; shift -= 8)
            *at++ = static_cast<char>(bits >> shift);
    }
    bytes += "\n";
    std::FILE* file = std::fopen(path.c_str(), "wb");
    const bool written = file != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    if (file != nullptr && std::fclose(file) != 0)
        throw std::runtime_error(path + ": cannot write the benchmark's cloud");
    if (!written)
        throw std::runtime_error(path + ": cannot write the benchmark's cloud");
}
} // namespace kybench
