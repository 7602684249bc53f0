#pragma once

// The byte layout the surface fuzz target reads, shared with the seed
// generator. All numbers are little-endian; everything after the header is
// the particle stream, read at `stride` bytes per particle.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace ky::fuzz
{
struct SurfaceHeader
{
    float matrix[16];          // column-major world to clip
    float viewportWidth;
    float viewportHeight;
    float cellSize;
    float particleRadius;
    float secondCellSize;      // used by the third build
    std::uint8_t depthBlurPasses;
    std::uint8_t smoothingPasses;
    std::uint8_t levelCount;
    std::uint8_t secondLevelCount;
    std::uint8_t flags;        // bit 0: counter-clockwise; bits 1-2: misalignment of the stream
    std::uint16_t stride;      // bytes, any value
    std::uint16_t particleCount;
};

constexpr std::size_t headerBytes = 16 * 4 + 5 * 4 + 5 + 2 + 2;

inline SurfaceHeader readHeader(const std::uint8_t* bytes)
{
    SurfaceHeader header;
    std::size_t at = 0;
    const auto take = [&](void* field, std::size_t size) {
        std::memcpy(field, bytes + at, size);
        at += size;
    };
    take(header.matrix, sizeof header.matrix);
    take(&header.viewportWidth, 4);
    take(&header.viewportHeight, 4);
    take(&header.cellSize, 4);
    take(&header.particleRadius, 4);
    take(&header.secondCellSize, 4);
    take(&header.depthBlurPasses, 1);
    take(&header.smoothingPasses, 1);
    take(&header.levelCount, 1);
    take(&header.secondLevelCount, 1);
    take(&header.flags, 1);
    take(&header.stride, 2);
    take(&header.particleCount, 2);
    return header;
}

inline std::vector<std::uint8_t> writeInput(const SurfaceHeader& header, const std::vector<float>& particles)
{
    std::vector<std::uint8_t> bytes(headerBytes);
    std::size_t at = 0;
    const auto put = [&](const void* field, std::size_t size) {
        std::memcpy(bytes.data() + at, field, size);
        at += size;
    };
    put(header.matrix, sizeof header.matrix);
    put(&header.viewportWidth, 4);
    put(&header.viewportHeight, 4);
    put(&header.cellSize, 4);
    put(&header.particleRadius, 4);
    put(&header.secondCellSize, 4);
    put(&header.depthBlurPasses, 1);
    put(&header.smoothingPasses, 1);
    put(&header.levelCount, 1);
    put(&header.secondLevelCount, 1);
    put(&header.flags, 1);
    put(&header.stride, 2);
    put(&header.particleCount, 2);
    const auto* stream = reinterpret_cast<const std::uint8_t*>(particles.data());
    bytes.insert(bytes.end(), stream, stream + particles.size() * sizeof(float));
    return bytes;
}
} // namespace ky::fuzz
