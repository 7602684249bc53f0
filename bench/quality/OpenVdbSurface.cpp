// The reference surface for the quality benchmark, built the way a
// world-space reconstruction builds it (the same recipe as the speed suite's
// OpenVDB peer): particles to a sphere level set, then marching cubes. It
// sees only the particles and the radius, never the camera.

#include "OpenVdbSurface.h"

#include <openvdb/openvdb.h>
#include <openvdb/points/PointConversion.h>
#include <openvdb/points/PointRasterizeSDF.h>
#include <openvdb/tools/ParticlesToLevelSet.h>
#include <openvdb/tools/VolumeToMesh.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <chrono>
#include <cmath>

namespace kyquality
{
namespace
{
// The level set's voxel is a third of the particle radius: a radius of 0.025 gives voxels of about
// 0.0083 world units.
constexpr double voxelsPerRadius = 3.0;
// Measured in voxels, so the band reaches three voxels each side of the zero crossing; with
// voxelsPerRadius at 3, the inner band of a lone sphere reaches its centre.
constexpr float narrowBandHalfWidth = 3.0f; // voxels, OpenVDB's default

// The particle list interface ParticlesToLevelSet reads.
class ParticleList
{
public:
    using PosType = openvdb::Vec3R;

    // Keeps a reference to the caller's positions, so that vector must outlive the list; every
    // particle gets the same radius.
    ParticleList(const std::vector<float>& positions, float radius) : positions(positions), radius(radius) {}

    // Three floats per particle; one or two trailing floats are not counted.
    std::size_t size() const { return positions.size() / 3; }

    void getPos(std::size_t n, openvdb::Vec3R& position) const
    {
        position = openvdb::Vec3R(positions[3 * n], positions[3 * n + 1], positions[3 * n + 2]);
    }

    void getPosRad(std::size_t n, openvdb::Vec3R& position, openvdb::Real& r) const
    {
        getPos(n, position);
        r = radius;
    }

private:
    // A reference, not a copy.
    const std::vector<float>& positions;
    float radius;
};

// Marching cubes on the level set's zero crossing, quads split, wound
// outward, with area-weighted normals.
WorldSurface meshLevelSet(const openvdb::FloatGrid& levelSet, std::chrono::steady_clock::time_point start)
{
    std::vector<openvdb::Vec3s> points;
    std::vector<openvdb::Vec3I> triangles;
    std::vector<openvdb::Vec4I> quads;
    // Isovalue 0 meshes the zero crossing, and adaptivity 0 keeps every voxel's polygon. The
    // output comes as separate triangle and quad lists.
    openvdb::tools::volumeToMesh(levelSet, points, triangles, quads, 0.0, 0.0);
    WorldSurface surface;
    // The clock stops before the copy into the SurfaceMesh, so milliseconds covers only the level
    // set and marching cubes.
    surface.milliseconds =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();

    kyformats::SurfaceMesh& mesh = surface.mesh;
    mesh.positions.reserve(points.size() * 3);
    for (const openvdb::Vec3s& p : points)
        mesh.positions.insert(mesh.positions.end(), {p.x(), p.y(), p.z()});
    for (const openvdb::Vec3I& t : triangles)
        mesh.indices.insert(mesh.indices.end(), {t.x(), t.y(), t.z()});
    // Each quad is split along its x–z diagonal into (x, y, z) and (x, z, w), both keeping the
    // quad's winding.
    for (const openvdb::Vec4I& q : quads)
        mesh.indices.insert(mesh.indices.end(), {q.x(), q.y(), q.z(), q.x(), q.z(), q.w()});

    // Right-hand normals outward: the signed volume of a closed mesh is
    // positive when they are.
    double volume = 0;
    // Each term is the triple product a·(b×c), six times the signed volume of the tetrahedron from
    // the origin. Over a closed mesh these sum to six times the enclosed volume, so its sign gives
    // the winding.
    for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3)
    {
        const float* a = &mesh.positions[3 * mesh.indices[t]];
        const float* b = &mesh.positions[3 * mesh.indices[t + 1]];
        const float* c = &mesh.positions[3 * mesh.indices[t + 2]];
        volume += a[0] * (double(b[1]) * c[2] - double(b[2]) * c[1]) + a[1] * (double(b[2]) * c[0] - double(b[0]) * c[2]) +
                  a[2] * (double(b[0]) * c[1] - double(b[1]) * c[0]);
    }
    // A negative sum flips every triangle by swapping its second and third index. This must happen
    // before the normals are accumulated, since their sign follows the winding.
    if (volume < 0)
        for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3)
            std::swap(mesh.indices[t + 1], mesh.indices[t + 2]);

    // The unnormalised cross product is twice the triangle's area long. Adding it to all three
    // corners therefore weights each face by its area.
    mesh.normals.assign(mesh.positions.size(), 0.0f);
    for (std::size_t t = 0; t + 2 < mesh.indices.size(); t += 3)
    {
        const float* a = &mesh.positions[3 * mesh.indices[t]];
        const float* b = &mesh.positions[3 * mesh.indices[t + 1]];
        const float* c = &mesh.positions[3 * mesh.indices[t + 2]];
        const float e1[3] = {b[0] - a[0], b[1] - a[1], b[2] - a[2]};
        const float e2[3] = {c[0] - a[0], c[1] - a[1], c[2] - a[2]};
        const float n[3] = {e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2], e1[0] * e2[1] - e1[1] * e2[0]};
        for (int k = 0; k < 3; ++k)
            for (int axis = 0; axis < 3; ++axis)
                mesh.normals[3 * mesh.indices[t + k] + axis] += n[axis];
    }
    for (std::size_t v = 0; v < mesh.normals.size(); v += 3)
    {
        float* n = &mesh.normals[v];
        const float length = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
        // A vertex with a zero sum keeps a zero normal instead of dividing by zero.
        if (length > 0)
            for (int axis = 0; axis < 3; ++axis)
                n[axis] /= length;
    }
    return surface;
}

} // namespace

WorldSurface meshWithOpenVdb(const std::vector<float>& positions, float radius, int threads)
{
    // Registers OpenVDB's grid types before any grid is created.
    openvdb::initialize();
    const auto start = std::chrono::steady_clock::now();
    // The limit lasts until threadLimit is destroyed at return. That is after meshLevelSet runs,
    // so it also caps the marching cubes.
    tbb::global_control threadLimit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
    openvdb::FloatGrid::Ptr levelSet =
        openvdb::createLevelSet<openvdb::FloatGrid>(double(radius) / voxelsPerRadius, narrowBandHalfWidth);
    openvdb::tools::ParticlesToLevelSet<openvdb::FloatGrid> raster(*levelSet);
    // The radius is also passed explicitly, alongside the ParticleList that reports it per
    // particle.
    raster.rasterizeSpheres(ParticleList(positions, radius), double(radius));
    // Passing true prunes the finished level set.
    raster.finalize(true);
    return meshLevelSet(*levelSet, start);
}

WorldSurface meshSmoothSpheresWithOpenVdb(const std::vector<float>& positions, float radius, int threads)
{
    openvdb::initialize();
    const auto start = std::chrono::steady_clock::now();
    tbb::global_control threadLimit(tbb::global_control::max_allowed_parallelism, std::size_t(threads));
    std::vector<openvdb::Vec3R> points(positions.size() / 3);
    for (std::size_t p = 0; p < points.size(); ++p)
        points[p] = openvdb::Vec3R(positions[3 * p], positions[3 * p + 1], positions[3 * p + 2]);
    // Points bucketed into voxels of about eight particles; the surface on
    // voxels a third of the radius, as for the union of spheres.
    const openvdb::math::Transform::Ptr pointTransform =
        openvdb::math::Transform::createLinearTransform(4.0 * double(radius));
    // The points are bucketed on a grid of voxels four radii wide. NullCodec stores their
    // positions without compression.
    const openvdb::points::PointDataGrid::Ptr grid =
        openvdb::points::createPointDataGrid<openvdb::points::NullCodec, openvdb::points::PointDataGrid>(
            points, *pointTransform);
    const openvdb::math::Transform::Ptr surfaceTransform =
        openvdb::math::Transform::createLinearTransform(double(radius) / voxelsPerRadius);
    // Spheres of the given radius are blended with neighbours within twice the radius. The result
    // is written on the finer transform of radius/3 voxels with the same three-voxel half band.
    const openvdb::FloatGrid::Ptr levelSet = openvdb::points::rasterizeSmoothSpheres(
        *grid, double(radius), 2.0 * double(radius), double(narrowBandHalfWidth), surfaceTransform);
    return meshLevelSet(*levelSet, start);
}

} // namespace kyquality
