#pragma once

#include "formats/MeshWriters.h"

#include <vector>

namespace kyquality
{

// The world-space surface of the particles: every particle a sphere of the
// given radius, rasterised into a narrow-band level set whose voxels are a
// third of that radius, and the zero level set meshed by marching cubes
// (volumeToMesh without adaptivity), quads split into triangles and wound
// outward. The normals are the area-weighted averages of the face normals. Runs on at
// most `threads` threads.
struct WorldSurface
{
    kyformats::SurfaceMesh mesh;
    double milliseconds = 0; // level set and marching cubes, not the copy
};

WorldSurface meshWithOpenVdb(const std::vector<float>& positions, float radius, int threads);

// The second reference: OpenVDB's smooth sphere rasterisation of the same
// particles (rasterizeSmoothSpheres, Zhu and Bridson's blend of the
// neighbouring spheres within twice the radius, as fluid surfaces usually
// are), meshed the same way.
WorldSurface meshSmoothSpheresWithOpenVdb(const std::vector<float>& positions, float radius, int threads);

} // namespace kyquality
