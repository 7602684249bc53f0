// The particle-surface object: construction and the plain parameter setters.
// The camera operations live with the view code, the build with the surface
// pipeline.

#include "ParticleSurfaceBuilder.h"

#include "DynamicArrayStorage.h"
#include "surface/SplatKernels.h"

template class DynamicArray<Float3>;
template class DynamicArray<float>;
template class DynamicArray<std::int32_t>;
template class DynamicArray<std::uint32_t>;
template class DynamicArray<std::uint8_t>;

namespace
{
constexpr float identityMatrix[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
} // namespace

// Until the host sets a camera the matrix and its inverse are the identity,
// the viewport is 0 x 0 and the grid is empty, so every member has a value
// and a premature build simply gives empty outputs. The processor's features
// are asked here, once per object, so the library keeps no state of its own.
ParticleSurfaceBuilder::ParticleSurfaceBuilder()
    : avx2Available(ky::processorHasAvx2()), avx512Available(ky::processorHasAvx512())
{
    for (int k = 0; k < 16; ++k)
    {
        viewProjection[k] = identityMatrix[k];
        inverseViewProjection[k] = identityMatrix[k];
    }
}

void ParticleSurfaceBuilder::setParticleRadius(float radius)
{
    particleRadius = radius;
}

void ParticleSurfaceBuilder::setDepthBlurPasses(std::uint32_t passes)
{
    depthBlurPasses = passes;
}

void ParticleSurfaceBuilder::setSmoothingPasses(std::uint32_t passes)
{
    smoothingPasses = passes;
}

void ParticleSurfaceBuilder::setLevelCount(std::uint32_t levels)
{
    levelCount = levels > ky::maxLevelCount ? ky::maxLevelCount : levels;
}

void ParticleSurfaceBuilder::setWindingOrder(bool counterClockwise)
{
    windingOrder = counterClockwise;
}

std::int32_t ParticleSurfaceBuilder::addVertex(const Float3& point)
{
    const std::uint32_t index = vertices.size();
    // Indices are signed 32-bit in the vertex caches; a mesh never outgrows them.
    if (index >= 0x7fffffffu || !vertices.pushBack(point))
        return -1;
    return static_cast<std::int32_t>(index);
}
