// The particle surface as the Python layer drives it: settings kept beside
// the library object so they can be read back, one build at a time per
// surface, and each build's output copied into a mesh of its own, so a mesh
// stays valid after the next build and after the surface is closed.

#include "Surface.h"

#include <time.h>


namespace kypython
{

namespace
{
// Float3 is three packed floats, the layout the host reads.
const float* floatsOf(const DynamicArray<Float3>& values)
{
    return reinterpret_cast<const float*>(values.begin());
}
} // namespace

kyformats::SurfaceMesh MeshBufferPool::take()
{
    std::lock_guard<std::mutex> lock(mutex);
    if (spare.empty())
        return {};
    kyformats::SurfaceMesh mesh = std::move(spare.back());
    spare.pop_back();
    return mesh;
}

void MeshBufferPool::give(kyformats::SurfaceMesh&& mesh)
{
    std::lock_guard<std::mutex> lock(mutex);
    if (spare.size() < kept)
        spare.push_back(std::move(mesh));
}

Mesh::~Mesh()
{
    if (pool)
        pool->give(std::move(mesh));
}

double monotonicSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

ParticleSurface::ParticleSurface(std::shared_ptr<const kyhost::SurfaceLibrary> library, const SurfaceSettings& settings)
    : library(std::move(library)), current(settings)
{
    object.emplace(this->library->createSurface());
    applySettings();
}

KyExtensionParticleSurface& ParticleSurface::surface()
{
    if (!object)
        throw ClosedSurfaceError();
    return object->surface();
}

void ParticleSurface::applySettings()
{
    KyExtensionParticleSurface& object = surface();
    object.setViewProjection(current.viewProjection.data(), current.viewportWidth, current.viewportHeight);
    object.setCellSize(current.cellSize);
    object.setParticleRadius(current.particleRadius);
    object.setDepthBlurPasses(current.depthBlurPasses);
    object.setSmoothingPasses(current.smoothingPasses);
    object.setLevelCount(current.levels);
    object.setWindingOrder(current.counterClockwise);
}

Mesh ParticleSurface::build(const PointArray& points)
{
    std::lock_guard<std::mutex> lock(mutex);
    KyExtensionParticleSurface& object = surface();
    const PointStream stream = streamPoints(points, staging);
    Mesh result;
    result.pool = pool;
    result.mesh = pool->take();
    result.buildStartSeconds = monotonicSeconds();
    object.buildMesh(stream.count, stream.first, stream.strideBytes, 0, 0, 0, 0);
    result.buildEndSeconds = monotonicSeconds();

    const DynamicArray<Float3>& vertices = object.getVertices();
    const DynamicArray<Float3>& normals = object.getNormals();
    const DynamicArray<std::uint32_t>& indices = object.getIndices();
    kyformats::SurfaceMesh& mesh = result.mesh;
    mesh.positions.assign(floatsOf(vertices), floatsOf(vertices) + 3 * std::size_t{vertices.size()});
    mesh.normals.assign(floatsOf(normals), floatsOf(normals) + 3 * std::size_t{normals.size()});
    mesh.indices.assign(indices.begin(), indices.end());
    return result;
}

void ParticleSurface::close()
{
    std::lock_guard<std::mutex> lock(mutex);
    object.reset();
    library.reset();
    staging = {};
    pool.reset(); // live meshes keep it until they die
}

bool ParticleSurface::closed()
{
    std::lock_guard<std::mutex> lock(mutex);
    return !object;
}

std::string ParticleSurface::libraryPath()
{
    std::lock_guard<std::mutex> lock(mutex);
    surface();
    return library->path();
}

SurfaceSettings ParticleSurface::settings()
{
    std::lock_guard<std::mutex> lock(mutex);
    surface();
    return current;
}

} // namespace kypython
