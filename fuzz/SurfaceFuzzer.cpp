// Fuzz target for the particle surface: the input bytes become a camera, a
// viewport, every parameter and a particle stream of any stride and
// alignment, and one object runs four builds:
//   1. the input as given;
//   2. the same again, which must give the same bits;
//   3. half the particles with another cell size, level count and winding;
//   4. the input as given once more, which must again give the first bits.
// After every build the outputs must be consistent: every index below the
// vertex count, three indices a triangle, one normal per vertex, and array
// pointers in order. A violation aborts, so libFuzzer keeps the input.
// Memory errors, undefined behaviour and leaks are the sanitizers' part.

#include "SurfaceInput.h"

#include <KyExtensions/KyExtensionParticleSurface.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
// Inputs whose grid would exceed this many nodes are skipped: a grid is
// allowed up to 2^31 nodes, which would only measure the machine's memory.
constexpr double maxFuzzedNodes = 65536.0;
constexpr std::uint32_t maxFuzzedParticles = 1024;

// Nodes of the grid the object will lay, or 0 when it lays none; the same
// arithmetic as the object's.
double gridNodes(float width, float height, float cellSize)
{
    const float inverse = 1.0f / cellSize;
    if (!std::isfinite(cellSize) || !(cellSize > 0.0f) || !std::isfinite(inverse))
        return 0.0;
    const auto along = [&](float size) {
        return std::isfinite(size) && size >= 0.0f ? std::ceil(double(size) * double(inverse)) + 1.0 : 0.0;
    };
    return along(width) * along(height);
}

template <typename T>
bool ordered(const DynamicArray<T>& array)
{
    if (array.first == nullptr)
        return array.last == nullptr && array.capacityEnd == nullptr;
    return array.first <= array.last && array.last <= array.capacityEnd;
}

[[noreturn]] void violated(const char* what, int build)
{
    std::fprintf(stderr, "surface fuzzer: build %d: %s\n", build, what);
    std::abort();
}

void checkOutputs(const KyExtensionParticleSurface& surface, int build)
{
    const auto& vertices = surface.getVertices();
    const auto& normals = surface.getNormals();
    const auto& indices = surface.getIndices();
    if (!ordered(vertices) || !ordered(normals) || !ordered(indices))
        violated("array pointers out of order", build);
    if (normals.size() != vertices.size())
        violated("normal count differs from vertex count", build);
    if (indices.size() % 3 != 0)
        violated("index count is not a multiple of three", build);
    for (const std::uint32_t index : indices)
        if (index >= vertices.size())
            violated("index past the last vertex", build);
}

std::vector<std::uint8_t> outputBytes(const KyExtensionParticleSurface& surface)
{
    std::vector<std::uint8_t> bytes;
    const auto append = [&](const auto& array) {
        const auto* begin = reinterpret_cast<const std::uint8_t*>(array.first);
        const auto* end = reinterpret_cast<const std::uint8_t*>(array.last);
        const std::uint32_t size = array.size();
        bytes.insert(bytes.end(), reinterpret_cast<const std::uint8_t*>(&size),
                     reinterpret_cast<const std::uint8_t*>(&size) + 4);
        if (begin != nullptr)
            bytes.insert(bytes.end(), begin, end);
    };
    append(surface.getVertices());
    append(surface.getNormals());
    append(surface.getIndices());
    return bytes;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < ky::fuzz::headerBytes)
        return 0;
    const ky::fuzz::SurfaceHeader header = ky::fuzz::readHeader(data);
    if (gridNodes(header.viewportWidth, header.viewportHeight, header.cellSize) > maxFuzzedNodes ||
        gridNodes(header.viewportWidth, header.viewportHeight, header.secondCellSize) > maxFuzzedNodes)
        return 0;

    // The stream in a block of its own, exactly as long as the input, at the
    // misalignment the input asks for: a read past its end is caught.
    const std::size_t misalignment = (header.flags >> 1) & 3;
    const std::size_t streamBytes = size - ky::fuzz::headerBytes;
    std::vector<std::uint8_t> stream(misalignment + streamBytes);
    if (streamBytes != 0)
        std::memcpy(stream.data() + misalignment, data + ky::fuzz::headerBytes, streamBytes);
    const auto* positions = reinterpret_cast<const float*>(stream.data() + misalignment);

    // As many particles as the stream holds at this stride (a stride below 4
    // reads the first particle again and again).
    const std::uint32_t step = header.stride - header.stride % 4;
    std::uint32_t count = 0;
    if (streamBytes >= 12)
        count = step == 0 ? header.particleCount : std::uint32_t((streamBytes - 12) / step + 1);
    if (count > header.particleCount)
        count = header.particleCount;
    if (count > maxFuzzedParticles)
        count = maxFuzzedParticles;

    KyExtension* extension = getKyExtension(KY_EXTENSION_PARTICLE_SURFACE);
    if (extension == nullptr)
        violated("no object", 0);
    auto* surface = static_cast<KyExtensionParticleSurface*>(extension);
    const bool counterClockwise = (header.flags & 1) != 0;
    const auto configure = [&](float cellSize, std::uint32_t levels, bool winding) {
        surface->setCellSize(cellSize);
        surface->setLevelCount(levels);
        surface->setWindingOrder(winding);
    };

    // The cell size first: the camera lays the grid at the current one.
    surface->setCellSize(header.cellSize);
    surface->setViewProjection(header.matrix, header.viewportWidth, header.viewportHeight);
    surface->setParticleRadius(header.particleRadius);
    surface->setDepthBlurPasses(header.depthBlurPasses % 5);
    surface->setSmoothingPasses(header.smoothingPasses % 5);
    configure(header.cellSize, header.levelCount, counterClockwise);
    surface->buildMesh(count, positions, header.stride, 0, 0, 0, 0);
    checkOutputs(*surface, 1);
    const std::vector<std::uint8_t> first = outputBytes(*surface);

    surface->buildMesh(count, positions, header.stride, 0, 0, 0, 0);
    checkOutputs(*surface, 2);
    if (outputBytes(*surface) != first)
        violated("a repeated build gave other bits", 2);

    configure(header.secondCellSize, header.secondLevelCount, !counterClockwise);
    surface->buildMesh(count / 2, positions, header.stride, 0, 0, 0, 0);
    checkOutputs(*surface, 3);

    configure(header.cellSize, header.levelCount, counterClockwise);
    surface->buildMesh(count, positions, header.stride, 0, 0, 0, 0);
    checkOutputs(*surface, 4);
    if (outputBytes(*surface) != first)
        violated("the first build's input gave other bits after other builds", 4);

    releaseKyExtension(extension);
    return 0;
}
