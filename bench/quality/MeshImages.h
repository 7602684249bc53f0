#pragma once

#include "formats/MeshWriters.h"
#include "host/Camera.h"

#include <cstddef>
#include <vector>

namespace kyquality
{

// What a mesh looks like through a camera, pixel by pixel: whether it covers
// the pixel centre, and the distance along the camera's axis (clip w, world
// units for the tool's cameras) of the nearest surface there.
struct MeshImage
{
    int width = 0, height = 0;
    std::vector<unsigned char> covered; // rows from the top
    std::vector<float> depth;           // clip w where covered
};

MeshImage rasterise(const kyformats::SurfaceMesh& mesh, const kyhost::Matrix& viewProjection, int width, int height);

struct Hole
{
    std::size_t pixels = 0;
    double referenceCovered = 0; // share of its pixels the reference covers
};

struct Comparison
{
    double intersectionOverUnion = 0;
    double medianDepth = 0, depth95 = 0; // |depth difference| / radius, where both cover
    double medianSignedDepth = 0;        // (mesh - reference) / radius: > 0 when the mesh lies behind
    std::vector<Hole> holes;             // uncovered regions of the mesh not touching the border
    std::vector<unsigned char> enclosed; // per pixel: part of a hole
};

// Compares a mesh's image with the reference's; depths are given in units of
// `radius`.
Comparison compare(const MeshImage& mesh, const MeshImage& reference, double radius);

} // namespace kyquality
